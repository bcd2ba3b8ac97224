// The hourly scheduler on a manual clock: when it runs the update, what it logs, when it ends.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/core_fixture.hpp"
#include "auth/state/auth_state.hpp"
#include "framework/runtime/clock.hpp"
#include "subscription_scheduler/scheduler.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::subscription_scheduler {
namespace {

using namespace std::chrono_literals;
using clash::testing::CoreFixture;
using clash::testing::LogCapture;

// Records the clock's reading at each update and answers what it is told.
struct Updates {
    std::mutex mutex;
    std::vector<rt::Clock::duration> at;  // since the start instant
    std::expected<bool, std::string> answer = true;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return at.size();
    }
};

class SchedulerFixture : public CoreFixture {
public:
    SchedulerFixture() : CoreFixture(velq::clash::testing::fake_proxy()), start_(clock_.now()) {}
    ~SchedulerFixture() {
        if (!task_) return;
        task_->abort();
        eventually([this] { return finished(); });
    }

    void start(bool real_update = false) {
        // The program's own update works on the registered account; the fake needs none.
        SchedulerOptions options(real_update ? lib::service_account(app().states().fetch_shared<auth::AuthState>())
                                             : nullptr);
        options.clock = &clock_;
        if (!real_update) {
            options.update = [this](clash::CoreContext) -> boost::asio::awaitable<std::expected<bool, std::string>> {
                std::lock_guard lock(updates_.mutex);
                updates_.at.push_back(clock_.now() - start_);
                co_return updates_.answer;
            };
        }
        task_ = runtime().spawn(run_subscription_scheduler(lib::core_context(app()), start_, std::move(options)));
        ASSERT_TRUE(eventually([this] { return clock_.sleepers() == 1; }));
    }
    // Moves the clock to start + `t` and lets the scheduler settle into its next wait.
    void advance_to(rt::Clock::duration t, std::size_t expected_updates) {
        clock_.advance(start_ + t - clock_.now());
        ASSERT_TRUE(eventually([&] { return updates_.count() == expected_updates && clock_.sleepers() == 1; }));
    }
    bool finished() { return task_ && task_->is_finished(); }

    rt::ManualClock clock_;
    rt::Clock::time_point start_;
    Updates updates_;
    std::optional<rt::Task<void>> task_;
};

TEST(SubscriptionScheduler, FirstRunAnHourAfterStartThenHourlyAndMissedTicksAreSkipped) {
    SchedulerFixture f;
    f.start();
    f.advance_to(3599s, 0);
    f.advance_to(3600s, 1);
    f.advance_to(7199s, 1);
    f.advance_to(7200s, 2);
    // Not waited on from 7200 s to 11000 s (the same as a stall from T+3500): one run, no burst.
    f.advance_to(11000s, 3);
    f.advance_to(14399s, 3);
    f.advance_to(14400s, 4);
    std::lock_guard lock(f.updates_.mutex);
    EXPECT_EQ((std::vector<rt::Clock::duration>{3600s, 7200s, 11000s, 14400s}), f.updates_.at);
}

TEST(SubscriptionScheduler, AStallBeforeTheFirstTickGivesOneRunAndKeepsTheGrid) {
    SchedulerFixture f;
    f.start();
    f.advance_to(3500s, 0);
    f.advance_to(11000s, 1);
    f.advance_to(14399s, 1);
    f.advance_to(14400s, 2);
}

TEST(SubscriptionScheduler, LogsTheOutcomeAndKeepsGoingAfterAFailure) {
    SchedulerFixture f;
    LogCapture log(kLogTarget);
    f.start();
    f.updates_.answer = std::unexpected(std::string("HTTP 503"));
    f.advance_to(3600s, 1);
    f.updates_.answer = false;
    f.advance_to(7200s, 2);
    f.updates_.answer = true;
    f.advance_to(10800s, 3);
    EXPECT_EQ(
        "warning scheduled subscription update failed: HTTP 503\n"
        "info scheduled subscription update completed\n",
        log.text());
}

TEST(SubscriptionScheduler, EndsAtTheFirstTickAfterShutdownBegan) {
    SchedulerFixture f;
    f.start();
    f.state().core_state.shutting_down.store(true);
    f.clock_.advance(3600s);
    ASSERT_TRUE(f.eventually([&] { return f.finished(); }));
    EXPECT_EQ(0u, f.updates_.count());
}

// The program's own update while nobody is signed in: nothing logged, nothing written.
TEST(SubscriptionScheduler, ASignedOutRunIsSilent) {
    SchedulerFixture f;
    LogCapture log(kLogTarget);
    f.app().register_state<auth::AuthState>(std::make_shared<auth::AuthState>());
    f.start(true);
    f.clock_.advance(3600s);
    // The run is over once the scheduler waits for its next tick.
    ASSERT_TRUE(f.eventually([&] { return f.clock_.sleepers() == 1 && f.clock_.now() - f.start_ == 3600s; }));
    ASSERT_TRUE(f.eventually([&] { return f.core().lifecycle_lock.try_lock().has_value(); }));
    EXPECT_EQ("", log.text());
    EXPECT_FALSE(std::filesystem::exists(f.state().config_path));
}

}  // namespace
}  // namespace velq::subscription_scheduler
