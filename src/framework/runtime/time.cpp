// Clocks, intervals and the race behind select() and with_timeout().

#include <random>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "framework/runtime/clock.hpp"
#include "framework/runtime/detail/waiters.hpp"
#include "framework/runtime/interval.hpp"
#include "framework/runtime/select.hpp"

namespace velq::rt {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------
// Clocks

asio::awaitable<void> Clock::sleep_for(duration d) { co_await sleep_until(now() + d); }

Clock::time_point SteadyClock::now() const { return std::chrono::steady_clock::now(); }

Clock::wall_time_point SteadyClock::wall_now() const { return std::chrono::system_clock::now(); }

asio::awaitable<void> SteadyClock::sleep_until(time_point deadline) {
    // The timer lives in the coroutine frame, so unwinding a cancelled sleep destroys it too. A
    // deadline already past completes without further delay.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

Clock& steady_clock() {
    // Initialised once, on first use, even when several threads call at the same time;
    // with_timeout() measures on it by default.
    static SteadyClock clock;
    return clock;
}

asio::awaitable<void> sleep_for(Clock::duration d) { co_await steady_clock().sleep_for(d); }

// Time here moves only through advance(). The mutex covers both clocks and the sleepers, so a
// sleeper cannot check the time and then miss an advance made before it is queued.
struct ManualClock::State {
    std::mutex mu;
    time_point now{std::chrono::hours(1)};
    wall_time_point wall{std::chrono::hours(1)};
    detail::WaiterList sleepers;  // keyed by deadline
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}
ManualClock::ManualClock(wall_time_point wall_start) : ManualClock() { state_->wall = wall_start; }
ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(state_->mu);
    return state_->now;
}

Clock::wall_time_point ManualClock::wall_now() const {
    std::lock_guard lock(state_->mu);
    return state_->wall;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
    auto& s = *state_;
    // The deadline's tick count is the key that advance() compares. There is no loop here: a
    // wake-up from advance() already means that the deadline was reached.
    co_await detail::park(
        state_, s.mu, s.sleepers, [&] { return s.now >= deadline; }, deadline.time_since_epoch().count());
}

void ManualClock::advance(duration d) {
    std::vector<detail::Waiter> due;
    {
        std::lock_guard lock(state_->mu);
        state_->now += d;
        state_->wall += std::chrono::duration_cast<wall_time_point::duration>(d);
        auto now = state_->now.time_since_epoch().count();
        // Inclusive, like the test in sleep_until(): a deadline equal to the new time is due. The
        // sleepers are taken out under the lock and woken after it, so resumed code can use the
        // clock again.
        due = state_->sleepers.take_if([now](std::int64_t deadline) { return deadline <= now; });
    }
    detail::wake_all(std::move(due));
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->mu);
    return state_->sleepers.size();
}

// ---------------------------------------------------------------------------------------
// Interval

Interval::Interval(Clock& clock, Clock::duration period, MissedTick missed)
    : clock_(&clock), period_(period), missed_(missed), next_(clock.now()) {
    // take() divides by the period, so zero must be refused. With next_ set to the current time,
    // the first tick is due at once.
    if (period <= Clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

Interval::Interval(Clock& clock, Clock::time_point first, Clock::duration period, MissedTick missed)
    : clock_(&clock), period_(period), missed_(missed), next_(first) {
    if (period <= Clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

bool Interval::ready() const { return clock_->now() >= next_; }

asio::awaitable<void> Interval::wait_ready() {
    if (!ready()) co_await clock_->sleep_until(next_);
}

Clock::time_point Interval::take() {
    auto due = next_;
    // Taken early, the tick counts as happening at its due time, which keeps the remainder below
    // from going negative.
    auto now = std::max(clock_->now(), due);
    if (missed_ == MissedTick::Burst) {
        next_ = due + period_;
    } else {
        // The first instant of the original schedule that lies after now.
        next_ = now + period_ - (now - due) % period_;
    }
    // The scheduled time, not the moment of the call, so lateness does not show in the result.
    return due;
}

asio::awaitable<Clock::time_point> Interval::tick() {
    co_await wait_ready();
    co_return take();
}

// ---------------------------------------------------------------------------------------
// Race

namespace detail {

bool coin_flip() {
    // One generator per thread, so concurrent flips need neither a lock nor shared state.
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1u) != 0;
}

namespace {

asio::awaitable<std::size_t> race_in_order(asio::awaitable<void> first, asio::awaitable<void> second) {
    auto ex = co_await asio::this_coro::executor;
    // wait_for_one() cancels the other operation when the first one ends, but the group completes
    // only after both have ended. That is why callers may let both operations refer to their local
    // variables.
    auto [order, e0,
          e1] = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(first), asio::deferred),
                                                                 asio::co_spawn(ex, std::move(second), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    std::size_t winner = order[0];
    // Only the winner's exception counts; whatever the loser ended with, usually its cancellation,
    // is dropped.
    if (auto& e = winner == 0 ? e0 : e1) std::rethrow_exception(e);
    co_return winner;
}

}  // namespace

asio::awaitable<std::size_t> race(asio::awaitable<void> first, asio::awaitable<void> second, RaceOrder order) {
    if (order == RaceOrder::Random && coin_flip()) {
        // The operations were swapped, so the index is turned back: if `second` wins it is
        // reported as 0 here, and the caller gets 1.
        co_return 1 - co_await race_in_order(std::move(second), std::move(first));
    }
    co_return co_await race_in_order(std::move(first), std::move(second));
}

}  // namespace detail

}  // namespace velq::rt
