#pragma once
// Polls a condition that another thread or process makes true.

#include <chrono>
#include <thread>

namespace velq::test {

// True as soon as `done()` holds; false if it still does not once `limit` has passed. The limit
// only ends a hang: a loaded machine may take many times as long as an idle one.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace velq::test
