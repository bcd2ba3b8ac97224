#pragma once
// Sends one request through the program's command table, as the page does, and waits for the
// answer: ok with the JSON text, or the rejection's text.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/core_fixture.hpp"
#include "framework/qt/app.hpp"
#include "framework/runtime/runtime.hpp"
#include "lib/dispatcher.hpp"

namespace velq::commands::testing {

struct Answer {
    bool ok = false;
    std::string payload;
    bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << (a.ok ? "ok " : "error ") << a.payload;
}

// Starts the request; the future holds the answer.
inline std::future<Answer> send_command(rt::Runtime& runtime, shell::Application app, const std::string& name,
                                        const std::string& args_json) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Responder responder(name, [promise](bool ok, std::string payload) {
        promise->set_value(Answer{ok, std::move(payload)});
    });
    auto request = shell::CommandRequest::from_json_text(name, args_json, responder);
    EXPECT_TRUE(request.has_value()) << args_json;
    EXPECT_TRUE(lib::dispatch(lib::command_table(), runtime.executor(), std::move(app), *request)) << name;
    return future;
}

inline Answer call_command(rt::Runtime& runtime, shell::Application app, const std::string& name,
                           const std::string& args_json = "{}") {
    auto future = send_command(runtime, std::move(app), name, args_json);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not answer";
        return {};
    }
    return future.get();
}

// The core-supervision fixture that sends commands through the table, with the paths of the
// program's own files in its data folder.
class CommandFixture : public clash::testing::CoreFixture {
public:
    explicit CommandFixture(std::string secret, clash::testing::Sidecar sidecar = clash::testing::Sidecar::Default)
        : CoreFixture(clash::testing::fake_proxy(), std::move(secret), sidecar) {}

    Answer call(const std::string& name, const std::string& args = "{}") {
        return call_command(runtime(), app(), name, args);
    }
    // The answer's JSON, or null after a failed expectation.
    nlohmann::json ok_json(const std::string& name, const std::string& args = "{}") {
        const Answer answer = call(name, args);
        EXPECT_TRUE(answer.ok) << name << ": " << answer;
        return answer.ok ? nlohmann::json::parse(answer.payload) : nlohmann::json();
    }
    std::filesystem::path profiles_folder() const { return dir() / "clash-configs"; }
    std::filesystem::path settings_path() const { return dir() / "mirvek-configs" / "configs.json"; }
    std::filesystem::path subscriptions_path() const { return dir() / "mirvek-configs" / "subscriptions.json"; }
};

}  // namespace velq::commands::testing
