#pragma once
// The two clocks the subscription guards read: wall-clock time (file ages, expiry dates,
// update stamps) and the monotonic clock (the download throttle). Tests pass their own.

#include <chrono>

namespace velq::subscription {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clocks of the system.
const Clock& system_clock();

}  // namespace velq::subscription
