// The power monitor: events only on change, the command's answers, and the 5-second loop on a
// manual clock.

#include "power_monitor/power_monitor.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/eventually.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::power_monitor {
namespace {

using namespace std::chrono_literals;
using records::PowerSource;
using records::PowerState;
using records::PowerStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The empty percentage is the case that matters here: with no battery the payload has to carry
// null, as kDesktopJson spells out, rather than leave the field out or send 0.
const PowerStatus kDesktop{PowerState::NoBattery, PowerSource::Ac, false, false, std::nullopt};
const PowerStatus kOnBattery{PowerState::OnBattery, PowerSource::Battery, true, false, 57};
const std::string kDesktopJson =
    R"({"state":"no_battery","powerSource":"ac","hasBattery":false,"isCharging":false,"batteryPercent":null})";
const std::string kOnBatteryJson =
    R"({"state":"on_battery","powerSource":"battery","hasBattery":true,"isCharging":false,"batteryPercent":57})";
// Holds no quote or backslash, so the tests can build the JSON string of an error event just by
// putting quotes around it.
const std::string kFailure = "Unable to read Windows power status: Access is denied. (os error 5)";

// Readings handed out in order (the last one repeats), and the events received, both safe to
// touch from the runtime's threads.
struct Harness {
    std::mutex mu;
    // Must be filled before the reader runs, as front() on an empty deque is undefined.
    std::deque<PowerResult> script;
    std::vector<std::string> events;  // "<name> <payload>"
    // When set, each emission fails with this text, but only after it was recorded, so seen()
    // lists attempts and not just successes.
    std::optional<std::string> emit_error;
    // Atomic because the tests poll it without taking mu while the reader counts on another
    // thread.
    std::atomic<int> reads{0};

