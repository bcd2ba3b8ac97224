/*
 * Measures the overhead of two runtime primitives: taking and releasing an async mutex nobody else
 * holds, and sending a trivial job to the blocking pool and awaiting its result. The timed loops
 * are coroutines, so each benchmark drives its loop to the end before its locals, which the
 * coroutine holds by reference, are destroyed.
 */
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "framework/runtime/async_mutex.hpp"
#include "framework/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> lock_unlock_loop(benchmark::State& state, velq::rt::AsyncMutex& m) {
    for (auto _ : state) {
        auto guard = co_await m.lock();
        benchmark::DoNotOptimize(guard.owns_lock());
    }
}

void BM_AsyncMutexUncontended(benchmark::State& state) {
    asio::io_context ctx;
    velq::rt::AsyncMutex m;
    asio::co_spawn(ctx, lock_unlock_loop(state, m), asio::detached);
    // Spawning only queues the coroutine; the loop runs here, on this thread.
    ctx.run();
}
BENCHMARK(BM_AsyncMutexUncontended);

asio::awaitable<void> blocking_loop(benchmark::State& state, velq::rt::Runtime& rt) {
    for (auto _ : state) {
        int v = co_await rt.blocking([] { return 1; });
        benchmark::DoNotOptimize(v);
    }
}

void BM_BlockingPoolRoundTrip(benchmark::State& state) {
    velq::rt::Runtime rt(velq::rt::Runtime::Options{.workers = 1, .blocking_threads = 1});
    rt.block_on(blocking_loop(state, rt));
}
BENCHMARK(BM_BlockingPoolRoundTrip)->UseRealTime();

}  // namespace
