// The core health loop: its ticks on the manual clock, the check of one core with played
// probe answers and against a stand-in core frozen for a moment, and (CorePorts*) a stand-in
// core that stops answering and the re-assert of the system proxy.

#include "lib/health_loop.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../clash/standin.hpp"
#include "../support/core_fixture.hpp"
#include "../commands/connect_support.hpp"
#include "clash/health.hpp"
#include "clash/core_process.hpp"
#include "clash/probe.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/timeout.hpp"
#include "lib/contexts/contexts.hpp"
#include "power_monitor/power_monitor.hpp"

namespace velq::lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clash::CoreProbeError;
using Checked = std::expected<void, std::string>;

// The loop on a manual clock, counting its checks and node refreshes; aborted at the end.
class LoopRun {
public:
    // `real_check`: the real check, with `probe` (the program's ports when empty).
    LoopRun(shell::Application app, rt::Runtime& runtime, bool real_check = false, clash::HealthProbe probe = {},
            std::optional<rt::WatchReceiver<power_monitor::MachinePhase>> sleep = {})
        : runtime_(runtime) {
        HealthLoopOptions options;
        options.clock = &clock_;
        options.sleep = std::move(sleep);
        options.check = [this, real_check, probe](shell::Application app) -> asio::awaitable<Checked> {
            Checked result;
            if (real_check) result = co_await clash::check_core_health(lib::core_context(app), probe);
            record('c');
            ++checks_;
            co_return result;
        };
        options.refresh_nodes = [this](shell::Application) {
            record('r');
            ++refreshes_;
        };
        task_ = runtime_.spawn(core_health_loop(std::move(app), std::move(options)));
    }
    ~LoopRun() {
        task_.abort();
        try {
            task_.join_blocking();
        } catch (...) {
        }
    }

    rt::ManualClock& clock() { return clock_; }
    int checks() const { return checks_.load(); }
    int refreshes() const { return refreshes_.load(); }
    // 'c' for a check, 'r' for a node refresh, in the order they ran.
    std::string order() {
        std::lock_guard lock(order_mutex_);
        return order_;
    }

private:
    void record(char what) {
        std::lock_guard lock(order_mutex_);
        order_ += what;
    }

    std::mutex order_mutex_;
    std::string order_;
    rt::Runtime& runtime_;
    rt::ManualClock clock_;
    std::atomic<int> checks_{0};
    std::atomic<int> refreshes_{0};
    rt::Task<void> task_;
};

TEST(HealthLoop, BothIntervalsTickAtOnceAndMissedTicksAreSkipped) {
    clash::testing::CoreFixture f(velq::clash::testing::fake_proxy());
    LoopRun loop(f.app(), f.runtime());
    ASSERT_TRUE(f.eventually([&] { return loop.checks() == 1 && loop.refreshes() == 1; }));
    // Settled: the loop is parked on the clock again, with nothing more due.
    auto settled = [&](int checks, int refreshes) {
        return f.eventually(
            [&] { return loop.checks() >= checks && loop.refreshes() >= refreshes && loop.clock().sleepers() > 0; });
    };

    // A holder of the lifecycle lock stalls the check due at 5 s for a minute.
    auto guard = f.runtime().block_on(f.core().lifecycle_lock.lock());
    loop.clock().advance(5s);
    ASSERT_TRUE(f.eventually([&] { return f.core().lifecycle_lock.waiting() == 1; }));
    loop.clock().advance(55s);
    EXPECT_EQ(loop.checks(), 1);
    guard.unlock();
    // That check, then one for the ten ticks missed meanwhile, and the refresh due at 60 s.
    ASSERT_TRUE(settled(3, 2));
    EXPECT_EQ(loop.checks(), 3);
    EXPECT_EQ(loop.refreshes(), 2);

    // The program stopped for hours (or a clock that runs on through a sleep): one check and one
    // refresh at the resume, not one per missed period.
    struct Pause {
        const char* name;
        rt::Clock::duration length;
    };
    int checks = 3;
    int refreshes = 2;
    for (const Pause& pause : {Pause{"one minute", 60s}, Pause{"two hours", 2h}, Pause{"ten hours", 10h}}) {
        SCOPED_TRACE(pause.name);
        loop.clock().advance(pause.length);
        ++checks;
        ++refreshes;
        ASSERT_TRUE(settled(checks, refreshes));
        EXPECT_EQ(loop.checks(), checks);
        EXPECT_EQ(loop.refreshes(), refreshes);
    }

    // Then the usual rhythm on the original 5-second grid: the clock stands on a whole minute.
    loop.clock().advance(4s);
    EXPECT_TRUE(settled(checks, refreshes));
    EXPECT_EQ(loop.checks(), checks);
    loop.clock().advance(1s);
    ASSERT_TRUE(settled(++checks, refreshes));
    loop.clock().advance(5s);
    ASSERT_TRUE(settled(++checks, refreshes));
    EXPECT_EQ(loop.checks(), checks);
    EXPECT_EQ(loop.refreshes(), refreshes);
}

