#pragma once
// Spawned tasks and their handles.
//
// Every task runs on a strand of its own, so one task's coroutines never run concurrently
// with each other (children started by select/with_timeout share the strand), while
// different tasks run in parallel on the runtime's threads.
//
// A Task handle is detached by nature: dropping it leaves the task running. abort() asks the
// task to stop: the coroutine sees the cancellation at its current or next suspension point
// and unwinds with boost::system::system_error(operation_aborted).

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velq::rt {

namespace asio = boost::asio;

namespace detail {

class TaskCore;

std::shared_ptr<TaskCore> spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> body);
void abort_task(const std::shared_ptr<TaskCore>& core);
bool task_finished(const TaskCore& core);
// Waits until the task ended; returns the exception it ended with (null when it succeeded).
asio::awaitable<std::exception_ptr> wait_task(std::shared_ptr<TaskCore> core);
// The same, blocking the calling thread.
std::exception_ptr block_until_finished(TaskCore& core);

template <class T>
struct ResultSlot {
    std::optional<T> value;
};
template <>
struct ResultSlot<void> {};

template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> body, std::shared_ptr<ResultSlot<T>> out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
    } else {
        out->value.emplace(co_await std::move(body));
    }
}

}  // namespace detail

// True for the exception a cancelled (aborted, timed-out, lost select) operation ends with.
bool is_cancellation(const std::exception_ptr& e) noexcept;
bool is_cancellation(const std::exception& e) noexcept;

template <class T>
class Task {
public:
    Task() = default;

    // Cancels the task at its next suspension point. Idempotent; does nothing once finished.
    void abort() const {
        if (core_) detail::abort_task(core_);
    }

    bool is_finished() const { return core_ && detail::task_finished(*core_); }

    // Waits for the task's end and answers its value, or rethrows the exception it ended
    // with (system_error(operation_aborted) after abort()). A non-void value is moved out,
    // so it can be taken once; a second join() of such a task throws std::logic_error.
    asio::awaitable<T> join() const {
        auto error = co_await detail::wait_task(core_);
        co_return take(error);
    }

    // join() for threads outside the runtime.
    T join_blocking() const { return take(detail::block_until_finished(*core_)); }

    explicit operator bool() const { return static_cast<bool>(core_); }

private:
    template <class U>
    friend Task<U> spawn(const asio::any_io_executor& ex, asio::awaitable<U> body);

    T take(const std::exception_ptr& error) const {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) {
            if (!result_->value) throw std::logic_error("task result already taken");
            T out = std::move(*result_->value);
            result_->value.reset();
            return out;
        }
    }

    std::shared_ptr<detail::TaskCore> core_;
    std::shared_ptr<detail::ResultSlot<T>> result_;
};

// Starts `body` as a task on (a new strand of) `ex`.
template <class T>
Task<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
    Task<T> task;
    task.result_ = std::make_shared<detail::ResultSlot<T>>();
    task.core_ = detail::spawn_task(ex, detail::run_into<T>(std::move(body), task.result_));
    return task;
}

}  // namespace velq::rt
