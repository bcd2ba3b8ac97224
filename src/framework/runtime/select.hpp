#pragma once
// Waiting on two sources at once; the first to complete wins and the other is cancelled
// (and awaited, so nothing of it runs on afterwards).
//
// select(awaitable a, awaitable b): starts the two in random order. When both can complete
// at once, the one started first wins, so neither side can starve; the loser's own effects,
// if it had already completed, are dropped with it.
//
// select(Pollable& a, Pollable& b): for sources that can say whether they are ready without
// consuming anything (Interval). Polls the two in random order and takes only the winner; the
// other source is left untouched and is taken by a later call.

#include <concepts>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace velq::rt {

namespace detail {

enum class RaceOrder { Given, Random };

// Runs both to completion of the first (success or exception), cancels the other and waits
// for it. Answers the index of the winner (0: first, 1: second) or rethrows its exception.
boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second,
                                         RaceOrder order);
bool coin_flip();

template <class T>
using value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::optional<value_t<T>>& out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        out.emplace();
    } else {
        out.emplace(co_await std::move(op));
    }
}

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<detail::value_t<A>, detail::value_t<B>>> select(boost::asio::awaitable<A> a,
                                                                                    boost::asio::awaitable<B> b) {
    using Result = std::variant<detail::value_t<A>, detail::value_t<B>>;
    std::optional<detail::value_t<A>> ra;
    std::optional<detail::value_t<B>> rb;
    auto winner = co_await detail::race(detail::store_into(std::move(a), ra), detail::store_into(std::move(b), rb),
                                        detail::RaceOrder::Random);
    if (winner == 0) co_return Result(std::in_place_index<0>, std::move(*ra));
    co_return Result(std::in_place_index<1>, std::move(*rb));
}

template <class S>
concept Pollable = requires(S& s) {
    { s.ready() } -> std::convertible_to<bool>;
    { s.wait_ready() } -> std::same_as<boost::asio::awaitable<void>>;
    s.take();
};

template <Pollable A, Pollable B>
auto select(A& a, B& b) -> boost::asio::awaitable<std::variant<decltype(a.take()), decltype(b.take())>> {
    using Result = std::variant<decltype(a.take()), decltype(b.take())>;
    for (;;) {
        if (detail::coin_flip()) {
            if (a.ready()) co_return Result(std::in_place_index<0>, a.take());
            if (b.ready()) co_return Result(std::in_place_index<1>, b.take());
        } else {
            if (b.ready()) co_return Result(std::in_place_index<1>, b.take());
            if (a.ready()) co_return Result(std::in_place_index<0>, a.take());
        }
        co_await detail::race(a.wait_ready(), b.wait_ready(), detail::RaceOrder::Given);
    }
}

}  // namespace velq::rt
