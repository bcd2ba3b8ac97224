/*
 * Exercises the primitives that coroutines share: a lock, a cell filled once, a watched value,
 * periodic ticks, select and timeouts. Most tests put tasks on a single-threaded io_context that
 * runs only inside drain, so the state between two drains stands still and can be asserted
 * exactly. Time comes from a ManualClock moved by hand, and an advance shows its effect once a
 * drain has followed it. Two tests use a Runtime with four workers instead and check only results
 * that hold for every interleaving. Tasks hold references to the test's locals, so those that loop
 * forever are aborted and drained before the locals go away.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/runtime/async_mutex.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/interval.hpp"
#include "framework/runtime/once_cell.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/runtime/select.hpp"
#include "framework/runtime/timeout.hpp"
#include "framework/runtime/watch.hpp"
#include "runtime_test_support.hpp"

namespace velq::rt {
namespace {

using namespace std::chrono_literals;
using testing::co_fn;
using testing::result;
using testing::drain;
using testing::spawn_fn;
using testing::yield_now;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Passes when the task ended by cancellation. The task must have finished first: result throws for
// a pending task instead of waiting for it, so drain the context before calling this.
template <class T>
void expect_cancelled(const Task<T>& t) {
    try {
        result(t);
        ADD_FAILURE() << "task was not cancelled";
    } catch (const std::exception& e) {
        EXPECT_TRUE(is_cancellation(e)) << e.what();
    }
}

// ---------------------------------------------------------------------------------------
// AsyncMutex

// Takes the lock, notes entry, yields while holding it, notes exit.
asio::awaitable<void> critical_section(AsyncMutex& m, std::vector<std::string>& log, int id) {
    // The guard lives in the coroutine frame, so the lock stays held across the yield and is
    // released when the coroutine ends, after the exit is logged.
    auto guard = co_await m.lock();
    log.push_back("in " + std::to_string(id));
    // Gives every other ready task a turn while the lock is held. If exclusion failed, another
    // "in" would land between this task's two entries.
    co_await yield_now();
    log.push_back("out " + std::to_string(id));
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndLateComersCannotOvertake) {
    asio::io_context ctx;
    AsyncMutex m;
    std::vector<std::string> log;

    // The test holds the lock itself, so each task spawned below has to queue.
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(m.try_lock());
    std::vector<Task<void>> tasks;
    // The ids are out of numeric order, so a queue that sorted or reversed its waiters would not
    // produce the expected log.
    for (int id : {3, 1, 4, 0, 2}) tasks.push_back(spawn(ctx.get_executor(), critical_section(m, log, id)));
    drain(ctx);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(m.waiting(), 5u);

    held->unlock();
    // Handed to the first waiter: not free for a newcomer, who must queue behind the rest.
    EXPECT_TRUE(m.is_locked());
    // Five waiters less the one that was handed the lock. No drain has run since the unlock, so
    // that task owns the lock without having resumed yet.
    EXPECT_EQ(m.waiting(), 4u);
    EXPECT_FALSE(m.try_lock());
    tasks.push_back(spawn(ctx.get_executor(), critical_section(m, log, 9)));
    drain(ctx);

    EXPECT_THAT(log, ElementsAre("in 3", "out 3", "in 1", "out 1", "in 4", "out 4", "in 0", "out 0", "in 2", "out 2",
                                 "in 9", "out 9"));
    EXPECT_FALSE(m.is_locked());
    for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
}

// Takes the lock, then waits (cancellably) for a change that never comes.
asio::awaitable<void> stuck_section(AsyncMutex& m, std::vector<std::string>& log, WatchReceiver<int> rx) {
    // Nothing here releases the lock explicitly: when the abort unwinds the coroutine, destroying
    // the guard has to do it, or the next waiter would hang.
    auto guard = co_await m.lock();
    log.push_back("in 1");
    co_await rx.changed();
    log.push_back("out 1");
}

TEST(AsyncMutex, AbortedWaiterDoesNotBlockTheOthers) {
    // The abort lands either while the task still waits, or right after the lock was handed
    // to it (before it resumed); in both cases the next waiter gets the lock.
    for (bool abort_after_hand_over : {false, true}) {
        SCOPED_TRACE(abort_after_hand_over);
        asio::io_context ctx;
        AsyncMutex m;
        std::vector<std::string> log;
        // The sender has to stay alive for the whole pass. Were it dropped, changed() would return
        // as closed and the victim would log "out 1" instead of being cancelled.
        auto [tx, rx] = watch_channel(0);
        auto held = m.try_lock();
        auto victim = spawn(ctx.get_executor(), stuck_section(m, log, rx));
        auto next = spawn(ctx.get_executor(), critical_section(m, log, 2));
        drain(ctx);

        if (abort_after_hand_over) {
            // No drain between these two calls: the victim already owns the lock but has not
            // resumed when the abort arrives.
            held->unlock();
            victim.abort();
        } else {
            EXPECT_EQ(m.waiting(), 2u);
            victim.abort();
            // The abort is only a request until the context runs; this drain lets the victim
            // unwind and leave the queue while the test still holds the lock.
            drain(ctx);
            expect_cancelled(victim);
            EXPECT_EQ(m.waiting(), 1u) << "the aborted waiter left the queue";
            held->unlock();
        }
        drain(ctx);

        expect_cancelled(victim);
        EXPECT_TRUE(next.is_finished());
        EXPECT_EQ(m.waiting(), 0u);
        if (abort_after_hand_over) {
            // The victim still enters, since lock() completes despite the pending abort, and the
            // cancellation then surfaces at changed(). So "in 1" appears without "out 1".
            EXPECT_THAT(log, ElementsAre("in 1", "in 2", "out 2"));
        } else {
            EXPECT_THAT(log, ElementsAre("in 2", "out 2"));
        }
        EXPECT_FALSE(m.is_locked());
    }
}

TEST(AsyncMutex, ExcludesAcrossRuntimeThreads) {
    Runtime rt(Runtime::Options{.workers = 4});
    AsyncMutex m;
    int counter = 0;  // deliberately unsynchronised: only the async mutex protects it
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(rt.spawn(co_fn([&]() -> asio::awaitable<void> {
            for (int k = 0; k < 500; ++k) {
                auto g = co_await m.lock();
                // The increment is split around a yield so that overlapping tasks would lose
                // updates: two that both read 7 would both write 8. Only full exclusion brings the
                // total to 4000.
                int v = counter;
                co_await yield_now();
                counter = v + 1;
            }
        })));
    }
    // Every task is joined before counter is read, so no worker can still be writing it.
    for (auto& t : tasks) t.join_blocking();
    EXPECT_EQ(counter, 8 * 500);
}

// ---------------------------------------------------------------------------------------
// OnceCell

TEST(OnceCell, FillerThatFailsOrIsAbortedLeavesTheCellEmptyForTheNextCaller) {
    // To the waiters both failures must look alike: the cell stays empty, and the next in line
    // runs its own initialiser.
    for (bool abort_filler : {true, false}) {
        SCOPED_TRACE(abort_filler ? "aborted filler" : "throwing filler");
        asio::io_context ctx;
        ManualClock clock;
        OnceCell<int> cell;
        std::vector<std::string> inits;

        // This caller starts first and parks inside its initialiser, so the two callers spawned
        // after it find an initialisation in progress and wait.
        auto first = spawn_fn(ctx, [&]() -> asio::awaitable<int> {
            co_return co_await cell.get_or_init([&]() -> asio::awaitable<int> {
                inits.push_back("first");
                co_await clock.sleep_for(10s);
                // Reached only once the clock gets to 10 s. In the aborted pass the cancellation
                // comes out of sleep_for and this line never runs.
                throw std::runtime_error("init failed");
            });
        });
        auto waiter = [&](std::string name, int value) {
            // name and value are captured by copy here and again in init, because the parameters
            // of waiter are gone by the time the coroutine runs.
            return spawn_fn(ctx, [&, name, value]() -> asio::awaitable<int> {
                auto init = [&, name, value]() -> asio::awaitable<int> {
                    inits.push_back(name);
                    co_return value;
                };
                co_return co_await cell.get_or_init(std::move(init));
            });
        };
        auto second = waiter("second", 2);
        auto third = waiter("third", 3);
        drain(ctx);
        EXPECT_THAT(inits, ElementsAre("first"));
        EXPECT_FALSE(cell.get());

        if (abort_filler) {
            first.abort();
        } else {
            clock.advance(10s);
        }
        drain(ctx);

        // The failure goes to the caller whose initialiser it was. The waiters do not inherit it,
        // as their results below show.
        if (abort_filler) {
            expect_cancelled(first);
        } else {
            EXPECT_THROW(result(first), std::runtime_error);
        }
        // The next waiter in line filled it; everyone else got its value.
        EXPECT_THAT(inits, ElementsAre("first", "second"));
        EXPECT_EQ(result(second), 2);
        // The third caller offered 3 but gets 2, because the second had filled the cell before its
        // turn came.
        EXPECT_EQ(result(third), 2);
        EXPECT_EQ(cell.get(), 2);

        auto later = waiter("later", 4);
        drain(ctx);
        EXPECT_EQ(result(later), 2);
        EXPECT_THAT(inits, ElementsAre("first", "second"));
    }
}

TEST(OnceCell, ConcurrentCallersRunOneInitialiser) {
    Runtime rt(Runtime::Options{.workers = 4});
    OnceCell<std::string> cell;
    std::atomic<int> inits{0};
    std::vector<Task<std::string>> tasks;
    for (int i = 0; i < 32; ++i) {
        tasks.push_back(rt.spawn(co_fn([&, i]() -> asio::awaitable<std::string> {
            co_return co_await cell.get_or_init([&, i]() -> asio::awaitable<std::string> {
                ++inits;
                // Keeps the initialiser unfinished for a while, so other callers can arrive while
                // it runs and not only after the cell is full.
                co_await yield_now();
                co_return "value " + std::to_string(i);
            });
        })));
    }
    // Which of the 32 callers wins is not fixed, so the first joined value serves as the reference
    // for the rest.
    std::optional<std::string> seen;
    for (auto& t : tasks) {
        auto v = t.join_blocking();
        if (!seen) seen = v;
        EXPECT_EQ(v, *seen);
    }
    EXPECT_EQ(inits.load(), 1);
    EXPECT_EQ(cell.get(), seen);
}

// ---------------------------------------------------------------------------------------
// Watch

TEST(Watch, WaiterSeesValueSetBeforeOrAfterItStartsWaiting) {
    for (bool set_before : {true, false}) {
        SCOPED_TRACE(set_before ? "set before" : "set after");
        asio::io_context ctx;
        auto [tx, rx] = watch_channel(false);
        // Covers a wait that starts when the condition already holds: wait_for has to test the
        // current value first, or it would sleep until another change.
        if (set_before) tx.send(true);
        // The receiver is copied into the closure, and mutable is needed because a captured copy
        // would otherwise be const inside the coroutine.
        auto waiter = spawn_fn(ctx, [rx = rx]() mutable -> asio::awaitable<std::expected<bool, WatchClosed>> {
            co_return co_await rx.wait_for([](bool v) { return v; });
        });
        drain(ctx);
        EXPECT_EQ(waiter.is_finished(), set_before);
        tx.send(false);  // not what it waits for
        drain(ctx);
        EXPECT_EQ(waiter.is_finished(), set_before);
        tx.send(true);
        drain(ctx);
        auto r = result(waiter);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(*r);
    }
}

TEST(Watch, DroppedSenderEndsWaitsWithClosed) {
    asio::io_context ctx;
    // Held in an optional so that reset() can destroy the only sender at a chosen moment. The
    // inner scope below gets rid of the names bound to the channel, leaving just tx and rx.
    std::optional<WatchSender<int>> tx;
    WatchReceiver<int> rx;
    {
        auto [s, r] = watch_channel(0);
        tx.emplace(std::move(s));
        rx = r;
    }
    auto other = tx->subscribe();
    auto waiting = spawn_fn(ctx, [rx]() mutable -> asio::awaitable<bool> {
        auto r = co_await rx.wait_for([](int v) { return v == 7; });
        co_return r.has_value();
    });
    // The value present at subscription does not count as a change, so this task waits until the
    // sender goes and then gets the closed result.
    auto changed = spawn_fn(ctx, [other]() mutable -> asio::awaitable<bool> {
        co_return (co_await other.changed()).has_value();
    });
    drain(ctx);
    EXPECT_FALSE(waiting.is_finished());
    tx.reset();
    drain(ctx);
    EXPECT_FALSE(result(waiting));
    EXPECT_FALSE(result(changed));
    // Closing the channel does not take the last value away; it can still be read.
    EXPECT_EQ(rx.borrow(), 0);
}

TEST(Watch, ValueSentBeforeTheSenderWentIsStillSeen) {
    asio::io_context ctx;
    auto [tx, rx] = watch_channel(false);
    // Copied before the send, so the new value is unseen for both receivers.
    auto second = rx;
    tx.send(true);
    { auto gone = std::move(tx); }
    auto r = spawn_fn(ctx, [rx = rx]() mutable -> asio::awaitable<std::expected<bool, WatchClosed>> {
        co_return co_await rx.wait_for([](bool v) { return v; });
    });
    auto c = spawn_fn(ctx, [second]() mutable -> asio::awaitable<int> {
        // Counts the steps that went as expected, so 2 means the value was reported before the
        // closing. Had closed come first, the first step would not count.
        int ok = 0;
        if (co_await second.changed()) ++ok;   // the unseen value
        if (!co_await second.changed()) ++ok;  // then closed
        co_return ok;
    });
    drain(ctx);
    EXPECT_EQ(result(r), true);
    EXPECT_EQ(result(c), 2);
}

// ---------------------------------------------------------------------------------------
// Interval

struct TickCase {
    MissedTick policy;
    std::vector<std::pair<int, int>> ticks;  // (seconds when it fired, seconds it was scheduled for)
};

// At 23 s the ticks for 10, 15 and 20 s are overdue. Burst fires all three at once, each with its
// own scheduled time. Skip fires one, for 10 s, and drops 15 and 20. Both then return to the
// original grid at 25 s instead of counting five seconds from the late tick.
TEST(Interval, CatchesUpAfterAStallByPolicy) {
    // Period 5 s; after the tick at 5 s the owner is busy for 18 s (until 23 s).
    const TickCase cases[] = {
        {MissedTick::Burst, {{0, 0}, {5, 5}, {23, 10}, {23, 15}, {23, 20}, {25, 25}, {30, 30}, {35, 35}}},
        {MissedTick::Skip, {{0, 0}, {5, 5}, {23, 10}, {25, 25}, {30, 30}, {35, 35}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.policy == MissedTick::Burst ? "burst" : "skip");
        asio::io_context ctx;
        ManualClock clock;
        const auto t0 = clock.now();
        std::vector<std::pair<int, int>> ticks;
        auto secs = [&](Clock::time_point t) {
            return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(t - t0).count());
        };
        auto task = spawn_fn(ctx, [&]() -> asio::awaitable<void> {
            Interval iv(clock, 5s, tc.policy);
            for (;;) {
                // tick() answers the time the tick was scheduled for, not the time it fired, so
                // each pair below shows how late it was. The first tick is due at once, hence {0,
                // 0}.
                auto scheduled = co_await iv.tick();
                ticks.emplace_back(secs(clock.now()), secs(scheduled));
                // The size is 2 just once, right after the tick at 5 s, so there is a single
                // stall, from 5 s to 23 s.
                if (ticks.size() == 2) co_await clock.sleep_for(18s);
            }
        });
        // Moves one second at a time and drains after each step, so a tick is recorded at the
        // second it fell due. A single jump to 37 s would make the later ticks all appear to fire
        // there. The step at 0 drains without advancing to catch the immediate tick.
        for (int s = 0; s <= 37; ++s) {
            if (s) clock.advance(1s);
            drain(ctx);
        }
        EXPECT_THAT(ticks, ElementsAreArray(tc.ticks));
        task.abort();
        drain(ctx);
        expect_cancelled(task);
    }
}

TEST(Interval, RejectsNonPositivePeriod) {
    ManualClock clock;
    // The constructor itself throws, so an interval with a zero period never gets as far as
    // tick().
    EXPECT_THROW(Interval(clock, 0s), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------
// select and with_timeout on the manual clock

TEST(Select, BothIntervalsDueAreTakenInRandomOrderWithoutLosingATick) {
    asio::io_context ctx;
    ManualClock clock;
    int first_a = 0, first_b = 0, rounds = 0;
    auto task = spawn_fn(ctx, [&]() -> asio::awaitable<void> {
        // Same period and same start, so both fall due at the same instant and every round offers
        // select two ready sources.
        Interval a(clock, 5s), b(clock, 5s);
        for (;;) {
            auto first = co_await select(a, b);
            auto second = co_await select(a, b);
            // The loser of the first call was left untouched and wins the second at once.
            EXPECT_NE(first.index(), second.index());
            // The visitor turns either alternative into its time point. Equal times mean both
            // ticks belong to the same instant, so neither interval skipped or repeated one.
            EXPECT_EQ(std::visit([](auto t) { return t; }, first), std::visit([](auto t) { return t; }, second));
            (first.index() == 0 ? first_a : first_b)++;
            ++rounds;
        }
    });
    for (int i = 0; i < 64; ++i) {
        drain(ctx);
        // The first round needs no advance because an interval's first tick is immediate;
        // therefore i + 1 rounds are complete before the clock moves for the next.
        EXPECT_EQ(rounds, i + 1);
        clock.advance(5s);
    }
    // A fixed preference would leave one counter at zero. With a fair choice, 64 rounds all going
    // one way has a chance of 2 in 2^64, so this does not fail by luck.
    EXPECT_GT(first_a, 0);
    EXPECT_GT(first_b, 0);
    task.abort();
    drain(ctx);
}

TEST(Select, AwaitablesBothReadyPickEitherSide) {
    asio::io_context ctx;
    int wins[2] = {0, 0};
    auto task = spawn_fn(ctx, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 64; ++i) {
            auto r = co_await select(co_fn([]() -> asio::awaitable<int> { co_return 1; }),
                                     co_fn([]() -> asio::awaitable<std::string> { co_return "b"; }));
            wins[r.index()]++;
        }
    });
    drain(ctx);
    // Rethrows whatever ended the task early, and fails if one drain was not enough to finish all
    // 64 rounds.
    result(task);
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
    EXPECT_EQ(wins[0] + wins[1], 64);
}

TEST(Select, FirstToCompleteWinsAndTheOtherIsCancelled) {
    asio::io_context ctx;
    ManualClock clock;
    auto [tx, rx] = watch_channel(0);
    bool loser_cancelled = false;
    auto task = spawn_fn(ctx, [&, rx = rx]() mutable -> asio::awaitable<std::size_t> {
        // The sleep is alternative 0 and the watch alternative 1. The sender stays alive and
        // silent, so the second branch can end only by being cancelled.
        auto r = co_await select(clock.sleep_for(3s), co_fn([&]() -> asio::awaitable<void> {
                                     try {
                                         co_await rx.changed();
                                     } catch (const std::exception& e) {
                                         loser_cancelled = is_cancellation(e);
                                         // The handler only records how the branch ended. The
                                         // cancellation must travel on, or the branch would look
                                         // like one that completed normally.
                                         throw;
                                     }
                                 }));
        co_return r.index();
    });
    drain(ctx);
    clock.advance(2s);
    drain(ctx);
    EXPECT_FALSE(task.is_finished());
    clock.advance(1s);
    drain(ctx);
    EXPECT_EQ(result(task), 0u);
    EXPECT_TRUE(loser_cancelled);
}

TEST(WithTimeout, ValueErrorOrTimeout) {
    struct Case {
        const char* name;
        int inner_secs;  // when the inner operation finishes
        bool inner_throws;
        // The earlier of the inner operation's end and the 5 s limit: 2, 5 and 1 for the three
        // cases.
        int expect_done_at;
        const char* expect;  // "value", "timeout", "error"
    };
    const Case cases[] = {
        {"finishes in time", 2, false, 2, "value"},
        {"too slow", 10, false, 5, "timeout"},
        {"fails in time", 1, true, 1, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        ManualClock clock;
        bool inner_cancelled = false;
        std::string outcome;
        int done_at = -1;
        auto task = spawn_fn(ctx, [&]() -> asio::awaitable<void> {
            auto inner = co_fn([&]() -> asio::awaitable<int> {
                try {
                    co_await clock.sleep_for(std::chrono::seconds(c.inner_secs));
                } catch (const std::exception& e) {
                    inner_cancelled = is_cancellation(e);
                    throw;
                }
                if (c.inner_throws) throw std::runtime_error("inner failed");
                co_return 42;
            });
            try {
                // Three ways out: a filled result when the inner operation finishes, an empty one
                // on timeout, and the inner exception rethrown as it was.
                auto r = co_await with_timeout(std::move(inner), 5s, clock);
                outcome = r ? (*r == 42 ? "value" : "wrong value") : "timeout";
            } catch (const std::runtime_error&) {
                outcome = "error";
            }
        });
        // Stops at the second in which the task finishes, so done_at is exact. The bound of 12
        // lies beyond the slowest inner operation at 10 s, so a timeout that never fired would
        // show up as a wrong time and not as an endless loop.
        for (int s = 0; s <= 12 && !task.is_finished(); ++s) {
            if (s) clock.advance(1s);
            drain(ctx);
            if (task.is_finished()) done_at = s;
        }
        EXPECT_EQ(outcome, c.expect);
        EXPECT_EQ(done_at, c.expect_done_at);
        // Only the timeout case cuts the inner operation short; in the other two its sleep ends
        // normally and the flag stays false.
        EXPECT_EQ(inner_cancelled, std::string(c.expect) == "timeout");
    }
}

}  // namespace
}  // namespace velq::rt
