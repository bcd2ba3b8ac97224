#pragma once
// The asynchronous runtime: a multi-threaded io_context plus a blocking pool.
//
//   velq::rt::Runtime rt;            // workers = hardware threads, up to 512 blocking threads
//   auto t = rt.spawn(some_coroutine());
//   int v = rt.block_on(other());     // from a thread that is not a runtime worker
//   co_await rt.blocking([] { return slow_call(); });   // inside a task
//
// Runtime::current() is the runtime whose worker runs the calling thread, so code inside a
// task can reach the pool through velq::rt::blocking() without carrying the runtime around.
//
// Lifetime: create the Runtime before, and destroy it after, every object that coroutines on
// it wait on (mutexes, cells, watch channels, manual clocks). Destroying the runtime unwinds
// the tasks suspended on its own timers and sockets.
//
// GCC 12 note (wrong code, not a warning): inside a coroutine, a temporary lambda that
// captures by value, or a brace-initialised aggregate temporary, written *inside a co_await
// expression* is destroyed twice (once at a bogus address). Name it first:
//     auto job = [path] { return read(path); };      // not: co_await rt.blocking([path] {...})
//     auto v = co_await rt.blocking(std::move(job));
// Capture-less and capture-by-reference lambdas are unaffected.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "framework/runtime/task.hpp"

namespace velq::rt {

class Runtime;

namespace detail {

// Runs `job` on the runtime's blocking pool and resumes the awaiting coroutine on its own
// executor. A cancelled awaiter returns at once with operation_aborted; a job that has not
// started by then is skipped, one already running finishes unobserved.
asio::awaitable<void> run_blocking(Runtime& rt, std::move_only_function<void()> job);

template <class R>
struct BlockingResult {
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
    std::exception_ptr error;

    template <class F>
    void run(F& f) {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                value.emplace();
            } else {
                value.emplace(f());
            }
        } catch (...) {
            error = std::current_exception();
        }
    }

    R take() {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*value);
    }
};

}  // namespace detail

class Runtime {
public:
    struct Options {
        std::size_t workers = 0;  // 0: hardware threads (at least 2)
        // Most threads of the blocking pool. Threads start when a job finds none idle and end
        // after blocking_keep_alive without work, so jobs that wait (a delay test, a request
        // to a slow peer) do not queue behind each other.
        std::size_t blocking_threads = 512;
        std::chrono::milliseconds blocking_keep_alive{10'000};
    };

    Runtime();
    explicit Runtime(Options options);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops and joins.
    ~Runtime();

    // Starts the worker threads (the constructor does this already; calling it again on a
    // running runtime does nothing).
    void start();
    // Asks every worker to return; pending tasks stay suspended until the runtime is destroyed.
    void stop();
    // Waits for the workers and the blocking pool. Must not be called from a runtime thread.
    void join();

    asio::any_io_executor executor() const;
    std::size_t worker_count() const;

    // The runtime whose worker thread is calling, or null.
    static Runtime* current() noexcept;

    template <class T>
    Task<T> spawn(asio::awaitable<T> body) {
        return rt::spawn(executor(), std::move(body));
    }

    // Runs `body` as a task and blocks the calling thread until it ends; answers its value or
    // rethrows its exception. Throws std::logic_error when called on a runtime worker.
    template <class T>
    T block_on(asio::awaitable<T> body) {
        check_not_worker();
        return spawn(std::move(body)).join_blocking();
    }

    // Runs `f` on the blocking pool; `co_await` resumes on the awaiting task's executor with
    // f's result, or rethrows what f threw.
    template <class F>
    auto blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto result = std::make_shared<detail::BlockingResult<R>>();
        // Named, not written inside the co_await: see the GCC 12 note at the top.
        std::move_only_function<void()> job = [result, f = std::move(f)]() mutable { result->run(f); };
        co_await detail::run_blocking(*this, std::move(job));
        co_return result->take();
    }

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    void check_not_worker() const;

    std::unique_ptr<Impl> impl_;
};

// The current runtime's blocking pool; throws std::logic_error outside a runtime worker.
template <class F>
auto blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    Runtime* rt = Runtime::current();
    if (!rt) throw std::logic_error("velq::rt::blocking called outside a runtime thread");
    co_return co_await rt->blocking(std::move(f));
}

}  // namespace velq::rt