TEST(HealthLoop, WhenBothAreDueEitherBranchMayRunFirstAndBothRun) {
    clash::testing::CoreFixture f(velq::clash::testing::fake_proxy());
    std::set<std::string> orders;
    for (int run = 0; run < 40 && orders.size() < 2; ++run) {
        LoopRun loop(f.app(), f.runtime());
        ASSERT_TRUE(f.eventually([&] { return loop.checks() == 1 && loop.refreshes() == 1; }));
        orders.insert(loop.order());
    }
    EXPECT_EQ(orders, (std::set<std::string>{"cr", "rc"}));
}

// Asleep, no timer runs; after the wake the core is checked and the node list refreshed at once,
// and the status goes out again for the page's streams. A sleep and a wake that come between two
// looks of the loop still count as a wake.
TEST(HealthLoop, SleepStopsTheTimersAndTheWakeChecksAtOnce) {
    clash::testing::CoreFixture f(velq::clash::testing::fake_proxy());
    power_monitor::SleepSignal signal;
    LoopRun loop(f.app(), f.runtime(), false, {}, signal.subscribe());
    auto settled = [&](int checks, int refreshes) {
        return f.eventually(
            [&] { return loop.checks() == checks && loop.refreshes() == refreshes && loop.clock().sleepers() > 0; });
    };
    auto statuses = [&] {
        const auto events = f.events();
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "mihomo-status"; });
    };
    ASSERT_TRUE(settled(1, 1));
    EXPECT_EQ(statuses(), 0);

    struct Case {
        const char* name;
        bool wake_at_once;  // the wake follows the sleep before the loop looks
    };
    int checks = 1;
    int refreshes = 1;
    for (const Case& c : {Case{"a night", false}, Case{"a moment", true}, Case{"another night", false}}) {
        SCOPED_TRACE(c.name);
        loop.clock().advance(2s);  // off the grid: the wake starts a new one
        signal.announce(true);
        if (!c.wake_at_once) {
            ASSERT_TRUE(f.eventually([&] { return loop.clock().sleepers() == 0; }));
            loop.clock().advance(5min);
            EXPECT_EQ(loop.checks(), checks);
            EXPECT_EQ(loop.refreshes(), refreshes);
        }
        const auto before = statuses();
        signal.announce(false);
        ASSERT_TRUE(settled(++checks, ++refreshes));
        ASSERT_TRUE(f.eventually([&] { return statuses() == before + 1; }));
        // Then the usual rhythm, counted from the wake.
        loop.clock().advance(4s);
        EXPECT_TRUE(settled(checks, refreshes));
        loop.clock().advance(1s);
        ASSERT_TRUE(settled(++checks, refreshes));
        EXPECT_EQ(statuses(), before + 1);
    }
}

