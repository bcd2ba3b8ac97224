#pragma once
// Parking of coroutines on a list guarded by the owner's std::mutex. Internal to the
// runtime's .cpp files: it pulls in the heavy Asio completion machinery.
//
// A parked coroutine is resumed by posting its handler to its own executor, never inline,
// so no waiter ever runs while a std::mutex of the runtime is held. Cancellation (the
// coroutine's cancellation slot) removes the waiter if it is still parked; a waiter that was
// already woken completes normally and sees the cancellation at its next suspension point.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velq::rt::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using WakeHandler = asio::any_completion_handler<void(error_code)>;

// One parked coroutine: its handler and its executor (with outstanding work, so the
// context does not run dry while it waits).
struct Waiter {
    WakeHandler handler;
    asio::any_io_executor executor;
    std::int64_t key = 0;

    void complete(error_code ec) && {
        asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
};

// FIFO of waiters; the owner's mutex guards it.
class WaiterList {
public:
    std::uint64_t push(Waiter w) {
        auto id = next_id_++;
        items_.emplace_back(id, std::move(w));
        return id;
    }

    std::optional<Waiter> remove(std::uint64_t id) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->first == id) {
                Waiter w = std::move(it->second);
                items_.erase(it);
                return w;
            }
        }
        return std::nullopt;
    }

    std::optional<Waiter> pop_front() {
        if (items_.empty()) return std::nullopt;
        Waiter w = std::move(items_.front().second);
        items_.pop_front();
        return w;
    }

    std::vector<Waiter> take_all() {
        std::vector<Waiter> out;
        out.reserve(items_.size());
        for (auto& item : items_) out.push_back(std::move(item.second));
        items_.clear();
        return out;
    }

    template <class Pred>
    std::vector<Waiter> take_if(Pred pred) {
        std::vector<Waiter> out;
        for (auto it = items_.begin(); it != items_.end();) {
            if (pred(it->second.key)) {
                out.push_back(std::move(it->second));
                it = items_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }

private:
    std::uint64_t next_id_ = 1;
    std::list<std::pair<std::uint64_t, Waiter>> items_;
};

inline void wake_all(std::vector<Waiter> waiters, error_code ec = {}) {
    for (auto& w : waiters) std::move(w).complete(ec);
}

// Parks the calling coroutine on `list` unless `ready()`, evaluated under `mu`, answers
// true (it is asked again before parking; it must act only when it answers true). Returns when woken; throws system_error(operation_aborted) when cancelled while
// parked. `keep` keeps the owner of `mu` and `list` alive for the cancellation handler.
template <class Ready>
asio::awaitable<void> park(std::shared_ptr<void> keep, std::mutex& mu, WaiterList& list, Ready&& ready,
                           std::int64_t key = 0) {
    {
        std::lock_guard lock(mu);
        if (ready()) co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
        [&](WakeHandler handler) {
            auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
            std::unique_lock lock(mu);
            if (ready()) {
                lock.unlock();
                Waiter{std::move(handler), work, key}.complete({});
                return;
            }
            auto slot = handler.get_cancellation_slot();
            auto id = list.push(Waiter{std::move(handler), work, key});
            // Assigned under the lock: nobody can pop and resume the waiter before it is set.
            if (slot.is_connected()) {
                slot.assign([keep, &mu, &list, id](asio::cancellation_type) {
                    std::optional<Waiter> w;
                    {
                        std::lock_guard g(mu);
                        w = list.remove(id);
                    }
                    if (w) std::move(*w).complete(asio::error::operation_aborted);
                });
            }
        },
        asio::use_awaitable);
}

}  // namespace velq::rt::detail
