/*
 * Forwards both reads to the standard library's clocks through one shared instance, which has no
 * state and is built on the first system_clock() call.
 */
#include "subscription/clock.hpp"

namespace velq::subscription {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now();
    }
};

}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace velq::subscription
