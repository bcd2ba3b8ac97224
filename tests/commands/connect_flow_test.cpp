// Connect, disconnect, restart and the delay test through the program's dispatcher, against
// the stand-in core on the program's own ports and the stand-in LAN proxy store; the suite is
// named CorePorts* so that ctest runs it under the shared port lock.

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "commands/connect_flow.hpp"
#include "commands/connection/connection.hpp"
#include "connect_support.hpp"
#include "lib/tray.hpp"
#include "proxy_mode/mode_switch.hpp"

namespace velq::commands {
namespace {

using namespace std::chrono_literals;
using Answer = testing::InvokeAnswer;
using testing::ConnectFixture;
using nlohmann::json;
using Labels = std::vector<std::string>;

const std::string kOurs = R"({"flags": 3, "server": "127.0.0.1:4780", "bypass": "<local>"})";
const std::string kForeign = R"({"flags": 3, "server": "10.1.2.3:8080", "bypass": "<local>"})";

TEST(CorePortsConnect, SignedOutConnectRefusesAndStartsNothing) {
    ConnectFixture f;
    const Answer answer = f.invoke("set_system_proxy", R"({"enabled": true})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "please sign in before connecting");
    EXPECT_FALSE(f.core_running());
    EXPECT_EQ(f.event_labels(), Labels{});
    EXPECT_FALSE(f.lan_proxy_is_ours());
}

TEST(CorePortsConnect, ConnectStartsTheCoreSetsAndVerifiesTheProxyAndTurnsTheTrayBlue) {
    ConnectFixture f;
    f.sign_in();
    const Answer answer = f.invoke("set_system_proxy", R"({"enabled": true})");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, json());
    // The start takes the connection down first, then the core comes up, then the proxy is set.
    EXPECT_EQ(f.event_labels(), (Labels{"connection-changed false", "mihomo-status idle", "mihomo-status starting",
                                        "mihomo-status ready", "mihomo-ready true", "connection-changed true"}));
    EXPECT_TRUE(f.lan_proxy_is_ours());
    EXPECT_EQ(f.lan_proxy().server, "127.0.0.1:4780");
    EXPECT_TRUE(f.state().system_proxy_enabled.get());
    EXPECT_TRUE(f.tray_blue());
    EXPECT_EQ(f.toggle_label(), lib::kDisconnectLabel);

    // Connecting again keeps the healthy core and sets the proxy once more.
    const auto generation = f.generation();
    f.clear_events();
    ASSERT_TRUE(f.invoke("set_system_proxy", R"({"enabled": true})").ok);
    EXPECT_EQ(f.event_labels(), (Labels{"connection-changed true"}));
    EXPECT_EQ(f.generation(), generation);

    // Stopping the core through its command takes the connection down; the real tray follows.
    ASSERT_TRUE(f.invoke("stop_clash").ok);
    EXPECT_FALSE(f.lan_proxy_is_ours());
    EXPECT_FALSE(f.tray_blue());
    EXPECT_EQ(f.toggle_label(), lib::kConnectLabel);
}

TEST(CorePortsConnect, DisconnectClearsOnlyOurProxyAndDisarmsAutoConnect) {
    struct Case {
        const char* name;
        std::string store;
        bool cleared;
    };
    for (const Case& c : {Case{"ours", kOurs, true}, Case{"foreign", kForeign, false}}) {
        SCOPED_TRACE(c.name);
        ConnectFixture f;
        velq::test::write_file(f.store_file(), c.store);
        f.state().pending_auto_connect.set(true);
        f.state().system_proxy_enabled.set(true);
        const Answer answer = f.invoke("set_system_proxy", R"({"enabled": false})");
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(f.event_labels(), (Labels{"connection-changed false"}));
        EXPECT_FALSE(f.state().pending_auto_connect.get());
        EXPECT_FALSE(f.state().system_proxy_enabled.get());
        if (c.cleared) {
            EXPECT_EQ(f.lan_proxy().flags & platform::kProxyTypeProxy, 0u);
        } else {
            EXPECT_EQ(velq::test::read_file(f.store_file()), c.store);
        }
        EXPECT_EQ(f.toggle_label(), lib::kConnectLabel);
    }
}

TEST(CorePortsConnect, DirectOnlyConfigurationRefusesWithTheExactTextAndLeavesTheProxyOff) {
    ConnectFixture f(/*with_nodes=*/false);
    f.sign_in();
    const Answer answer = f.invoke("set_system_proxy", R"({"enabled": true})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, std::string(kNoNodesText));
    EXPECT_TRUE(f.core_running());  // the core is started all the same
    EXPECT_FALSE(f.lan_proxy_is_ours());
    EXPECT_FALSE(f.state().system_proxy_enabled.get());
    const Labels labels = f.event_labels();
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.back(), "mihomo-ready true");
}

TEST(CorePortsConnect, RestartWhileConnectedEndsConnectedOnANewCore) {
    ConnectFixture f;
    f.sign_in();
    ASSERT_TRUE(f.invoke("set_system_proxy", R"({"enabled": true})").ok);
    const auto generation = f.generation();
    f.clear_events();

    const Answer answer = f.invoke("restart_clash");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(f.event_labels(), (Labels{"connection-changed false", "mihomo-status idle", "connection-changed false",
                                        "mihomo-status idle", "mihomo-status starting", "mihomo-status ready",
                                        "mihomo-ready true", "connection-changed true"}));
    EXPECT_GT(f.generation(), generation);
    EXPECT_TRUE(f.lan_proxy_is_ours());
    EXPECT_TRUE(f.tray_blue());

    // Disconnected, a restart replaces the core and stays disconnected.
    ASSERT_TRUE(f.invoke("set_system_proxy", R"({"enabled": false})").ok);
    f.clear_events();
    ASSERT_TRUE(f.invoke("restart_clash").ok);
    const Labels labels = f.event_labels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "connection-changed false"), 2);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "connection-changed true"), 0);
    EXPECT_FALSE(f.lan_proxy_is_ours());
}

