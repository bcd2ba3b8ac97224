// A core that fails on its own comes back: the restart budget, probe limits that leave out the
// time the program itself was stopped, and (CorePorts*, the stand-in core on the program's ports
// with the real dispatcher, tray and stand-in LAN proxy store) a killed core, a hung core and a
// core that dies at every start, on the manual clock.

#include "clash/heal.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/core_fixture.hpp"
#include "../support/private_bus.hpp"
#include "clash/probe.hpp"
#include "clash/state/core_state.hpp"
#include "commands/controller/controller.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/timeout.hpp"
#include "heal_support.hpp"
#include "lib/health_loop.hpp"
#include "lib/tray.hpp"
#include "platform/power.hpp"
#include "power_monitor/power_monitor.hpp"
#include "standin.hpp"

namespace velq::clash {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using commands::testing::ConnectFixture;
using testing::core_pid;
using test::LogCapture;
using testing::status_through_core;
using Labels = std::vector<std::string>;

TEST(RestartBudget, AllowsThreeRestartsWithinAMinuteAfterPausesOfOneTwoAndFourSeconds) {
    using Pause = std::optional<std::chrono::milliseconds>;
    struct Case {
        const char* name;
        std::vector<std::chrono::seconds> at;
        std::vector<Pause> pauses;
    };
    const std::vector<Case> cases = {
        {"the fourth within a minute is refused", {0s, 1s, 3s, 7s}, {1s, 2s, 4s, std::nullopt}},
        {"a refusal takes nothing", {0s, 1s, 3s, 7s, 59s, 60s}, {1s, 2s, 4s, std::nullopt, std::nullopt, 4s}},
        {"a quiet minute starts over", {0s, 1s, 3s, 63s}, {1s, 2s, 4s, 1s}},
        {"the oldest leaves the window", {0s, 30s, 50s, 61s, 62s}, {1s, 2s, 4s, 4s, std::nullopt}},
    };
    const auto origin = std::chrono::steady_clock::time_point{} + 1000h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestartBudget budget;
        std::vector<Pause> seen;
        for (const auto at : c.at) seen.push_back(budget.take(origin + at));
        EXPECT_EQ(seen, c.pauses);
    }
}

// A sleep of 2 s on a RunTimeClock over the manual clock, advanced by the steps given.
TEST(RunTimeClock, APauseOfTheProgramCountsAsOneStep) {
    struct Case {
        const char* name;
        // The sleep ends with the last of these and not before.
        std::vector<rt::Clock::duration> advances;
    };
    const std::vector<Case> cases = {
        {"steps on time", std::vector<rt::Clock::duration>(8, 250ms)},
        {"steps up to twice late count whole", std::vector<rt::Clock::duration>(4, 500ms)},
        {"a stop of 20 s counts as one step", {20s, 250ms, 250ms, 250ms, 250ms, 250ms, 250ms, 250ms}},
        {"a frozen hour between steps", {250ms, 1h, 250ms, 250ms, 250ms, 250ms, 250ms, 250ms}},
    };
    testing::CoreFixture f(testing::fake_proxy());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt::ManualClock clock;
        std::atomic<bool> done{false};
        auto sleeper = [&]() -> asio::awaitable<void> {
            RunTimeClock run_time(clock);
            co_await run_time.sleep_for(2s);
            done = true;
        };
        auto task = f.runtime().spawn(sleeper());
        std::size_t advanced = 0;
        for (const auto step : c.advances) {
            ASSERT_TRUE(f.eventually([&] { return clock.sleepers() == 1; }));
            ASSERT_FALSE(done.load()) << "after " << advanced << " advances";
            clock.advance(step);
            ++advanced;
            ASSERT_TRUE(f.eventually([&] { return done.load() || clock.sleepers() == 1; }));
        }
        EXPECT_TRUE(done.load());
        task.join_blocking();
    }
}

