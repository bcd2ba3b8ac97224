// The core health loop: its ticks on the manual clock, the check of one core with played
// probe failures, and (CorePorts*) a stand-in core that stops answering and the re-assert of
// the system proxy.

#include "lib/health_loop.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <chrono>
#include <thread>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/core_fixture.hpp"
#include "../commands/connect_support.hpp"
#include "clash/health.hpp"
#include "framework/runtime/clock.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clash::CoreProbeError;
using Checked = std::expected<void, std::string>;

// The loop on a manual clock, counting its checks and node refreshes; aborted at the end.
class LoopRun {
public:
    LoopRun(shell::Application app, rt::Runtime& runtime, bool real_check = false) : runtime_(runtime) {
        HealthLoopOptions options;
        options.clock = &clock_;
        options.check = [this, real_check](shell::Application app) -> asio::awaitable<Checked> {
            Checked result;
            if (real_check) result = co_await clash::check_core_health(lib::core_context(app));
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

TEST(HealthLoop, BothIntervalsTickAtOnceAndAStallIsCaughtUpInABurst) {
    clash::testing::CoreFixture f(velq::clash::testing::fake_proxy());
    LoopRun loop(f.app(), f.runtime());
    ASSERT_TRUE(f.eventually([&] { return loop.checks() == 1 && loop.refreshes() == 1; }));

    // A holder of the lifecycle lock stalls the check for 12 seconds.
    auto guard = f.runtime().block_on(f.core().lifecycle_lock.lock());
    loop.clock().advance(5s);
    loop.clock().advance(7s);
    // The tick due at 5 s has reached the lock and waits there.
    ASSERT_TRUE(f.eventually([&] { return f.core().lifecycle_lock.waiting() == 1; }));
    EXPECT_EQ(loop.checks(), 1);
    guard.unlock();
    // The ticks due at 5 s and 10 s complete back to back, without the clock moving; then the
    // loop sleeps on the clock again, for the tick due at 15 s.
    ASSERT_TRUE(f.eventually([&] { return loop.checks() >= 3 && loop.clock().sleepers() > 0; }));
    EXPECT_EQ(loop.checks(), 3);
    EXPECT_EQ(loop.refreshes(), 1);

    // At 60 s: the checks of 15 s to 60 s and the second node refresh.
    loop.clock().advance(48s);
    ASSERT_TRUE(f.eventually([&] { return loop.checks() == 13 && loop.refreshes() == 2; }));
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

TEST(HealthCheck, OnlyAProbeFailureThatProvesSomethingTakesTheCoreDown) {
    using boost::asio::error::address_in_use;
    using boost::asio::error::connection_refused;
    struct Case {
        const char* name;
        bool ready;
        std::optional<CoreProbeError> failure;
        std::optional<std::string> recorded;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"not ready", false, CoreProbeError::api("never asked"), std::nullopt, false},
        {"probe passes", true, std::nullopt, std::nullopt, false},
        {"address in use", true, CoreProbeError::listener_failed(4781, address_in_use), std::nullopt, true},
        {"connection refused", true, CoreProbeError::listener_failed(4781, connection_refused),
         "mihomo stopped responding: " + CoreProbeError::listener_failed(4781, connection_refused).display(), false},
        {"port timed out", true, CoreProbeError::listener_timed_out(4781),
         "mihomo stopped responding: connection check for mihomo TCP port 4781 timed out", false},
        {"api", true, CoreProbeError::api("GET /proxies: timeout"),
         "mihomo stopped responding: mihomo API probe failed: GET /proxies: timeout", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clash::testing::CoreFixture f(velq::clash::testing::fake_proxy());
        clash::testing::LogCapture log(clash::kLogTarget);
        f.core().lock()->status.ready = c.ready;
        f.state().system_proxy_enabled.set(true);
        int probes = 0;
        clash::HealthProbe probe = [&](std::string secret) -> asio::awaitable<std::expected<void, CoreProbeError>> {
            ++probes;
            EXPECT_EQ(secret, "s3cr3t-token");
            if (c.failure) co_return std::unexpected(*c.failure);
            co_return std::expected<void, CoreProbeError>{};
        };
        const Checked checked = f.run(clash::check_core_health(lib::core_context(f.app()), probe));
        EXPECT_EQ(probes, c.ready ? 1 : 0);
        EXPECT_EQ(log.text().find("listener connection check was inconclusive") != std::string::npos, c.warned);
        if (!c.recorded) {
            EXPECT_TRUE(checked);
            EXPECT_EQ(f.proxy().call_count(), 0);
            EXPECT_TRUE(f.state().system_proxy_enabled.get());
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

TEST(CorePortsHealthLoop, ACoreThatStopsAnsweringIsTakenDownWithinOneTick) {
    commands::testing::ConnectFixture f;
    f.sign_in();
    ASSERT_TRUE(f.invoke("set_system_proxy", R"({"enabled": true})").ok);
    ASSERT_TRUE(f.lan_proxy_is_ours());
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
