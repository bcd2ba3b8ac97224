#pragma once
// A time limit on a wait: the operation's value, or TimedOut after cancelling it.
//
//   auto r = co_await with_timeout(probe(), std::chrono::seconds(1));
//   if (!r) ... timed out ...

#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "framework/runtime/clock.hpp"
#include "framework/runtime/select.hpp"

namespace velq::rt {

struct TimedOut {
    const char* message() const { return "timed out"; }
};

// An exception of `op` is rethrown. The limit is measured on `clock`.
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(boost::asio::awaitable<T> op, Clock::duration limit,
                                                                Clock& clock = steady_clock()) {
    std::optional<detail::value_t<T>> result;
    auto winner = co_await detail::race(detail::store_into(std::move(op), result), clock.sleep_for(limit),
                                        detail::RaceOrder::Given);
    if (winner == 1) co_return std::unexpected(TimedOut{});
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, TimedOut>{};
    } else {
        co_return std::move(*result);
    }
}

}  // namespace velq::rt