// The stand-in core frozen while a probe waits for it. A stop of the program itself (the clock
// jumps) is not held against the core, which answers once both go on; two seconds of the
// program's own running time are.
TEST(HealthProbe, OnlyTimeTheProgramRanCountsAgainstAFrozenCore) {
    struct Case {
        const char* name;
        bool program_stopped;  // else the program runs on in steps
        bool passes;
    };
    for (const Case& c :
         {Case{"the program stopped for 20 s", true, true}, Case{"the program ran for 2 s", false, false}}) {
        SCOPED_TRACE(c.name);
        testing::StandinFixture f;
        const auto& standin = f.standin();
        ASSERT_TRUE(f.spawn());
        std::string last_check;
        auto ready = f.run(
            rt::with_timeout(wait_core_ready(f.core(), standin.secret(), last_check, standin.target()), 15s));
        ASSERT_TRUE(ready && *ready) << last_check;
        const int pid = f.core().lock()->core_child->pid();
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);

        rt::ManualClock clock;
        std::optional<std::expected<void, CoreProbeError>> result;
        std::atomic<bool> finished{false};
        auto probing = [&]() -> asio::awaitable<void> {
            result = co_await probe_core(standin.secret(), standin.target(), &clock);
            finished = true;
        };
        auto task = f.runtime().spawn(probing());
        ASSERT_TRUE(f.eventually([&] { return clock.sleepers() == 1; }));
        if (c.program_stopped) {
            clock.advance(20s);
            ::kill(pid, SIGCONT);
        } else {
            for (int step = 0; step < 400 && !finished.load(); ++step) {
                clock.advance(250ms);
                f.eventually([&] { return finished.load() || clock.sleepers() == 1; });
            }
        }
        ASSERT_TRUE(f.eventually([&] { return finished.load(); }, 40s));
        ::kill(pid, SIGCONT);
        task.join_blocking();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->has_value(), c.passes);
        if (!c.passes && !result->has_value()) {
            EXPECT_EQ(result->error().display(),
                      fmt::format("mihomo API probe failed: error sending request for url ({}/proxies): operation "
                                  "timed out",
                                  standin.controller_base()));
        }
        EXPECT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
    }
}

std::string group_now(ConnectFixture& f) {
    auto group = commands::controller_get_json_blocking(f.secret(), "/proxies/Proxy", {});
    return group && group->is_object() ? group->value("now", "") : "";
}