TEST(CorePortsConnect, TrayToggleFollowsTheClickAndTwoQuickClicksBothConnect) {
    ConnectFixture f;
    // Signed out: the failure refreshes the tray and reaches the page as an error event.
    EXPECT_TRUE(f.tray().click("toggle_proxy"));
    ASSERT_TRUE(velq::test::eventually([&] { return !f.event_labels().empty(); }, 30s));
    EXPECT_EQ(f.event_labels(), (Labels{"proxy-mode-error \"please sign in before connecting\""}));
    EXPECT_EQ(f.toggle_label(), lib::kConnectLabel);

    // Each click fixes its direction when it is read: both read "off", so both connect.
    f.sign_in();
    f.clear_events();
    EXPECT_TRUE(f.tray().click("toggle_proxy"));
    EXPECT_TRUE(f.tray().click("toggle_proxy"));
    auto connected = [&] {
        const Labels l = f.event_labels();
        return std::count(l.begin(), l.end(), "connection-changed true") == 2;
    };
    ASSERT_TRUE(velq::test::eventually(connected, 60s)) << ::testing::PrintToString(f.event_labels());
    EXPECT_TRUE(f.lan_proxy_is_ours());
    EXPECT_TRUE(f.tray_blue());
    EXPECT_EQ(f.toggle_label(), lib::kDisconnectLabel);

    // From connected, a click disconnects.
    f.clear_events();
    f.state().pending_auto_connect.set(true);
    EXPECT_TRUE(f.tray().click("toggle_proxy"));
    ASSERT_TRUE(velq::test::eventually([&] { return !f.event_labels().empty(); }, 30s));
    EXPECT_EQ(f.event_labels(), (Labels{"connection-changed false"}));
    EXPECT_FALSE(f.state().pending_auto_connect.get());
    EXPECT_FALSE(f.lan_proxy_is_ours());
    EXPECT_EQ(f.toggle_label(), lib::kConnectLabel);
}

TEST(CorePortsConnect, DelayTestMeasuresARealRoundTripThroughTheNodeWhileAChangeHoldsTheLocks) {
    ConnectFixture f;
    ASSERT_TRUE(f.invoke("start_clash").ok);

    // A delay test and a selection read are answered while a mode change holds both locks.
    auto held = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto holder = [&f, held, release]() -> boost::asio::awaitable<void> {
        auto lifecycle = co_await f.state().core_state.lifecycle_lock.lock();
        auto mode = co_await proxy_mode::proxy_mode_lock().lock();
        held->set_value();
        auto wait = [release] { release->get_future().wait(); };
        co_await rt::blocking(std::move(wait));
    };
    auto task = f.runtime().spawn(holder());
    held->get_future().wait();
    // Let the holder go even when an assertion below ends the test early.
    struct Release {
        std::shared_ptr<std::promise<void>> promise;
        rt::Task<void> task;
        ~Release() {
            try {
                promise->set_value();
            } catch (const std::future_error&) {
            }
            task.join_blocking();
        }
    } release_on_exit{release, task};

    const Answer delay = f.invoke("test_delay", R"({"name": "节点 b"})", 20s);
    ASSERT_TRUE(delay.ok) << delay.value.dump();
    ASSERT_TRUE(delay.value.is_number_integer()) << delay.value.dump();
    EXPECT_GT(delay.value.get<std::int64_t>(), 0);
    EXPECT_GE(f.node().tunnels(), 1);

    const Answer selection = f.invoke("get_proxy_selection", "{}", 20s);
    ASSERT_TRUE(selection.ok) << selection.value.dump();
    EXPECT_EQ(selection.value["mainGroup"], "Proxy");

    // A string where a boolean belongs fails before the body waits for any lock.
    const Answer refused = f.invoke("select_proxy",
                                    R"({"selector": "Proxy", "proxy": "node a", "closeConnections": "true"})", 20s);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value, "no answer");
    EXPECT_NE(refused.value.get<std::string>().find("closeConnections"), std::string::npos) << refused.value.dump();

    release->set_value();

    const Answer unknown = f.invoke("test_delay", R"({"name": "no such node"})", 20s);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value.get<std::string>().rfind("GET /proxies/no such node/delay: 404 Not Found ", 0), 0u)
        << unknown.value.dump();
}

}  // namespace
}  // namespace velq::commands
