#pragma once
// Helpers for driving runtime code deterministically on a single-threaded io_context.

#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/runtime/task.hpp"

namespace velq::rt::testing {

namespace asio = boost::asio;

// Runs every handler that is ready, then returns (parked coroutines stay parked).
inline void drain(asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

// Turns a lambda into a coroutine that owns it: a lambda coroutine's captures live in the
// lambda object, which must outlive the coroutine.
template <class F>
auto co_fn(F f) -> decltype(f()) {
    co_return co_await f();
}

template <class F>
auto spawn_fn(asio::io_context& ctx, F f) {
    return rt::spawn(ctx.get_executor(), co_fn(std::move(f)));
}

// The result of a task that must have finished already (never blocks a single-threaded test).
template <class T>
T result(const Task<T>& t) {
    if (!t.is_finished()) throw std::logic_error("task has not finished");
    return t.join_blocking();
}

inline asio::awaitable<void> yield_now() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace velq::rt::testing