TEST(HealthCheck, OnlyASecondFailureThatProvesSomethingTakesTheCoreDown) {
    using boost::asio::error::address_in_use;
    using boost::asio::error::connection_refused;
    using Answer = std::optional<CoreProbeError>;  // none: the probe passes
    const CoreProbeError late = CoreProbeError::api("error sending request: operation timed out");
    const CoreProbeError in_use = CoreProbeError::listener_failed(4781, address_in_use);
    const CoreProbeError refused = CoreProbeError::listener_failed(4781, connection_refused);
    struct Case {
        const char* name;
        bool ready;
        std::vector<Answer> answers;  // one per probe, in order
        std::optional<std::string> recorded;
        bool warned = false;
        bool exits_during_first = false;
    };
    const std::vector<Case> cases = {
        {"not ready", false, {}, std::nullopt},
        {"probe passes", true, {std::nullopt}, std::nullopt},
        {"address in use", true, {in_use}, std::nullopt, true},
        {"late answer, then the core answers", true, {late, std::nullopt}, std::nullopt},
        {"refused, then the core answers", true, {refused, std::nullopt}, std::nullopt},
        {"late answer, then inconclusive", true, {late, in_use}, std::nullopt, true},
        {"the core exits during the first probe", true, {late}, std::nullopt, false, true},
        // The second failure is the one recorded.
        {"late, then refused", true, {late, refused}, "mihomo stopped responding: " + refused.display()},
        {"refused, then the port timed out",
         true,
         {refused, CoreProbeError::listener_timed_out(4781)},
         "mihomo stopped responding: connection check for mihomo TCP port 4781 timed out"},
        {"late twice",
         true,
         {late, late},
         "mihomo stopped responding: mihomo API probe failed: error sending request: operation timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clash::testing::CoreFixture f(velq::clash::testing::fake_proxy());
        clash::testing::LogCapture log(clash::kLogTarget);
        f.core().lock()->status.ready = c.ready;
        // Not connected and no auto-connect: a core given up is not restarted.
        f.state().system_proxy_enabled.set(false);
        std::size_t probes = 0;
        clash::HealthProbe probe = [&](std::string secret) -> asio::awaitable<std::expected<void, CoreProbeError>> {
            EXPECT_EQ(secret, "s3cr3t-token");
            if (probes >= c.answers.size()) throw std::logic_error("one probe too many");
            const Answer& answer = c.answers[probes++];
            if (c.exits_during_first) f.core().lock()->status.ready = false;
            if (answer) co_return std::unexpected(*answer);
            co_return std::expected<void, CoreProbeError>{};
        };
        const Checked checked = f.run(clash::check_core_health(lib::core_context(f.app()), probe));
        EXPECT_EQ(probes, c.answers.size());
        EXPECT_EQ(log.text().find("listener connection check was inconclusive") != std::string::npos, c.warned);
        if (!c.recorded) {
            // Kept, and nothing announced.
            EXPECT_TRUE(checked);
            EXPECT_EQ(f.proxy().call_count(), 0);
            EXPECT_EQ(clash::core_status_snapshot(f.core()).error, std::nullopt);
            EXPECT_TRUE(f.events().empty());
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), *c.recorded);
        // Disconnected first, then stopped (idle), then the error recorded on the idle status.
        EXPECT_EQ(f.proxy().call_count(), 1);
        EXPECT_FALSE(f.state().system_proxy_enabled.get());
        const auto status = clash::core_status_snapshot(f.core());
        EXPECT_FALSE(status.ready);
        EXPECT_FALSE(status.starting);
        EXPECT_EQ(status.error, c.recorded);
        EXPECT_GT(status.error_id, 0u);
        const auto events = f.events();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[0].name, "connection-changed");
        EXPECT_EQ(events.back().name, "mihomo-status");
    }
}

// Starts the stand-in core and marks it ready, as a start does; answers its process id.
int start_ready_standin(clash::testing::StandinFixture& f) {
    const auto& standin = f.standin();
    EXPECT_TRUE(f.spawn());
    std::string last_check;
    auto ready = f.run(
        rt::with_timeout(clash::wait_core_ready(f.core(), standin.secret(), last_check, standin.target()), 15s));
    EXPECT_TRUE(ready && *ready) << last_check;
    auto inner = f.core().lock();
    inner->status.ready = true;
    return inner->core_child ? inner->core_child->pid() : 0;
}

// After a pause of the whole program, however long, the core hears one probe: one controller
// request and one connection to each listener.
TEST(HealthLoop, AfterAPauseTheStandInCoreIsProbedOnce) {
    clash::testing::StandinFixture f;
    ASSERT_GT(start_ready_standin(f), 0);
    std::atomic<int> probes{0};
    clash::HealthProbe probe = [&](std::string secret) -> asio::awaitable<std::expected<void, CoreProbeError>> {
        ++probes;
        co_return co_await clash::probe_core(std::move(secret), f.standin().target());
    };
    LoopRun loop(f.app(), f.runtime(), /*real_check=*/true, probe);
    auto settled = [&](int checks) {
        return f.eventually([&] { return loop.checks() >= checks && loop.clock().sleepers() > 0; });
    };
    ASSERT_TRUE(settled(1));
    int expected = 1;
    for (const rt::Clock::duration pause :
         {rt::Clock::duration(60s), rt::Clock::duration(2h), rt::Clock::duration(10h)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(pause).count());
        loop.clock().advance(pause);
        ASSERT_TRUE(settled(++expected));
        EXPECT_EQ(loop.checks(), expected);
        EXPECT_EQ(probes.load(), expected);
    }
    EXPECT_TRUE(clash::core_status_snapshot(f.core()).ready);
    EXPECT_TRUE(f.run(clash::stop_core_and_wait(lib::core_context(f.app()))));
}

