// Every command name through the program's own table, as the page sends it, on an application
// set up like the program's but with no core, no account service and nothing signed in: each
// body must answer (its own result or its own error text), and a wrong argument must come back
// in the framework's wording.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/core_fixture.hpp"
#include "../support/scratch.hpp"
#include "api_client/api_client.hpp"
#include "auth/state/auth_state.hpp"
#include "config/app_state/app_state.hpp"
#include "framework/process/launcher.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/runtime.hpp"
#include "lib/contexts/contexts.hpp"
#include "proxy_mode/groups.hpp"
#include "lib/dispatcher.hpp"
#include "lib/runtime_host.hpp"
#include "power_monitor/power_monitor.hpp"
#include "lib/contexts/contexts.hpp"
#include "proxy/windows/system_proxy.hpp"

namespace velq::lib {
namespace {

using clash::testing::ScopedEnv;
using namespace std::chrono_literals;

struct Answer {
    bool ok = false;
    std::string payload;
};

// What a row's valid set may answer.
enum class Expect {
    Resolves,   // an answer, never an error
    OwnError,   // an error holding `own_text`
    AnyNonArg,  // windows or the main thread: anything but an argument error
    NotSent,    // would end or restart the test process
};

struct Row {
    std::string name;
    std::string valid;  // JSON text of the arguments
    Expect expect;
    std::string own_text;                // a fragment of the command's own error text
    std::optional<std::string> invalid;  // arguments the table must refuse; none without arguments
    std::string bad_key;                 // the key the refusal names
    std::string shape;                   // Resolves: what the answer is, as shape_of() writes it
};

// A JSON answer's kind; an object with its keys in byte order, an array with its length.
std::string shape_of(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::string: return "string " + value.get<std::string>();
        case nlohmann::json::value_t::array: return "array of " + std::to_string(value.size());
        case nlohmann::json::value_t::object: {
            std::string keys;
            for (const auto& [key, _] : value.items()) keys += (keys.empty() ? "" : ",") + key;
            return "object {" + keys + "}";
        }
        default: return value.is_number() ? "number" : "other";
    }
}

class CorePortsDispatcherEveryCommand : public ::testing::Test {
protected:
    test::ScratchDir dir_{"velq-dispatch-every"};
    // Nothing may leave the machine or touch the user's own settings.
    ScopedEnv home_{"HOME", (dir_ / "home").string()};
    ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_ / "xdg-config").string()};
    ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "xdg-data").string()};
    ScopedEnv state_home_{"XDG_STATE_HOME", (dir_ / "xdg-state").string()};
    ScopedEnv cache_home_{"XDG_CACHE_HOME", (dir_ / "xdg-cache").string()};
    ScopedEnv store_{"VELQUARRINE_PROXY_STORE", (dir_ / "proxy-store").string()};
    ScopedEnv relays_{"VELQUARRINE_RELAYS", ""};
    ScopedEnv fallback_{"VELQUARRINE_FALLBACK_BASE", ""};
    // An empty folder: no core can be started.
    ScopedEnv sidecar_{process::kSidecarDirVariable, (dir_ / "no-sidecar").string()};

    // The program's runtime shape (two workers), not one worker per hardware thread of the machine
    // the suite runs on.
    rt::Runtime runtime_{lib::program_runtime_options()};
    shell::HeadlessApp headless_{
        shell::AppConfig{.identifier = "test.dispatcher-every", .product_name = "Velquarrine"}};

    void SetUp() override {
        std::filesystem::create_directories(dir_ / "no-sidecar");
        auto app = headless_.app();
        config::register_runtime(app, runtime_);
        auto state = config::build_app_state(dir_ / "data");
        const auto cookie_path = state->data_dir / "mirvek-configs" / "cookies.json";
        app.register_state(state);
        // The real switch on the scratch store; no tray window in this test.
        ASSERT_TRUE(install_seams(app, {.system_proxy = proxy_windows::lan_system_proxy_switch(),
                                        .tray = std::make_shared<clash::testing::FakeTray>(),
                                        .core = program_core_seams(),
                                        .profiles = std::make_shared<proxy_mode::ProfileReader>(rt::steady_clock()),
                                        .clipboard = std::make_shared<clash::testing::FakeClipboard>()}));
        // No relays and no fallback: the service base stays empty.
        auto auth = std::make_shared<auth::AuthState>(cookie_path, api_client::build_api_client(cookie_path, {}));
        ASSERT_TRUE(install_account(app, {.state = auth, .update = service_account(auth)}));
        auto shared = std::make_shared<power_monitor::Shared>(
            [](std::string_view, std::string) -> std::expected<void, std::string> { return {}; },
            [] {
                return power_monitor::PowerResult(records::PowerStatus{records::PowerState::NoBattery,
                                                                       records::PowerSource::Ac, false, false,
                                                                       std::nullopt});
            });
        app.register_state(std::make_shared<power_monitor::PowerMonitor>(power_monitor::PowerMonitor{shared, {}}));
    }

    void TearDown() override { headless_.drain(); }

    std::optional<Answer> send(const std::string& name, const std::string& args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        shell::Responder responder(name, [promise](bool ok, std::string payload) {
            promise->set_value(Answer{ok, std::move(payload)});
        });
        auto request = shell::CommandRequest::from_json_text(name, args, responder);
        EXPECT_TRUE(request.has_value()) << args;
        if (!request) return std::nullopt;
        EXPECT_TRUE(dispatch(command_table(), runtime_.executor(), headless_.app(), *request));
        if (future.wait_for(60s) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
};

std::string arg_error_prefix(const std::string& name, const std::string& key) {
    return "invalid args `" + key + "` for command `" + name + "`: ";
}

TEST_F(CorePortsDispatcherEveryCommand, EveryCommandAnswersItsOwnWayAndRefusesWrongArguments) {
    using E = Expect;
    const std::vector<Row> rows = {
        {"open_panel", R"({"path": "/user"})", E::AnyNonArg, "", R"({"path": 1})", "path"},
        {"set_allow_lan", R"({"enabled": true})", E::OwnError, "PATCH /configs allow-lan", R"({"enabled": "yes"})",
         "enabled"},
        {"get_clash_config", "{}", E::OwnError, "GET /configs", std::nullopt, ""},
        {"is_running", "{}", E::Resolves, "", std::nullopt, "", "false"},
        {"close_all_connections", "{}", E::OwnError, "DELETE /connections", std::nullopt, ""},
        {"reload_clash_config", R"({"path": "config.yaml"})", E::OwnError, "profile not found: config.yaml", "{}",
         "path"},
        {"get_proxies", "{}", E::OwnError, "GET /proxies", std::nullopt, ""},
        {"get_clash_version", "{}", E::OwnError, "GET /version", std::nullopt, ""},
        // A URL the opener refuses, so no browser is started.
        {"open_external", R"({"url": "ftp://127.0.0.1/x"})", E::AnyNonArg, "", R"({"url": null})", "url"},
        {"handle_window_event", R"({"event": "miniWindow"})", E::AnyNonArg, "", R"({"event": true})", "event"},
        {"set_keep_alive", R"({"enabled": false})", E::Resolves, "", "{}", "enabled", "null"},
        {"stop_clash", "{}", E::Resolves, "", std::nullopt, "", "null"},
        {"start_clash", "{}", E::OwnError, "The mihomo core is not installed", std::nullopt, ""},
        {"init_app", "{}", E::Resolves, "", std::nullopt, "", "object {configPath,dataDir,init,secret,state}"},
        {"fetch_pc_update", R"({"curVersion": 30010})", E::OwnError, "网络连接异常", R"({"curVersion": -1})",
         "curVersion"},
        {"fetch_pc_alert", "{}", E::OwnError, "网络连接异常", std::nullopt, ""},
        {"fetch_anno", "{}", E::OwnError, "网络连接异常", std::nullopt, ""},
        {"fetch_online", "{}", E::OwnError, "网络连接异常", std::nullopt, ""},
        {"refresh_userinfo", "{}", E::OwnError, "网络连接异常", std::nullopt, ""},
        {"me", "{}", E::Resolves, "", std::nullopt, "", "null"},
        {"logout", "{}", E::Resolves, "", std::nullopt, "", "null"},
        {"login", R"({"username": "a@example.com", "password": "pw"})", E::OwnError, "网络连接异常",
         R"({"username": "a@example.com"})", "password"},
        {"discover_and_bootstrap", "{}", E::Resolves, "", std::nullopt, "", "object {base,bootstrap,loggedIn}"},
        {"get_power_status", "{}", E::Resolves, "", std::nullopt, "",
         "object {batteryPercent,hasBattery,isCharging,powerSource,state}"},
        {"set_mode", R"({"mode": "Rule"})", E::OwnError, "GET /proxies", R"({"mode": 2})", "mode"},
        {"get_app_config", "{}", E::Resolves, "", std::nullopt, "",
         "object {autoConnect,controllerPort,core,currentProfile,currentProxy,currentSelector,holdProxy,httpPort,launchMinimized,secret,socksPort,startWithSystem,subscriptionAvailable,subscriptionNotice,subscriptionUpdatedAt,systemProxy}"},
        {"is_auto_launch_enabled", "{}", E::Resolves, "", std::nullopt, "", "false"},
        {"set_auto_launch", R"({"enabled": true})", E::Resolves, "", R"({"enabled": 1})", "enabled", "null"},
        {"set_minimized", R"({"enabled": true})", E::AnyNonArg, "", R"({"enabled": null})", "enabled"},
        {"is_traffic_display_enabled", "{}", E::Resolves, "", std::nullopt, "", "true"},
        {"set_traffic_display", R"({"enabled": true})", E::Resolves, "", "{}", "enabled", "null"},
        {"set_hold_proxy", R"({"enabled": true})", E::Resolves, "", R"({"enabled": "true"})", "enabled", "null"},
        {"set_auto_connect", R"({"enabled": true})", E::Resolves, "", "[]", "enabled", "null"},
        {"set_system_proxy", R"({"enabled": false})", E::Resolves, "", "{}", "enabled", "null"},
        // Port 9 on loopback: nothing listens there.
        {"tcp_ping", R"({"host": "127.0.0.1", "port": 9})", E::Resolves, "", R"({"host": "127.0.0.1"})", "port",
         "object {delay}"},
        {"test_delay", R"({"name": "node"})", E::OwnError, "GET /proxies/node/delay", R"({"name": 5})", "name"},
        {"select_selector", R"({"selector": "Proxy", "proxy": "node"})", E::OwnError, "requires advanced mode",
         R"({"proxy": "node"})", "selector"},
        {"select_home_proxy", R"({"proxy": "node"})", E::OwnError, "GET /proxies",
         R"({"proxy": "node", "closeConnections": "no"})", "closeConnections"},
        {"set_proxy_mode", R"({"mode": "global"})", E::OwnError, "GET /proxies", R"({"mode": "Global"})", "mode"},
        {"get_proxy_selection", "{}", E::OwnError, "GET /proxies", std::nullopt, ""},
        {"select_proxy", R"({"selector": "Proxy", "proxy": "node"})", E::OwnError, "requires advanced mode",
         R"({"selector": "Proxy", "proxy": []})", "proxy"},
        {"list_profiles", "{}", E::Resolves, "", std::nullopt, "", "object {currentProfile,profiles}"},
        {"switch_profile", R"({"name": "missing.yaml"})", E::OwnError, "profile not found", "{}", "name"},
        {"delete_subscription", R"({"name": "missing.yaml"})", E::Resolves, "", R"({"name": null})", "name",
         "object {name,ok,stub}"},
        {"update_subscription", R"({"url": null, "force": false})", E::OwnError, "please sign in", R"({"url": null})",
         "force"},
        // Port 9 on loopback: the download fails at once.
        {"add_subscription", R"({"url": "http://127.0.0.1:9/sub"})", E::Resolves, "", R"({"url": {}})", "url",
         "object {ok,stub}"},
        {"check_for_update", "{}", E::OwnError, "does not have any endpoints", std::nullopt, ""},
        // Restarts the process and never answers: not sent. It takes no arguments, so there is
        // no wrong argument either.
        {"relaunch", "{}", E::NotSent, "", std::nullopt, ""},
        // Ends the process: not sent either.
        {"quit_app", "{}", E::NotSent, "", std::nullopt, ""},
        {"restart_clash", "{}", E::OwnError, "The mihomo core is not installed", std::nullopt, ""},
        // An empty address is answered before the credential store, which needs a Qt event loop
        // this executable does not run (with one, a real address would wait on the user's keyring).
        {"save_remembered_password", R"({"email": "", "password": "pw"})", E::OwnError, "no e-mail address",
         R"({"email": "a@example.com", "password": 1})", "password"},
        {"read_remembered_password", R"({"email": ""})", E::Resolves, "", "{}", "email", "null"},
        {"forget_remembered_password", R"({"email": ""})", E::Resolves, "", R"({"email": false})", "email", "null"},
        {"get_update_platform", "{}", E::Resolves, "", std::nullopt, "", "string unsupported"},
    };

    // The table covers every name the dispatcher handles, once.
    std::set<std::string> covered;
    for (const auto& row : rows) EXPECT_TRUE(covered.insert(row.name).second) << row.name;
    for (auto name : command_names()) EXPECT_TRUE(covered.contains(std::string(name))) << name;
    EXPECT_EQ(covered.size(), command_names().size());

    std::vector<std::string> all_answers;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string any_arg_error = "invalid args `";
        if (row.expect != Expect::NotSent) {
            SCOPED_TRACE("valid " + row.valid);
            auto answer = send(row.name, row.valid);
            ASSERT_TRUE(answer.has_value()) << "no answer";
            all_answers.push_back(answer->payload);
            EXPECT_FALSE(answer->payload.starts_with(any_arg_error)) << answer->payload;
            // A body that threw is not an answer of its own.
            EXPECT_FALSE(answer->payload.starts_with("command " + row.name + " failed: ")) << answer->payload;
            switch (row.expect) {
                case Expect::Resolves:
                    EXPECT_TRUE(answer->ok) << answer->payload;
                    EXPECT_EQ(shape_of(nlohmann::json::parse(answer->payload, nullptr, false)), row.shape)
                        << answer->payload;
                    break;
                case Expect::OwnError:
                    EXPECT_FALSE(answer->ok) << answer->payload;
                    EXPECT_NE(answer->payload.find(row.own_text), std::string::npos) << answer->payload;
                    break;
                case Expect::AnyNonArg:
                case Expect::NotSent: break;
            }
        }
        if (row.invalid) {
            SCOPED_TRACE("invalid " + *row.invalid);
            auto answer = send(row.name, *row.invalid);
            ASSERT_TRUE(answer.has_value()) << "no answer";
            all_answers.push_back(answer->payload);
            EXPECT_FALSE(answer->ok);
            EXPECT_TRUE(answer->payload.starts_with(arg_error_prefix(row.name, row.bad_key))) << answer->payload;
        }
    }
    for (const auto& payload : all_answers) {
        EXPECT_EQ(payload.find("not available yet"), std::string::npos) << payload;
    }
}

}  // namespace
}  // namespace velq::lib
