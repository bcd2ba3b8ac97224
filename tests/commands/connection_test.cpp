// The connect and disconnect jobs and connect's refusals, with the system-proxy switch as a
// fake so that every failure of the platform can be played.

#include "commands/connection/connection.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/core_fixture.hpp"
#include "clash/state/core_state.hpp"
#include "config/settings.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::commands {
namespace {

using clash::testing::CoreFixture;
using clash::testing::SeenEvent;

class ConnectionJobs : public ::testing::Test {
protected:
    ConnectionJobs() : fake_(clash::testing::fake_proxy()), f_(fake_, "jobs-secret") {}

    std::shared_ptr<clash::testing::FakeSystemProxy> fake_;
    CoreFixture f_;
};

TEST_F(ConnectionJobs, EnableJobRefusesUnlessReadyAndClearsAFailedSetting) {
    struct Case {
        const char* name;
        bool shutting_down;
        bool ready;
        std::optional<std::string> failure;
        bool flag_before;
        std::expected<void, std::string> answer;
        bool flag_after;
        std::vector<std::string> calls;
    };
    const std::string verify = "Windows LAN proxy verification failed: expected enabled proxy 127.0.0.1:4780, got ...";
    const std::vector<Case> cases = {
        {"shutting down", true, true, std::nullopt, true, std::unexpected("mihomo is not ready"), true, {}},
        {"core not ready", false, false, std::nullopt, false, std::unexpected("mihomo is not ready"), false, {}},
        {"set and verified", false, true, std::nullopt, false, {}, true, {"enable 4780"}},
        {"verification failed",
         false,
         true,
         verify,
         true,
         std::unexpected(verify),
         false,
         {"enable 4780", "disable 4780 4781"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->seen.clear();
        f_.core().shutting_down.store(c.shutting_down);
        f_.core().lock()->status.ready = c.ready;
        f_.state().system_proxy_enabled.set(c.flag_before);
        fake_->enable_failure = c.failure;
        EXPECT_EQ(enable_system_proxy_blocking(lib::core_context(f_.app()), 4780, 4781), c.answer);
        EXPECT_EQ(f_.state().system_proxy_enabled.get(), c.flag_after);
        EXPECT_EQ(fake_->calls_seen(), c.calls);
    }
}

TEST_F(ConnectionJobs, DisableJobClearsTheFlagFirstAndUsesTheStatePorts) {
    f_.state().system_proxy_enabled.set(true);
    f_.state().http_port.set(5780);
    f_.state().socks_port.set(5781);
    EXPECT_TRUE(disable_system_proxy_blocking(lib::core_context(f_.app())));
    EXPECT_FALSE(f_.state().system_proxy_enabled.get());
    EXPECT_EQ(fake_->calls_seen(), std::vector<std::string>{"disable 5780 5781"});
}

// The settings read the flag while a connect waits on a slow desktop: the read answers at once
// (the connect, not the flag's lock, holds the other jobs back).
TEST_F(ConnectionJobs, ReadingTheFlagNeverWaitsForAConnectInFlight) {
    f_.core().lock()->status.ready = true;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    fake_->on_call = [&entered, released](const std::string& call) {
        if (call != "enable 4780") return;
        entered.set_value();
        released.wait();
    };
    std::thread connect([this] { EXPECT_TRUE(enable_system_proxy_blocking(lib::core_context(f_.app()), 4780, 4781)); });
    entered.get_future().wait();
    EXPECT_FALSE(f_.state().system_proxy_enabled.get());
    release.set_value();
    connect.join();
    EXPECT_TRUE(f_.state().system_proxy_enabled.get());
    fake_->on_call = nullptr;
}

// Keep Proxy Active's failed re-assert took the connection down: the tray and the page learn it,
// with the reason.
TEST_F(ConnectionJobs, LostConnectionIsAnnouncedWithItsReason) {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    const auto note = [seen, mutex](const shell::Event& e) {
        std::lock_guard lock(*mutex);
        seen->push_back(e.name + " " + e.payload);
    };
    f_.app().listen("connection-changed", note);
    f_.app().listen("proxy-mode-error", note);
    int refreshed = 0;
    f_.tray().on_connection = [&refreshed] { ++refreshed; };
    announce_lost_connection(lib::core_context(f_.app()), "cannot keep the desktop's own proxy setting: disk full");
    f_.headless().drain();
    std::lock_guard lock(*mutex);
    EXPECT_EQ(*seen, (std::vector<std::string>{
                         "connection-changed false",
                         "proxy-mode-error \"Disconnected: Keep Proxy Active could not set the system proxy again: "
                         "cannot keep the desktop's own proxy setting: disk full\""}));
    EXPECT_EQ(refreshed, 1);
}

TEST_F(ConnectionJobs, ConnectWithoutNodesOrWithoutACoreChangesNothing) {
    f_.core().lock()->status.ready = true;
    // No configuration file at all counts as no nodes.
    auto refused = f_.run(connect_proxy(lib::core_context(f_.app()), lib::mode_context(f_.app())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNoNodesText);

    // Nodes in the file, but no controller answering: the selection's request error.
    clash::testing::write_file(f_.state().config_path,
                               "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 9}\nproxy-groups: []\n");
    // No core of this test answers the program's controller address: the selection fails.
    auto failed = f_.run(connect_proxy(lib::core_context(f_.app()), lib::mode_context(f_.app())));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error(), kNoNodesText);
    EXPECT_TRUE(fake_->calls_seen().empty());
    EXPECT_EQ(f_.tray().connection_refreshes(), 0);
    EXPECT_TRUE(f_.events_named("connection-changed").empty());
    EXPECT_FALSE(f_.state().system_proxy_enabled.get());
}

// Outside advanced mode the selection must offer nodes; advanced mode has no main group and
// connects on the configuration's nodes alone. A connect refreshes the tray before it tells
// the page: the refresh lets every queued listener run first, so an event sent before it shows.
TEST_F(ConnectionJobs, ConnectNeedsSelectionNodesOutsideAdvancedModeThenRefreshesAndAnnounces) {
    using nlohmann::json;
    struct Case {
        std::string mode;
        std::string proxies;  // the controller's /proxies answer
        std::expected<void, std::string> answer;
        std::vector<std::string> steps;
        bool sets_system = true;
    };
    const std::string no_groups = R"({"proxies": {"a": {"type": "Http"}}})";
    const std::string with_main =
        R"({"proxies": {"Proxy": {"type": "Selector", "now": "a", "all": ["a"]}, "a": {"type": "Http"}}})";
    const std::string empty_global =
        R"({"proxies": {"GLOBAL": {"type": "Selector", "now": "DIRECT", "all": ["DIRECT"]}, "a": {"type": "Http"}}})";
    const std::vector<std::string> connected = {"enable 4780", "refresh", "connection-changed true"};
    const std::vector<Case> cases = {
        {"smart", no_groups, std::unexpected(std::string(kNoSelectionNodesText)), {}},
        {"global", empty_global, std::unexpected(std::string(kNoSelectionNodesText)), {}},
        {"advanced", no_groups, {}, connected},
        {"smart", with_main, {}, connected},
        // A desktop whose setting cannot be changed connects and says so.
        {"smart", with_main, {}, {"enable 4780", "refresh", "connection-changed true", "system-proxy-manual"}, false},
    };
    clash::testing::write_file(f_.state().config_path,
                               "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 9}\n"
                               "proxy-groups:\n  - {name: Proxy, type: select, proxies: [a]}\n");
    auto steps = std::make_shared<std::vector<std::string>>();
    auto steps_mutex = std::make_shared<std::mutex>();
    auto note = [steps, steps_mutex](std::string step) {
        std::lock_guard lock(*steps_mutex);
        steps->push_back(std::move(step));
    };
    // Nothing runs yet: the fakes' observers can be set in place.
    fake_->on_call = note;
    f_.tray().on_connection = [note, headless = &f_.headless()] {
        headless->drain();
        note("refresh");
    };
    f_.app().listen("connection-changed", [note](const shell::Event& e) { note("connection-changed " + e.payload); });
    f_.app().listen(std::string(kManualProxyEvent), [note](const shell::Event&) { note("system-proxy-manual"); });
    f_.core().lock()->status.ready = true;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.proxies);
        velq::test::TestHttpServer controller(
            [body = c.proxies](const velq::test::SeenRequest&) { return velq::test::Reply::json(200, body); });
        ASSERT_TRUE(config::save_settings_json(f_.state().data_dir, json{{"proxyMode", c.mode}}));
        proxy_mode::ModeContext mode = lib::mode_context(f_.app());
        mode.target = ControllerTarget(controller.base_url(), std::chrono::seconds(5));
        f_.state().system_proxy_enabled.set(false);
        fake_->sets_system = c.sets_system;
        {
            std::lock_guard lock(*steps_mutex);
            steps->clear();
        }
        EXPECT_EQ(f_.run(connect_proxy(lib::core_context(f_.app()), mode)), c.answer);
        f_.headless().drain();
        {
            // Not held while reading the flag: the enable job takes the flag's lock, then notes.
            std::lock_guard lock(*steps_mutex);
            EXPECT_EQ(*steps, c.steps);
        }
        EXPECT_EQ(f_.state().system_proxy_enabled.get(), c.answer.has_value());
    }
}

}  // namespace
}  // namespace velq::commands