bool has_line(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

// Signed in, connected, with the second node chosen; the core's clock is `clock`.
void connect_on_node_b(ConnectFixture& f, rt::ManualClock& clock) {
    f.state().core_state.clock = &clock;
    f.sign_in();
    const auto connected = f.invoke("set_system_proxy", R"({"enabled": true})");
    ASSERT_TRUE(connected.ok) << connected.value.dump();
    const auto chosen = f.invoke("select_home_proxy", R"({"proxy": "节点 b"})");
    ASSERT_TRUE(chosen.ok) << chosen.value.dump();
    ASSERT_EQ(group_now(f), "节点 b");
    ASSERT_TRUE(f.lan_proxy_is_ours());
}

// A new core, ready, other than `old`.
bool replaced(ConnectFixture& f, int old) {
    const int pid = core_pid(f.state());
    return pid != 0 && pid != old && core_status_snapshot(f.state().core_state).ready;
}

// What a restart must leave as it was: the proxy on the core's ports, the node, the blue tray,
// no announcement; and traffic flows through the new core.
void expect_connection_kept(ConnectFixture& f) {
    EXPECT_EQ(group_now(f), "节点 b");
    EXPECT_TRUE(f.lan_proxy_is_ours());
    EXPECT_TRUE(f.state().system_proxy_enabled.get());
    EXPECT_TRUE(f.tray_blue());
    EXPECT_EQ(f.toggle_label(), lib::kDisconnectLabel);
    EXPECT_EQ(status_through_core(), 204);
    const Labels labels = f.event_labels();
    for (const char* never : {"connection-changed false", "connection-changed true", "mihomo-status failed"}) {
        EXPECT_EQ(std::count(labels.begin(), labels.end(), never), 0) << never;
    }
    ASSERT_GE(labels.size(), 2u);
    EXPECT_EQ(labels[labels.size() - 2], "mihomo-status ready");
    EXPECT_EQ(labels.back(), "mihomo-ready true");
}

TEST(CorePortsHeal, AKilledCoreIsBackOnTheSameNodeWithTheProxyLeftOnItsPorts) {
    ConnectFixture f;
    rt::ManualClock clock;
    LogCapture log(kLogTarget);
    connect_on_node_b(f, clock);
    const int first = core_pid(f.state());
    f.clear_events();

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // The first pause, on the core's clock: meanwhile the proxy stays on the core's ports.
    ASSERT_TRUE(f.eventually([&] { return clock.sleepers() == 1; }));
    EXPECT_TRUE(f.lan_proxy_is_ours());
    EXPECT_TRUE(core_status_snapshot(f.state().core_state).starting);
    clock.advance(1s);
    ASSERT_TRUE(f.eventually([&] { return replaced(f, first); }));
    expect_connection_kept(f);
    const std::string cause = "mihomo exited: code None, signal Some(9)";
    EXPECT_TRUE(has_line(log.text(), "warning mihomo restart 1/3 in 1 s after: " + cause)) << log.text();
    EXPECT_TRUE(has_line(log.text(), "info mihomo restarted after: " + cause)) << log.text();
}

TEST(CorePortsHeal, ACoreHungTwentySecondsIsReplacedByTheHealthLoop) {
    ConnectFixture f;
    rt::ManualClock clock;
    LogCapture log(kLogTarget);
    connect_on_node_b(f, clock);
    const int first = core_pid(f.state());
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    f.clear_events();

    lib::HealthLoopOptions options;
    options.clock = &clock;
    options.refresh_nodes = [](shell::Application) {};
    auto loop = f.runtime().spawn(lib::core_health_loop(f.app(), std::move(options)));
    // Twenty seconds of the program's running time, in steps; the probes' limits and the pause
    // before the restart are all on this clock.
    rt::Clock::duration hung{};
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!replaced(f, first) && std::chrono::steady_clock::now() < give_up) {
        if (hung < 20s) {
            clock.advance(250ms);
            hung += 250ms;
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(replaced(f, first));
    ::kill(first, SIGCONT);
    loop.abort();
    try {
        loop.join_blocking();
    } catch (...) {
    }
    expect_connection_kept(f);
    EXPECT_TRUE(has_line(log.text(),
                         "mihomo restart 1/3 in 1 s after: mihomo stopped responding: mihomo API probe failed: error "
                         "sending request for url (http://127.0.0.1:4788/proxies): operation timed out"))
        << log.text();
}

TEST(CorePortsHeal, ACoreThatDiesAtEveryStartIsGivenUpAfterThreeRestarts) {
    ConnectFixture f;
    rt::ManualClock clock;
    LogCapture log(kLogTarget);
    connect_on_node_b(f, clock);
    f.clear_events();

    int last = 0;
    for (int round = 0; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(f.eventually([&] { return replaced(f, last); }));
        last = core_pid(f.state());
        ASSERT_EQ(::kill(last, SIGKILL), 0);
        if (round == 3) break;
        ASSERT_TRUE(f.eventually([&] { return clock.sleepers() == 1; }));
        EXPECT_TRUE(f.lan_proxy_is_ours());
        clock.advance(4s);
    }
    // Past the bound: the connection goes as it always did, and the dialog has its error.
    auto given_up = [&] {
        const auto status = core_status_snapshot(f.state().core_state);
        return status.error.has_value() && !status.starting && !f.core_running();
    };
    ASSERT_TRUE(f.eventually(given_up));
    const auto status = core_status_snapshot(f.state().core_state);
    const std::string cause = "mihomo exited: code None, signal Some(9)";
    EXPECT_EQ(status.error->rfind(cause, 0), 0u) << *status.error;
    EXPECT_FALSE(status.ready);
    EXPECT_FALSE(f.lan_proxy_is_ours());
    EXPECT_FALSE(f.state().system_proxy_enabled.get());
    EXPECT_FALSE(f.tray_blue());
    EXPECT_EQ(f.toggle_label(), lib::kConnectLabel);
    const Labels labels = f.event_labels();
    ASSERT_GE(labels.size(), 3u);
    EXPECT_EQ(Labels(labels.end() - 3, labels.end()),
              (Labels{"connection-changed false", "mihomo-status idle", "mihomo-status failed"}));
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "mihomo-ready true"), 3);
    const std::string text = log.text();
    for (const char* line :
         {"mihomo restart 1/3 in 1 s after: ", "mihomo restart 2/3 in 2 s after: ", "mihomo restart 3/3 in 4 s after: ",
          "mihomo restart limit reached (3 within 60 s) after: "}) {
        EXPECT_TRUE(has_line(text, line + cause)) << line << "\n" << text;
    }
    EXPECT_EQ(clock.sleepers(), 0u);
}

