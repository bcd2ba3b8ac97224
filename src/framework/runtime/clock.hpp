#pragma once
// Injectable time, the one clock interface of the program: the monotonic clock with its sleeps,
// and wall-clock time for dates (file ages, expiry dates, stamps). The real clocks, and a
// manual clock for tests whose time moves only when advance() is called (which wakes the
// sleepers that fell due).

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velq::rt {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    using wall_time_point = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Wall-clock time, for dates only; never for measuring intervals.
    virtual wall_time_point wall_now() const = 0;
    // Suspends until `deadline`; cancellable (throws system_error(operation_aborted)).
    virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

    boost::asio::awaitable<void> sleep_for(duration d);
};

// std::chrono::steady_clock with Asio timers on the awaiting coroutine's executor.
class SteadyClock final : public Clock {
public:
    time_point now() const override;
    wall_time_point wall_now() const override;
    boost::asio::awaitable<void> sleep_until(time_point deadline) override;
};

// The process-wide real clock.
Clock& steady_clock();

class ManualClock final : public Clock {
public:
    // Starts at an arbitrary fixed instant; the wall clock at `wall_start` (by default an
    // arbitrary fixed date). advance() moves both.
    ManualClock();
    explicit ManualClock(wall_time_point wall_start);
    ~ManualClock() override;

    time_point now() const override;
    wall_time_point wall_now() const override;
    boost::asio::awaitable<void> sleep_until(time_point deadline) override;

    // Moves time forward and wakes every sleeper whose deadline has been reached. The woken
    // coroutines resume on their executors (run the context to let them go on).
    void advance(duration d);
    // Sleepers currently parked.
    std::size_t sleepers() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Sleep on the real clock.
boost::asio::awaitable<void> sleep_for(Clock::duration d);

}  // namespace velq::rt