    ReadFn reader() {
        // Captures the harness by pointer, so the harness has to outlive every call the monitor
        // makes.
        return [this]() -> PowerResult {
            std::lock_guard lock(mu);
            ++reads;
            PowerResult r = script.front();
            if (script.size() > 1) script.pop_front();
            return r;
        };
    }
    EmitFn emitter() {
        return [this](std::string_view name, std::string payload) -> std::expected<void, std::string> {
            std::lock_guard lock(mu);
            events.push_back(std::string(name) + " " + payload);
            if (emit_error) return std::unexpected(*emit_error);
            return {};
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return events;
    }
};

rt::Runtime::Options small_runtime() { return {.workers = 2, .blocking_threads = 1}; }

TEST(PowerCheck, EmitsOnlyWhenTheResultChanges) {
    rt::Runtime runtime(small_runtime());
    Harness h;
    const PowerResult a = kOnBattery;
    const PowerResult e = std::unexpected(kFailure);
    // The checks emit on the 1st, 3rd and 5th reading. The last one counts as a change although
    // the same status was sent before, because the comparison is with the previous result, here
    // the failure, and not with the last good one.
    h.script = {a, a, e, e, a};
    auto shared = std::make_shared<Shared>(h.emitter(), h.reader());
    test::LogCapture log(kLogTarget);

    for (int i = 0; i < 5; ++i) {
        auto result = runtime.block_on(check_power_status(shared));
        EXPECT_EQ(result, (i == 2 || i == 3) ? e : a) << i;
    }
    EXPECT_THAT(h.seen(),
                ElementsAre("power-status-changed " + kOnBatteryJson, "power-status-error \"" + kFailure + "\"",
                            "power-status-changed " + kOnBatteryJson));
    EXPECT_THAT(log.lines(), ElementsAre("warning Power status unavailable: " + kFailure));
}

TEST(PowerCheck, FailedEmissionIsLoggedAndTheResultStillStored) {
    rt::Runtime runtime(small_runtime());
    Harness h;
    h.script = {PowerResult(kDesktop)};
    h.emit_error = "window closed";
    auto shared = std::make_shared<Shared>(h.emitter(), h.reader());
    test::LogCapture log(kLogTarget);

    runtime.block_on(check_power_status(shared));
    runtime.block_on(check_power_status(shared));
    // One event for two checks: the refused emission is not tried again, since the stored result
    // already equals the second reading.
    EXPECT_THAT(h.seen(), ElementsAre("power-status-changed " + kDesktopJson));
    EXPECT_THAT(log.lines(), ElementsAre("warning Failed to emit power status: window closed"));
}

TEST(PowerCheck, AFailedBlockingTaskIsAnErrorResult) {
    rt::Runtime runtime(small_runtime());
    Harness h;
    // The reader throws instead of returning an error; the exception's text has to come back
    // behind a prefix and go out as an ordinary error event.
    auto shared = std::make_shared<Shared>(h.emitter(), []() -> PowerResult { throw std::runtime_error("pool gone"); });
    auto result = runtime.block_on(check_power_status(shared));
    EXPECT_EQ(result, PowerResult(std::unexpected("Power status query failed: pool gone")));
    EXPECT_THAT(h.seen(), ElementsAre("power-status-error \"Power status query failed: pool gone\""));
}

TEST(PowerCommand, AnswersTheReadingOrTheErrorTextThroughTheSameCheck) {
    rt::Runtime runtime(small_runtime());
    Harness h;
    h.script = {PowerResult(kDesktop), PowerResult(kDesktop), PowerResult(std::unexpected(kFailure))};
    auto shared = std::make_shared<Shared>(h.emitter(), h.reader());

    EXPECT_EQ(runtime.block_on(get_power_status(shared)), kDesktopJson);
    EXPECT_EQ(runtime.block_on(get_power_status(shared)), kDesktopJson);
    // The command hands back the bare error text, whereas the event carries it as a quoted JSON
    // string.
    EXPECT_EQ(runtime.block_on(get_power_status(shared)), std::unexpected(kFailure));
    EXPECT_EQ(h.events.size(), 2u);  // a repeated call emits nothing
}

TEST(PowerLoop, ChecksAtOnceThenEveryFiveSecondsAndSkipsMissedTicks) {
    rt::Runtime runtime(small_runtime());
    rt::ManualClock clock;
    Harness h;
    // The battery reading repeats from the third check on, so later checks raise the read count
    // but add no event.
    h.script = {PowerResult(kDesktop), PowerResult(kDesktop), PowerResult(kOnBattery)};
    auto monitor = start_power_monitor(runtime.executor(), h.emitter(), Options{h.reader(), &clock});

    // A sleeper on the clock shows that the loop is waiting again; advancing earlier would race
    // with it setting up its next wait.
    auto parked = [&] { return clock.sleepers() == 1; };
    // Waits until the check in progress (if any) has released the monitor's lock.
    auto settle = [&] {
        // The pointer is passed as a parameter because the coroutine frame keeps its own copy,
        // while a capture would live in the temporary lambda.
        runtime.block_on([](std::shared_ptr<Shared> s) -> boost::asio::awaitable<void> {
            auto guard = co_await s->mutex.lock();
        }(monitor.shared));
    };

    ASSERT_TRUE(test::eventually([&] { return h.reads == 1 && parked(); }));
    EXPECT_THAT(h.seen(), ElementsAre("power-status-changed " + kDesktopJson));

    clock.advance(4s);
    settle();
    EXPECT_EQ(h.reads, 1);
    clock.advance(1s);
    ASSERT_TRUE(test::eventually([&] { return h.reads == 2 && parked(); }));
    // The count rises inside the reader, before the check can emit, so the lock is taken once
    // before the events are counted.
    settle();
    EXPECT_EQ(h.seen().size(), 1u);  // same reading: nothing sent

    clock.advance(5s);  // t = 10 s
    ASSERT_TRUE(test::eventually([&] { return h.reads == 3 && parked(); }));
    settle();
    EXPECT_THAT(h.seen(),
                ElementsAre("power-status-changed " + kDesktopJson, "power-status-changed " + kOnBatteryJson));

    // A stall to t = 27 s: one late check, then back on the grid at 30 s, no catching up.
    clock.advance(17s);
    // Accepts more than four reads so that a burst of catch-up checks ends the wait and fails on
    // the exact count below, instead of timing out.
    ASSERT_TRUE(test::eventually([&] { return h.reads >= 4 && parked(); }));
    EXPECT_EQ(h.reads, 4);
    // Now t = 29 s, one second short of the grid. The read at 30 s tells the grid apart from a
    // wait of five seconds after the late check, which would end at 32 s.
    clock.advance(2s);
    settle();
    EXPECT_EQ(h.reads, 4);
    clock.advance(1s);
    ASSERT_TRUE(test::eventually([&] { return h.reads == 5 && parked(); }));

    monitor.task.abort();
    ASSERT_TRUE(test::eventually([&] { return monitor.task.is_finished(); }));
    monitor.task.abort();  // harmless once ended
    // Reaches t = 35 s, where the next check would have been due.
    clock.advance(5s);
    settle();
    EXPECT_EQ(h.reads, 5);
    EXPECT_EQ(h.seen().size(), 2u);
}

}  // namespace
}  // namespace velq::power_monitor