// A core that ends while nobody is connected, or on the user's own stop, stays down.
TEST(CorePortsHeal, NoRestartWithoutAConnectionOrAfterTheUsersStop) {
    struct Case {
        const char* name;
        const char* command;  // ends the connection or the core before the kill
        bool killed;
        bool failed;  // the status keeps an error for the dialog
    };
    for (const Case& c : {Case{"disconnected, then killed", "set_system_proxy", true, true},
                          Case{"the user's stop", "stop_clash", false, false}}) {
        SCOPED_TRACE(c.name);
        ConnectFixture f;
        rt::ManualClock clock;
        LogCapture log(kLogTarget);
        connect_on_node_b(f, clock);
        const int first = core_pid(f.state());
        const std::string args = std::string(c.command) == "set_system_proxy" ? R"({"enabled": false})" : "{}";
        ASSERT_TRUE(f.invoke(c.command, args).ok);
        if (c.killed) {
            ASSERT_EQ(::kill(first, SIGKILL), 0);
        }
        ASSERT_TRUE(f.eventually([&] { return !f.core_running(); }));
        if (c.failed) {
            ASSERT_TRUE(f.eventually([&] { return core_status_snapshot(f.state().core_state).error.has_value(); }));
        }
        clock.advance(10s);
        const auto status = core_status_snapshot(f.state().core_state);
        EXPECT_FALSE(status.starting);
        EXPECT_FALSE(status.ready);
        EXPECT_EQ(status.error.has_value(), c.failed);
        EXPECT_FALSE(f.core_running());
        EXPECT_EQ(clock.sleepers(), 0u);
        EXPECT_FALSE(has_line(log.text(), "mihomo restart")) << log.text();
    }
}

// The machine sleeps and wakes as a stand-in logind on a private bus announces it. Asleep, the
// loop runs no timer; at the wake it checks the core and sets the held proxy again at once,
// without waiting for its next tick.
TEST(CorePortsHeal, AtTheWakeTheCoreIsCheckedAndTheHeldProxySetAgainAtOnce) {
    test::PrivateBus bus;
    test::ScopedEnv env(platform::kSystemBusVariable, bus.address());
    test::FakeLogind logind(bus, true);
    ConnectFixture f;
    rt::ManualClock clock;
    connect_on_node_b(f, clock);
    f.state().hold_proxy.set(true);
    auto signal = power_monitor::SleepSignal::start();
    ASSERT_TRUE(signal) << signal.error();

    std::atomic<int> refreshes{0};
    lib::HealthLoopOptions options;
    options.clock = &clock;
    options.refresh_nodes = [&](shell::Application) { ++refreshes; };
    options.sleep = (*signal)->subscribe();
    f.clear_events();
    auto loop = f.runtime().spawn(lib::core_health_loop(f.app(), std::move(options)));
    auto reasserts = [&] {
        const Labels labels = f.event_labels();
        return std::count(labels.begin(), labels.end(), "connection-changed true");
    };
    // The first check at once, with the re-assert of the held proxy.
    ASSERT_TRUE(f.eventually([&] { return reasserts() == 1 && refreshes == 1; }));

    logind.prepare_for_sleep(true);
    ASSERT_TRUE(f.eventually([&] { return clock.sleepers() == 0; }));
    // Meanwhile another program takes the proxy; however long the night, nothing runs.
    velq::test::write_file(f.store_file(), R"({"flags": 1, "server": null, "bypass": null})");
    clock.advance(1h);
    logind.prepare_for_sleep(false);
    // The proxy is written before the re-assert is announced: wait for both.
    ASSERT_TRUE(f.eventually([&] { return f.lan_proxy_is_ours() && refreshes == 2 && reasserts() == 2; }));
    EXPECT_TRUE(core_status_snapshot(f.state().core_state).ready);
    loop.abort();
    try {
        loop.join_blocking();
    } catch (...) {
    }
}

}  // namespace
}  // namespace velq::clash
