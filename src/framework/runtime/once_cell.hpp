#pragma once
// A one-shot asynchronous cell: filled once, never emptied.
//
//   OnceCell<Config> cell;
//   Config c = co_await cell.get_or_init([]() -> asio::awaitable<Config> { ... });
//
// Only one caller at a time runs its initialiser; the others wait. If that initialiser
// throws or its task is aborted, the cell stays empty and the next waiting (or later) caller
// runs its own initialiser. A cell that only records "done" is OnceCell<std::monostate>.

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velq::rt {

namespace detail {

struct OnceState;

std::shared_ptr<OnceState> make_once_state();
// Answers true when the caller must fill the cell, false when it is filled.
boost::asio::awaitable<bool> once_acquire(std::shared_ptr<OnceState> state);
// The filler gives up (failure or cancellation): the cell stays empty, waiters retry.
void once_abandon(OnceState& state) noexcept;
// The filler stored the value: the cell is filled, waiters are woken.
void once_commit(OnceState& state);
bool once_filled(const OnceState& state);

}  // namespace detail

template <class T>
class OnceCell {
public:
    OnceCell() : state_(detail::make_once_state()) {}
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The value, if the cell is filled. Never waits.
    std::optional<T> get() const {
        if (!detail::once_filled(*state_)) return std::nullopt;
        return *value_;
    }

    bool is_set() const { return detail::once_filled(*state_); }

    // `init` is a callable answering boost::asio::awaitable<T>.
    template <class F>
    requires std::same_as<std::invoke_result_t<F&>, boost::asio::awaitable<T>> boost::asio::awaitable<T> get_or_init(
        F init) {
        if (!co_await detail::once_acquire(state_)) co_return *value_;
        Claim claim{state_.get()};
        value_.emplace(co_await init());
        claim.state = nullptr;
        detail::once_commit(*state_);
        co_return *value_;
    }

private:
    // Releases the filler's right when the initialiser throws or its frame is destroyed.
    struct Claim {
        detail::OnceState* state;
        ~Claim() {
            if (state) detail::once_abandon(*state);
        }
    };

    std::shared_ptr<detail::OnceState> state_;
    // Written once by the filler before once_commit publishes it; read only after.
    std::optional<T> value_;
};

}  // namespace velq::rt
