#pragma once
// The sign-in session a subscription write works for (the sign-in's sync, the update, the
// account refresh's fallback), handed in by the account side: whether it is still current,
// and a way to make a write only while it is.
//
// Why the write itself goes through the gate and a check before it is not enough: a sign-out
// ends the session (raises the epoch) before it asks for lifecycle_lock, so it does so while
// the writer holds that lock; only the session's own mutex orders the two. `run_if_current`
// runs the write under that mutex, so a sign-out that has started is never followed by a
// write for the session it ended, and one that starts meanwhile waits until the write is done.

#include <functional>
#include <utility>

namespace velq::subscription {

class SessionGate {
public:
    // Runs `act` only while the session is current, under the mutex a sign-out's start takes;
    // answers whether it ran.
    using Runner = std::function<bool(const std::function<void()>& act)>;

    explicit SessionGate(Runner runner) : runner_(std::move(runner)) {}

    bool current() const {
        return runner_([] {});
    }
    // `act` is short and synchronous (a rename, a file write): it never awaits.
    bool run_if_current(const std::function<void()>& act) const { return runner_(act); }

private:
    Runner runner_;
};

}  // namespace velq::subscription
