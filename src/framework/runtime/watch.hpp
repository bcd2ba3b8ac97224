#pragma once
// A single-value broadcast: one sender, any number of receivers; receivers see the latest
// value. Each receiver remembers the version it has seen, so a value sent before a receiver
// starts waiting is not missed. When the sender is gone, waits answer WatchClosed.
//
//   auto [tx, rx] = watch_channel(false);
//   tx.send(true);
//   auto v = co_await rx.wait_for([](bool b) { return b; });   // expected<bool, WatchClosed>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velq::rt {

struct WatchClosed {
    const char* message() const { return "channel closed"; }
};

namespace detail {

struct WatchCore;
std::shared_ptr<WatchCore> make_watch_core();
// Guards the value kept beside the core.
std::mutex& watch_mutex(WatchCore& core);
// Bumps the version and wakes every waiter; the caller has already stored the value under
// the core's mutex.
void watch_notify(WatchCore& core);
void watch_close(WatchCore& core);
std::uint64_t watch_version(const WatchCore& core);  // needs no lock
// Waits until the version differs from `seen` (answers the new version) or the sender is gone
// (answers nothing).
boost::asio::awaitable<std::optional<std::uint64_t>> watch_changed(std::shared_ptr<WatchCore> core, std::uint64_t seen);

template <class T>
struct WatchShared {
    std::shared_ptr<WatchCore> core = make_watch_core();
    std::mutex& mu = watch_mutex(*core);
    T value;

    explicit WatchShared(T v) : value(std::move(v)) {}
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;

    // A copy of the latest value; marks nothing as seen.
    T borrow() const {
        std::lock_guard lock(shared_->mu);
        return shared_->value;
    }

    // Waits for a value newer than the last one this receiver saw (answers at once if there
    // is one already). WatchClosed when the sender is gone and nothing new was sent.
    boost::asio::awaitable<std::expected<void, WatchClosed>> changed() {
        auto v = co_await detail::watch_changed(shared_->core, seen_);
        if (!v) co_return std::unexpected(WatchClosed{});
        seen_ = *v;
        co_return std::expected<void, WatchClosed>{};
    }

    // Waits until the latest value satisfies `pred`, checking the current value first, and
    // answers that value. WatchClosed when the sender is gone before that.
    template <class Pred>
    boost::asio::awaitable<std::expected<T, WatchClosed>> wait_for(Pred pred) {
        for (;;) {
            {
                std::unique_lock lock(shared_->mu);
                seen_ = detail::watch_version(*shared_->core);
                T current = shared_->value;
                lock.unlock();
                if (pred(current)) co_return current;
            }
            auto r = co_await changed();
            if (!r) co_return std::unexpected(r.error());
        }
    }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T initial);
    friend class WatchSender<T>;
    explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> s)
        : shared_(std::move(s)), seen_(detail::watch_version(*shared_->core)) {}

    std::shared_ptr<detail::WatchShared<T>> shared_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    // Dropping the sender closes the channel.
    ~WatchSender() { close(); }

    void send(T value) {
        {
            std::lock_guard lock(shared_->mu);
            shared_->value = std::move(value);
        }
        detail::watch_notify(*shared_->core);
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T initial);
    explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> s) : shared_(std::move(s)) {}

    void close() {
        if (shared_) detail::watch_close(*shared_->core);
        shared_.reset();
    }

    std::shared_ptr<detail::WatchShared<T>> shared_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
    return {WatchSender<T>(shared), WatchReceiver<T>(shared)};
}

}  // namespace velq::rt
