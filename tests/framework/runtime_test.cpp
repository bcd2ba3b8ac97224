/*
 * Runs the runtime on real worker threads: starting, joining and aborting tasks, sending jobs to
 * the blocking pool, and opening TCP connections over loopback. Every test builds its own Runtime.
 * Because work proceeds on other threads, the tests force the order they need with promises, joins
 * and polling loops. Hour-long sleeps mark waits that can end in time only by cancellation.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "framework/runtime/clock.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/runtime/tcp_connect.hpp"
#include "framework/runtime/timeout.hpp"
#include "framework/runtime/watch.hpp"
#include "runtime_test_support.hpp"
#include "support/test_http_server.hpp"

namespace velq::rt {
namespace {

using namespace std::chrono_literals;
using testing::co_fn;

Runtime::Options small() { return Runtime::Options{.workers = 2, .blocking_threads = 2}; }

// Takes the join as a callable because the cancellation is thrown by the join itself, which
// therefore has to run inside this try block.
void expect_cancelled(const std::function<void()>& join) {
    try {
        join();
        ADD_FAILURE() << "not cancelled";
    } catch (const std::exception& e) {
        EXPECT_TRUE(is_cancellation(e)) << e.what();
    }
}

// ---------------------------------------------------------------------------------------
// Runtime and tasks

TEST(Runtime, BlockOnAnswersTheValueOrRethrows) {
    Runtime rt(small());
    EXPECT_EQ(rt.block_on(co_fn([]() -> asio::awaitable<int> { co_return 42; })), 42);
    EXPECT_THROW(rt.block_on(co_fn([]() -> asio::awaitable<void> {
        // The unreachable co_return after this throw makes the lambda a coroutine, so the
        // exception is raised while the task runs and has to travel back through block_on.
        throw std::out_of_range("x");
        co_return;
    })),
                 std::out_of_range);
    // Tasks run on the runtime's workers.
    EXPECT_TRUE(rt.block_on(co_fn([&]() -> asio::awaitable<bool> { co_return Runtime::current() == &rt; })));
    // The calling thread is not a worker, so it has no current runtime even while rt exists.
    EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, DestroyedWithSuspendedTasksUnwindsThem) {
    // Declared outside the inner scope because the runtime's destructor is what triggers the
    // counting, and the counter has to outlive it.
    std::atomic<int> unwound{0};
    {
        Runtime rt(small());
        for (int i = 0; i < 3; ++i) {
            rt.spawn(co_fn([&]() -> asio::awaitable<void> {
                struct Count {
                    std::atomic<int>& n;
                    ~Count() { ++n; }
                } count{unwound};
                co_await sleep_for(1h);
            }));
        }
        // A task that has not started has no Count to destroy, so this gives the workers time to
        // bring the three to their sleep.
        rt.block_on(co_fn([]() -> asio::awaitable<void> { co_await sleep_for(1ms); }));
    }
    EXPECT_EQ(unwound, 3);
}

TEST(Task, AbortCancelsAWaitingTaskAndIsIdempotent) {
    Runtime rt(small());
    std::atomic<bool> unwound{false};
    auto sleeper = rt.spawn(co_fn([&]() -> asio::awaitable<int> {
        struct Flag {
            std::atomic<bool>& f;
            ~Flag() { f = true; }
        } flag{unwound};
        co_await sleep_for(1h);
        co_return 1;
    }));
    EXPECT_FALSE(sleeper.is_finished());
    sleeper.abort();
    sleeper.abort();
    expect_cancelled([&] { sleeper.join_blocking(); });
    EXPECT_TRUE(sleeper.is_finished());
    // The flag is set by a destructor in the coroutine, so seeing it here shows that the join
    // ended after the task's locals were destroyed.
    EXPECT_TRUE(unwound);

    // After completion abort changes nothing.
    auto quick = rt.spawn(co_fn([]() -> asio::awaitable<int> { co_return 7; }));
    while (!quick.is_finished()) std::this_thread::yield();
    quick.abort();
    quick.abort();
    EXPECT_EQ(quick.join_blocking(), 7);
    EXPECT_THROW(quick.join_blocking(), std::logic_error);  // value already taken
}

TEST(Task, AbortWhileRunningTakesEffectAtTheNextSuspension) {
    Runtime rt(small());
    auto [tx, rx] = watch_channel(0);
    std::atomic<bool> reached{false};
    // Keeps the task running (not suspended) until abort() has been issued.
    std::promise<void> go;
    auto gate = go.get_future().share();
    auto t = rt.spawn(co_fn([&, gate, rx = rx]() mutable -> asio::awaitable<void> {
        // Blocks the worker thread instead of suspending the coroutine, so the abort has no
        // suspension point to act on until the gate opens.
        gate.wait();
        co_await rx.changed();
        reached = true;
    }));
    // Issued before the gate opens, so the request is already pending when the task reaches
    // changed(). That wait would otherwise never end, since nothing is sent and the sender stays
    // alive.
    t.abort();
    go.set_value();
    expect_cancelled([&] { t.join_blocking(); });
    EXPECT_FALSE(reached);
}

TEST(Task, DroppingTheHandleDoesNotCancel) {
    Runtime rt(small());
    auto [tx, rx] = watch_channel(0);
    std::promise<int> done;
    auto fut = done.get_future();
    // The returned handle is discarded at once; the task has to live on without it and still
    // receive the value sent below.
    rt.spawn(co_fn([&done, rx = rx]() mutable -> asio::awaitable<void> {
        auto v = co_await rx.wait_for([](int x) { return x != 0; });
        done.set_value(v ? *v : -1);
    }));
    tx.send(5);
    // The limit turns a lost task into a failure instead of a hang, and the assertion stops the
    // test before get() could block.
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(fut.get(), 5);
}

TEST(Task, JoinFromAnotherTask) {
    Runtime rt(small());
    auto inner = rt.spawn(co_fn([]() -> asio::awaitable<int> {
        co_await sleep_for(1ms);
        co_return 3;
    }));
    // Awaits the inner task through a copy of its handle, which suspends the outer coroutine
    // instead of blocking a worker. 3 + 1 gives 4.
    auto outer = rt.spawn(co_fn([inner]() -> asio::awaitable<int> { co_return co_await inner.join() + 1; }));
    EXPECT_EQ(outer.join_blocking(), 4);
}

// ---------------------------------------------------------------------------------------
// Blocking pool

TEST(Blocking, ResultOnAPoolThreadResumingOnTheRuntime) {
    Runtime rt(small());
    auto r = rt.block_on(co_fn([&]() -> asio::awaitable<std::pair<bool, bool>> {
        // Evaluated inside the job, so it reports on the thread that ran it; the second half of
        // the pair is evaluated after the coroutine has resumed.
        auto job_on_worker = co_await rt.blocking([&] { return Runtime::current() != nullptr; });
        co_return std::pair{job_on_worker, Runtime::current() == &rt};
    }));
    EXPECT_FALSE(r.first);  // the job ran on the pool, not on a worker
    EXPECT_TRUE(r.second);  // and the task went on on a worker
}

TEST(Blocking, ExceptionReachesTheAwaiter) {
    Runtime rt(small());
    try {
        rt.block_on(co_fn([]() -> asio::awaitable<int> {
            co_return co_await blocking([]() -> int { throw std::runtime_error("registry read failed"); });
        }));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "registry read failed");
    }
}

TEST(Blocking, GivingUpReturnsAtOnceARunningJobFinishesAQueuedOneIsSkipped) {
    // A single pool thread is essential: with two, the second job would start at once instead of
    // waiting in the queue.
    Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 1});
    ManualClock clock;
    std::promise<void> started, release;
    auto gate = release.get_future().share();
    std::atomic<bool> running_done{false}, queued_ran{false};

    auto running = [&, gate] {
        started.set_value();
        gate.wait();
        running_done = true;
        return 1;
    };
    auto queued = [&] {
        queued_ran = true;
        return 2;
    };
    auto t1 = rt.spawn(with_timeout(rt.blocking(std::move(running)), 1s, clock));
    // Waiting for the start signal before submitting the second job fixes which one occupies the
    // thread and which one queues.
    started.get_future().wait();  // the only pool thread is now busy
    auto t2 = rt.spawn(with_timeout(rt.blocking(std::move(queued)), 1s, clock));
    while (clock.sleepers() < 2) std::this_thread::yield();
    // The loop above waits until both timeouts sleep on the clock. A timeout that began after this
    // advance would wait for a further second that never comes, and its join would hang.
    clock.advance(1s);

    EXPECT_FALSE(t1.join_blocking().has_value());
    EXPECT_FALSE(t2.join_blocking().has_value());
    EXPECT_FALSE(running_done);  // both awaiters returned while the job still ran
    // Has to come before the next blocking call, which needs the pool thread that this job still
    // occupies.
    release.set_value();
    // The pool has one thread: once this job has run, the skipped one would have run too.
    auto after = rt.block_on(rt.blocking([] { return 3; }));
    EXPECT_EQ(after, 3);
    EXPECT_TRUE(running_done);
    EXPECT_FALSE(queued_ran);
}

// ---------------------------------------------------------------------------------------
// TCP connect

TEST(TcpConnect, ListeningPortConnectsClosedPortIsRefused) {
    Runtime rt(small());
    asio::io_context io;
    // Port 0 lets the system pick a free port. The system completes handshakes for a listening
    // socket by itself, so no accept is needed and io is never run.
    asio::ip::tcp::acceptor listening(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto open_port = listening.local_endpoint().port();
    const velq::test::RefusingPort closed;

    auto ok = rt.block_on(tcp_connect("127.0.0.1", open_port, 2s));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->remote_endpoint().port(), open_port);

    auto refused = rt.block_on(tcp_connect("127.0.0.1", closed.port(), 2s));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), asio::error::connection_refused) << refused.error().message();
}

TEST(TcpConnect, HandshakeThatNeverCompletesTimesOut) {
    Runtime rt(small());
    asio::io_context io;
    // A listener with a full accept queue drops further handshakes.
    asio::ip::tcp::acceptor full(io);
    asio::ip::tcp::endpoint where{asio::ip::make_address("127.0.0.1"), 0};
    // Opened, bound and put to listen step by step, because the shorter constructor would listen
    // with the default queue length instead of 0.
    full.open(where.protocol());
    full.bind(where);
    full.listen(0);
    auto port = full.local_endpoint().port();

    // Stays open and is never accepted, so it keeps the single place that Linux grants a queue of
    // length 0. The next handshake then gets no answer.
    auto first = rt.block_on(tcp_connect("127.0.0.1", port, 2s));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = rt.block_on(tcp_connect("127.0.0.1", port, 200ms));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), asio::error::timed_out) << second.error().message();
}

}  // namespace
}  // namespace velq::rt