// The stand-in core frozen (as by a sleep) while the first probe waits: that probe times out, the
// core is let go on, and the second probe finds it answering.
TEST(HealthCheck, AStandInCoreThatAnswersTheSecondProbeIsKept) {
    clash::testing::StandinFixture f;
    const auto& standin = f.standin();
    const int pid = start_ready_standin(f);
    ASSERT_GT(pid, 0);
    f.state().system_proxy_enabled.set(true);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    std::vector<std::expected<void, CoreProbeError>> seen;
    clash::HealthProbe probe = [&](std::string secret) -> asio::awaitable<std::expected<void, CoreProbeError>> {
        auto probed = co_await clash::probe_core(std::move(secret), standin.target());
        seen.push_back(probed);
        if (seen.size() == 1) ::kill(pid, SIGCONT);
        co_return probed;
    };
    const Checked checked = f.run(clash::check_core_health(lib::core_context(f.app()), probe));
    ::kill(pid, SIGCONT);  // whatever happened above
    EXPECT_TRUE(checked) << checked.error();
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_FALSE(seen[0]);
    EXPECT_EQ(seen[0].error().kind(), CoreProbeError::Kind::Api) << seen[0].error().display();
    EXPECT_TRUE(seen[1]) << seen[1].error().display();
    const auto status = clash::core_status_snapshot(f.core());
    EXPECT_TRUE(status.ready);
    EXPECT_EQ(status.error, std::nullopt);
    EXPECT_TRUE(f.core().lock()->core_child);
    EXPECT_TRUE(f.state().system_proxy_enabled.get());
    EXPECT_EQ(f.proxy().call_count(), 0);
    EXPECT_TRUE(f.run(clash::stop_core_and_wait(lib::core_context(f.app()))));
}

// Without a connection (and without auto-connect) a core that stops answering is not restarted.
TEST(CorePortsHealthLoop, ACoreThatStopsAnsweringIsTakenDownWithinOneTick) {
    commands::testing::ConnectFixture f;
    f.sign_in();
    ASSERT_TRUE(f.invoke("start_clash").ok);
    const int pid = f.state().core_state.lock()->core_child->pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    LoopRun loop(f.app(), f.runtime(), /*real_check=*/true);
    auto taken_down = [&] {
        const auto status = clash::core_status_snapshot(f.state().core_state);
        return status.error.has_value() && !f.core_running();
    };
    ASSERT_TRUE(velq::test::eventually(taken_down, 30s));
    const auto status = clash::core_status_snapshot(f.state().core_state);
    EXPECT_EQ(status.error->rfind("mihomo stopped responding: mihomo API probe failed: ", 0), 0u) << *status.error;
    EXPECT_FALSE(status.ready);
    // The check counts itself once it returns, a moment after the take-down shows.
    ASSERT_TRUE(velq::test::eventually([&] { return loop.checks() >= 1; }));
    EXPECT_EQ(loop.checks(), 1);
    EXPECT_FALSE(f.lan_proxy_is_ours());
    EXPECT_FALSE(f.state().system_proxy_enabled.get());
    EXPECT_EQ(f.toggle_label(), kConnectLabel);
    EXPECT_FALSE(f.tray_blue());
}

TEST(CorePortsHealthLoop, HoldProxyReassertsARemovedProxyOnlyWhenHoldAndEnabledAreOn) {
    commands::testing::ConnectFixture f;
    ASSERT_TRUE(f.invoke("start_clash").ok);
    struct Case {
        bool hold;
        bool enabled;
        bool reasserted;
    };
    for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(::testing::Message() << "hold " << c.hold << ", enabled " << c.enabled);
        // Another program switched the proxy off.
        velq::test::write_file(f.store_file(), R"({"flags": 1, "server": null, "bypass": null})");
        f.state().hold_proxy.set(c.hold);
        f.state().system_proxy_enabled.set(c.enabled);
        f.clear_events();
        {
            LoopRun loop(f.app(), f.runtime(), /*real_check=*/true);
            ASSERT_TRUE(velq::test::eventually([&] { return loop.checks() >= 1; }, 30s));
            // The branch ends when it lets the lock go.
            auto guard = f.runtime().block_on(f.state().core_state.lifecycle_lock.lock());
        }
        EXPECT_EQ(f.lan_proxy_is_ours(), c.reasserted);
        const auto labels = f.event_labels();
        EXPECT_EQ(std::count(labels.begin(), labels.end(), "connection-changed true"), c.reasserted ? 1 : 0);
    }
}

}  // namespace
}  // namespace velq::lib
