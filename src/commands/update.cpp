#include "commands/update.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/runtime/runtime.hpp"

namespace velq::commands {

using nlohmann::json;

json update_check_answer(const updater::CheckResult& result) {
    switch (result.kind) {
        case updater::CheckResult::Kind::Available:
            return json{{"available", true}, {"version", result.version}};
        case updater::CheckResult::Kind::Failed:
            return json{{"available", false}, {"error", result.error}};
        case updater::CheckResult::Kind::NoUpdate:
            break;
    }
    return json{{"available", false}};
}

std::expected<json, std::string> check_for_update_blocking(const json& updater_settings,
                                                           std::string_view current_version,
                                                           const updater::Fetch& fetch) {
    auto config = updater::config_from_settings(updater_settings);
    if (!config) return std::unexpected(config.error());
    auto built = updater::Updater::build(std::move(*config), std::string(current_version));
    if (!built) return std::unexpected(built.error());
    return update_check_answer(built->check(fetch));
}

boost::asio::awaitable<std::expected<json, std::string>> check_for_update(json updater_settings,
                                                                         std::string current_version) {
    auto job = [settings = std::move(updater_settings), version = std::move(current_version)] {
        return check_for_update_blocking(settings, version);
    };
    auto answer = co_await rt::blocking(std::move(job));
    co_return answer;
}

void relaunch(shell::Application app, shell::Responder responder) {
    // Parked for the rest of the process: an answer, even the framework's rejection of a
    // dropped request, would settle the page's call.
    static std::mutex mutex;
    static std::vector<shell::Responder>* parked = new std::vector<shell::Responder>();
    {
        std::lock_guard lock(mutex);
        parked->push_back(std::move(responder));
    }
    app.restart();
}

}  // namespace velq::commands
