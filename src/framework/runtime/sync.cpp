// Asynchronous mutex, one-shot cell and watch channel: all park on a WaiterList under a short
// std::mutex that is never held across a suspension.

#include <atomic>

#include "framework/runtime/async_mutex.hpp"
#include "framework/runtime/detail/waiters.hpp"
#include "framework/runtime/once_cell.hpp"
#include "framework/runtime/watch.hpp"

namespace velq::rt {

// ---------------------------------------------------------------------------------------
// AsyncMutex

namespace detail {

// While anyone is queued, `locked` is true: lock() parks only when it finds the flag set, and
// unlock() clears it only when the queue is empty. A newcomer therefore cannot slip in ahead of
// the waiters.
struct MutexState {
    std::mutex mu;
    bool locked = false;
    WaiterList waiters;

    void unlock() {
        std::optional<Waiter> next;
        {
            std::lock_guard lock(mu);
            next = waiters.pop_front();
            // Handed over directly: `locked` stays set for the next owner.
            if (!next) locked = false;
        }
        // Completed after mu is released, so code run by the wake-up can lock mu again without
        // deadlock.
        if (next) std::move(*next).complete({});
    }
};

}  // namespace detail

void AsyncMutex::Guard::unlock() {
    // Clearing the pointer first makes a second unlock() on the same guard do nothing, rather than
    // release a lock that now belongs to someone else.
    if (auto* s = std::exchange(state_, nullptr)) s->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (!s.locked && s.waiters.empty()) {
            s.locked = true;
            co_return Guard(&s);
        }
    }
    // Woken only by a hand-over, so being resumed means owning the lock.
    co_await detail::park(state_, s.mu, s.waiters, [&s] {
        // Tested again because mu was released after the fast path: if the owner let go in
        // between, a waiter parked now would have nobody to wake it.
        if (s.locked) return false;
        s.locked = true;
        return true;
    });
    co_return Guard(&s);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    auto& s = *state_;
    std::lock_guard lock(s.mu);
    if (s.locked) return std::nullopt;
    s.locked = true;
    return Guard(&s);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(state_->mu);
    return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->waiters.size();
}

// ---------------------------------------------------------------------------------------
// OnceCell

namespace detail {

// The phase goes from Empty to Filling when a caller takes the filler role, then to Filled on
// commit or back to Empty on abandon. `filled` mirrors the last phase so that once_filled() needs
// no lock.
struct OnceState {
    enum class Phase { Empty, Filling, Filled };
    std::mutex mu;
    Phase phase = Phase::Empty;
    std::atomic<bool> filled{false};
    WaiterList waiters;
};

std::shared_ptr<OnceState> make_once_state() { return std::make_shared<OnceState>(); }

// Answers true to the caller that must now fill the cell, false when it is already filled. A true
// answer has to be followed by once_commit() or once_abandon(); otherwise the phase stays Filling
// and later callers wait forever.
boost::asio::awaitable<bool> once_acquire(std::shared_ptr<OnceState> state) {
    auto& s = *state;
    for (;;) {
        std::optional<bool> role;
        co_await park(state, s.mu, s.waiters, [&] {
            switch (s.phase) {
                case OnceState::Phase::Filled: role = false; return true;
                case OnceState::Phase::Empty:
                    s.phase = OnceState::Phase::Filling;
                    role = true;
                    return true;
                case OnceState::Phase::Filling: break;
            }
            return false;
        });
        // Woken after the filler finished or gave up: look again.
        if (role) co_return *role;
    }
}

void once_abandon(OnceState& s) noexcept {
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(s.mu);
        s.phase = OnceState::Phase::Empty;
        woken = s.waiters.take_all();
    }
    // Every waiter looks again; the first to run becomes the filler, the rest wait again.
    wake_all(std::move(woken));
}

void once_commit(OnceState& s) {
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(s.mu);
        s.phase = OnceState::Phase::Filled;
        // Release pairs with the acquire in once_filled(): a thread that reads true also sees what
        // the filler wrote before committing.
        s.filled.store(true, std::memory_order_release);
        woken = s.waiters.take_all();
    }
    wake_all(std::move(woken));
}

bool once_filled(const OnceState& s) { return s.filled.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------------------
// Watch

struct WatchCore {
    std::mutex mu;
    // Sends between two waits merge into one change: after three sends the version is 4, and a
    // receiver that last saw 1 gets 4 once.
    std::atomic<std::uint64_t> version{1};
    bool closed = false;
    WaiterList waiters;
};

std::shared_ptr<WatchCore> make_watch_core() { return std::make_shared<WatchCore>(); }

std::mutex& watch_mutex(WatchCore& core) { return core.mu; }

// The sender stores the value under an earlier, separate lock. A receiver that reads between the
// two steps gets the new value with the old version, so its next wait answers at once and it looks
// at the same value again; no value is missed.
void watch_notify(WatchCore& core) {
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(core.mu);
        core.version.fetch_add(1, std::memory_order_relaxed);
        woken = core.waiters.take_all();
    }
    wake_all(std::move(woken));
}

void watch_close(WatchCore& core) {
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(core.mu);
        // The version stays as it is, so closing does not look like a new value.
        core.closed = true;
        woken = core.waiters.take_all();
    }
    wake_all(std::move(woken));
}

std::uint64_t watch_version(const WatchCore& core) { return core.version.load(std::memory_order_relaxed); }

boost::asio::awaitable<std::optional<std::uint64_t>> watch_changed(std::shared_ptr<WatchCore> core,
                                                                   std::uint64_t seen) {
    auto& c = *core;
    for (;;) {
        std::optional<std::uint64_t> version;
        bool closed = false;
        co_await park(core, c.mu, c.waiters, [&] {
            auto v = c.version.load(std::memory_order_relaxed);
            // Tested before `closed`, so a last value sent just before closing is still reported;
            // only the following call answers nothing.
            if (v != seen) {
                version = v;
                return true;
            }
            closed = c.closed;
            return closed;
        });
        if (version) co_return version;
        if (closed) co_return std::nullopt;
    }
}

}  // namespace detail

}  // namespace velq::rt
