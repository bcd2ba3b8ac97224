#pragma once
// A periodic tick. The first tick completes at once; later ticks fall due at start + k·period.
// When the owner was busy and ticks were missed:
//   Burst: the missed ticks complete back to back, then the original schedule goes on;
//   Skip:  one tick completes, then the next one falls on the next multiple of the period.
// tick() answers the instant the tick was scheduled for.
//
// An Interval belongs to one task. tick() is cancel-safe: a cancelled tick() consumes nothing.

#include <boost/asio/awaitable.hpp>

#include "framework/runtime/clock.hpp"

namespace velq::rt {

enum class MissedTick { Burst, Skip };

class Interval {
public:
    // Throws std::invalid_argument for a period that is not positive.
    Interval(Clock& clock, Clock::duration period, MissedTick missed = MissedTick::Burst);
    // The same with the first tick due at `first` instead of now.
    Interval(Clock& clock, Clock::time_point first, Clock::duration period, MissedTick missed = MissedTick::Burst);

    boost::asio::awaitable<Clock::time_point> tick();

    // For select(): whether a tick is due now, a non-consuming wait until one is, and taking
    // the due tick.
    bool ready() const;
    boost::asio::awaitable<void> wait_ready();
    Clock::time_point take();

    Clock::duration period() const { return period_; }

private:
    Clock* clock_;
    Clock::duration period_;
    MissedTick missed_;
    Clock::time_point next_;
};

}  // namespace velq::rt
