/*
 * Lets a test decide what the account service answers and then send commands through the program
 * as usual. A request from the client reaches the loopback server, where answer picks the reply by
 * its target from the slots that on_login, on_userinfo and on_subscription fill. Those slots are
 * shared between the test and the server's handler, so both take the same mutex. A test sets its
 * replies before it sends the command that needs them; without any, the constructor's defaults
 * give a sign-in that the service accepts.
 */
#pragma once
// The sign-in fixture: the core-supervision fixture with the stand-in core installed as
// "mihomo", the account state registered with a client pointed at a scripted loopback account
// service (replies encoded as the service encodes them), which also serves the subscription.
// The client's deadline runs on a manual clock the test moves.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../clash/standin.hpp"
#include "../support/core_fixture.hpp"
#include "../subscription_update/command.hpp"
#include "../subscription_update/support.hpp"
#include "../support/test_http_server.hpp"
#include "api_client/api_client.hpp"
#include "api_client/replies.hpp"
#include "auth/state/auth_state.hpp"
#include "auth/sign_in.hpp"
#include "framework/runtime/clock.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::auth::testing {

using clash::testing::read_file;
using clash::testing::ScopedEnv;
using clash::testing::write_file;
using velq::test::Reply;
using velq::test::SeenRequest;

// The service's encoded envelope.
inline std::string envelope(int code, std::string_view info, const nlohmann::json& data) {
    nlohmann::json value = {{"code", code}, {"info", info}};
    // Null data leaves the field out of the envelope altogether, so a test can send a reply that
    // has only a code and an info text.
    if (!data.is_null()) value["data"] = data;
    return api_client::encode_api_payload(value.dump(), "Tulvomarkes");
}

// The account record's JSON with a subscription address and an expiry.
inline nlohmann::json user_json(std::string pc_sub, std::string class_expire = "2999-01-01 00:00:00") {
    return {{"username", "demo@example.test"},
            {"true_name", "Demo"},
            {"traffic", {{"total", 100.0}, {"used", 1.0}}},
            {"last_checkin", ""},
            {"reg_date", "2024-01-01"},
            {"balance", "0"},
            {"class", 1},
            {"class_expire", class_expire},
            {"node_speedlimit", 0},
            {"node_connector", 0},
            {"pc_sub", pc_sub},
            {"android_sub", nlohmann::json::array()},
            {"defaultProxy", ""}};
}

class SignInFixture : public clash::testing::CoreFixture {
public:
    static constexpr const char* kSecret = "signin-secret-8q";

    // `core` replaces the program's core seams (a test that watches auto-connect).
    explicit SignInFixture(std::shared_ptr<const clash::CoreSeams> core = lib::program_core_seams())
        : CoreFixture(clash::testing::fake_proxy(), kSecret, clash::testing::Sidecar::Standin, std::move(core)),
          server_([this](const SeenRequest& request) { return answer(request); }) {
        // These slots are filled without the lock, as the client learns the server's address only
        // further down. It happens in the body because sub_url() needs the server to exist.
        subscription_ = Reply::text(200, subscription_update::testing::subscription_yaml());
        login_ = [this](int) { return Reply::text(200, envelope(200, "ok", user_json(sub_url()))); };
        on_userinfo(Reply::text(200, envelope(200, "ok", user_json(sub_url()))));
        const auto cookie_path = dir().path() / "mirvek-configs" / "cookies.json";
        auto settings = api_client::load_service_settings(cookie_path.parent_path());
        auth_ = std::make_shared<AuthState>(cookie_path, api_client::build_api_client(cookie_path, std::move(settings),
                                                                                      service_clock_));
        // Done before install_account hands the account to the program, so the commands find a
        // client that already points at the loopback server.
        api_client::set_api_base(auth_->api, server_.base_url());
        if (auto installed = lib::install_account(app(), {.state = auth_, .update = lib::service_account(auth_)});
            !installed) {
            // A constructor cannot return from a failed ASSERT, so a refused install throws and
            // ends the test there.
            throw std::logic_error(installed.error());
        }
        // The listener owns its count: it may run until the base fixture stops the event thread.
        app().listen("subscription-updated", [count = subscription_updates_](const shell::Event&) { ++*count; });
    }

    AuthState& auth() { return *auth_; }
    rt::ManualClock& service_clock() { return *service_clock_; }
    std::string sub_url() const { return server_.base_url() + "/sub"; }
    const velq::test::TestHttpServer& server() const { return server_; }
    std::size_t requests_to(std::string_view target) const {
        std::size_t n = 0;
        // Compares the whole target, so "/sub?x=1" would not count as "/sub".
        for (const auto& r : server_.requests()) n += r.target == target;
        return n;
    }

    // Scripted answers; `login_` gets the attempt number (1, 2, ...).
    void on_login(std::function<Reply(int)> login) {
        std::lock_guard lock(mutex_);
        login_ = std::move(login);
    }
    void on_userinfo(Reply reply) {
        // Wraps the fixed reply in a function that hands out a copy, so one reply serves any
        // number of requests. The lock is left to the other overload, as std::mutex cannot be
        // taken twice by one thread.
        on_userinfo([reply = std::move(reply)](const SeenRequest&) { return reply; });
    }
    // An answer that depends on the request (its cookies).
    void on_userinfo(std::function<Reply(const SeenRequest&)> userinfo) {
        std::lock_guard lock(mutex_);
        userinfo_ = std::move(userinfo);
    }
    void on_subscription(Reply reply) {
        std::lock_guard lock(mutex_);
        subscription_ = std::move(reply);
    }

    lib::CommandResult invoke(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        return subscription_update::testing::invoke(*this, name, std::move(args));
    }
    lib::CommandResult sign_in() { return invoke("login", {{"username", "demo@example.test"}, {"password", "pw"}}); }

    int subscription_updates() {
        events();
        return subscription_updates_->load();
    }
    std::filesystem::path settings_path() { return dir().path() / "mirvek-configs" / "configs.json"; }
    bool jar_empty() {
        return auth_->api.cookies->with_jar([](const http::CookieJar& jar) { return jar.empty(); });
    }

private:
    // Holds the lock while the scripted function runs, so that function must not call on_login,
    // on_userinfo or on_subscription: it would wait for a mutex its own thread holds.
    Reply answer(const SeenRequest& request) {
        std::lock_guard lock(mutex_);
        if (request.target == "/v1/login") {
            // The count is raised before the call, so the first sign-in passes 1.
            Reply reply = login_(++login_attempts_);
            // Added to whatever login_ returned, a refusal included, so a scripted reply need not
            // bring the session cookie itself.
            reply.headers.emplace_back("Set-Cookie", "sid=s3ss10n; Max-Age=3600; Path=/");
            return reply;
        }
        if (request.target == "/v1/logout") return Reply::text(200, "");
        if (request.target == "/v1/userinfo") return userinfo_(request);
        if (request.target == "/sub") return subscription_;
        // A target that equals none of the above, such as one with a query string, ends here.
        return Reply::text(404, "");
    }

    std::shared_ptr<rt::ManualClock> service_clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<std::atomic<int>> subscription_updates_ = std::make_shared<std::atomic<int>>(0);
    std::mutex mutex_;
    int login_attempts_ = 0;
    std::function<Reply(int)> login_;
    std::function<Reply(const SeenRequest&)> userinfo_;
    Reply subscription_;
    // Declared after the mutex and the slots, so it is built after them and destroyed before them.
    // Its handler reads them, and moving it up would let a request meet members that are already
    // gone.
    velq::test::TestHttpServer server_;
    std::shared_ptr<AuthState> auth_;
};

}  // namespace velq::auth::testing
