#pragma once
// A fair asynchronous mutex: waiters get the lock strictly in the order they asked for it
// (the lock is handed over directly, so a late comer cannot overtake a woken waiter).
//
//   auto guard = co_await m.lock();   // released when `guard` goes out of scope
//   if (auto g = m.try_lock()) { ... }
//
// A waiter whose task is aborted while it waits leaves the queue; if the lock had already
// been handed to it, its guard is released as the task unwinds.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace velq::rt {

namespace detail {
struct MutexState;
}

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                state_ = std::exchange(other.state_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const { return state_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }
        // Releases early; does nothing if already released.
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(detail::MutexState* state) : state_(state) {}
        detail::MutexState* state_ = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Throws system_error(operation_aborted) if the task is cancelled
    // while waiting.
    boost::asio::awaitable<Guard> lock();
    // Takes the lock only if it is free and nobody is waiting.
    std::optional<Guard> try_lock();
    bool is_locked() const;
    // Tasks parked until the lock is theirs: shows that a task has reached the lock.
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::MutexState> state_;
};

}  // namespace velq::rt
