/*
 * Runs coroutines as tasks on a set of worker threads and hands blocking jobs to a second pool
 * that grows on demand. A spawned body gets its own strand and a shared TaskCore, whose completion
 * stores the outcome and then wakes both the coroutines and the threads waiting for it.
 * run_blocking parks its coroutine, queues the job on the pool and posts the coroutine back to its
 * own executor when the job is done. Shutdown takes two steps in order: stop() ends both sets of
 * threads, and join() then waits for them.
 */
#include "framework/runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "framework/runtime/detail/waiters.hpp"

namespace velq::rt {

// ---------------------------------------------------------------------------------------
// Tasks

namespace detail {

// Shared state of one task. The completion handler given to co_spawn holds a reference, so the
// signal and the waiters outlive dropped handles while the task runs.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
public:
    explicit TaskCore(asio::any_io_executor strand) : strand_(std::move(strand)) {}

    const asio::any_io_executor& strand() const { return strand_; }
    asio::cancellation_signal& signal() { return signal_; }

    // Runs on the task's strand (co_spawn delivers its completion there).
    void finish(std::exception_ptr e) {
        std::vector<Waiter> joiners;
        {
            // park() tests finished_ under this same mutex, so a joiner either sees the task
            // finished or is already in the list taken here; none can slip in between and sleep
            // for good.
            std::lock_guard lock(mu_);
            error_ = std::move(e);
            finished_ = true;
            joiners = joiners_.take_all();
        }
        cv_.notify_all();
        wake_all(std::move(joiners));
    }

    // A request that returns at once: the task may still finish normally, and aborting a finished
    // one does nothing. Terminal is the cancellation type that coroutines started by co_spawn
    // accept by default.
    void abort() {
        // Emitted on the strand, where the task's completion also runs: the signal is never
        // touched concurrently, and never after the task has finished.
        asio::post(strand_, [self = shared_from_this()] {
            bool finished;
            {
                std::lock_guard lock(self->mu_);
                finished = self->finished_;
            }
            if (!finished) self->signal_.emit(asio::cancellation_type::terminal);
        });
    }

    bool finished() const {
        std::lock_guard lock(mu_);
        return finished_;
    }

    // Answers the task's exception instead of throwing it; null means the body returned normally.
    // Cancelling the waiter makes park() throw and leaves the task itself running.
    asio::awaitable<std::exception_ptr> wait() {
        co_await park(shared_from_this(), mu_, joiners_, [this] { return finished_; });
        std::lock_guard lock(mu_);
        co_return error_;
    }

    // Thread-blocking counterpart of wait(). It must not be called on the task's own strand,
    // because finish() could then never run there.
    std::exception_ptr block() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return finished_; });
        return error_;
    }

private:
    asio::any_io_executor strand_;
    asio::cancellation_signal signal_;
    // Guards finished_, error_ and joiners_. The signal is kept to the strand instead.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool finished_ = false;
    std::exception_ptr error_;
    WaiterList joiners_;
};

namespace {

// A task spawned from inside another task gets a strand of the underlying context, not a
// strand nested in the parent's strand.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
    using IoStrand = asio::strand<asio::io_context::executor_type>;
    using AnyStrand = asio::strand<asio::any_io_executor>;
    // On the parent's strand a child could never run in parallel with its parent. Removing one
    // level is enough for tasks spawned here, since spawn_task builds its strands on an unwrapped
    // executor.
    if (auto* s = ex.target<IoStrand>()) return s->get_inner_executor();
    if (auto* s = ex.target<AnyStrand>()) return s->get_inner_executor();
    return ex;
}

}  // namespace

std::shared_ptr<TaskCore> spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> body) {
    auto base = base_executor(ex);
    asio::any_io_executor strand;
    // Keeping the concrete io_context type yields the first strand type base_executor looks for;
    // other executors yield the second. A new kind of strand here needs a matching case there.
    if (auto* io = base.target<asio::io_context::executor_type>()) {
        strand = asio::make_strand(*io);
    } else {
        strand = asio::make_strand(base);
    }
    // The core must exist before co_spawn, which binds the coroutine to the core's cancellation
    // slot.
    auto core = std::make_shared<TaskCore>(strand);
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(core->signal().slot(),
                                                [core](std::exception_ptr e) { core->finish(std::move(e)); }));
    return core;
}

void abort_task(const std::shared_ptr<TaskCore>& core) { core->abort(); }

bool task_finished(const TaskCore& core) { return core.finished(); }

// Takes the pointer by value so that the coroutine frame keeps the core alive while it waits.
asio::awaitable<std::exception_ptr> wait_task(std::shared_ptr<TaskCore> core) { co_return co_await core->wait(); }

std::exception_ptr block_until_finished(TaskCore& core) { return core.block(); }

}  // namespace detail

// Matches Boost's system_error with operation_aborted; a std::system_error or another code counts
// as an ordinary failure.
bool is_cancellation(const std::exception& e) noexcept {
    auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    return se && se->code() == asio::error::operation_aborted;
}

// The stored exception has to be rethrown to be inspected. Null, the result of a task that
// succeeded, is not a cancellation.
bool is_cancellation(const std::exception_ptr& e) noexcept {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return is_cancellation(ex);
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------
// Runtime

namespace {
// Set on a worker for as long as it runs the context; null on other threads, including those of
// the blocking pool.
thread_local Runtime* current_runtime = nullptr;
}

// Threads on demand up to a limit; a thread without work for keep_alive ends. After stop()
// no queued job starts; the queue is dropped when the pool goes.
class BlockingPool {
public:
    // A limit of 0 is raised to 1, as otherwise a queued job would never get a thread.
    BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
        : max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive) {}
    ~BlockingPool() {
        stop();
        join();
    }

    void post(std::move_only_function<void()> job) {
        std::list<std::thread> finished;
        {
            std::lock_guard lock(mu_);
            finished.swap(finished_);
            if (stopped_) return;
            queue_.push_back(std::move(job));
            // idle_ still counts threads that were notified but have not yet taken their job, so
            // it is compared with the jobs queued before this one. With 1 idle thread and 1
            // earlier job, 1 > 1 fails and a new thread starts; with 2 idle, 2 > 1 holds and one
            // is woken. At the limit the job waits for a thread to come free.
            if (idle_ > queue_.size() - 1 || running_.size() >= max_threads_) {
                cv_.notify_one();
            } else {
                // The list node comes first because the thread needs its own position to retire.
                // work() begins by taking mu_, held here, so the handle is stored before the
                // thread can move it.
                running_.emplace_back();
                auto self = std::prev(running_.end());
                *self = std::thread([this, self] { work(self); });
            }
        }
        for (auto& t : finished) t.join();
    }

    void stop() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        cv_.notify_all();
    }

    // Call after stop(): jobs already running are waited for, while idle threads leave at once
    // instead of sitting out keep_alive.
    void join() {
        std::list<std::thread> all;
        {
            std::unique_lock lock(mu_);
            // Threads that end on their own move themselves to finished_; wait for the rest.
            exited_.wait(lock, [this] { return running_.empty(); });
            all.swap(finished_);
        }
        for (auto& t : all) t.join();
        std::lock_guard lock(mu_);
        queue_.clear();
    }

private:
    void work(std::list<std::thread>::iterator self) {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            // The predicate is tested once more on timeout, so a job that arrives just then is
            // still taken.
            const bool woken = cv_.wait_for(lock, keep_alive_, [this] { return stopped_ || !queue_.empty(); });
            --idle_;
            if (!woken || stopped_) break;
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            // Destroys the job's captures before the mutex is taken again, so their destructors do
            // not run under it.
            job = nullptr;
            lock.lock();
        }
        // A thread cannot join itself, so it leaves its handle for another to join. Splicing keeps
        // the iterator valid.
        finished_.splice(finished_.end(), running_, self);
        exited_.notify_all();
    }

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable exited_;
    std::deque<std::move_only_function<void()>> queue_;
    std::list<std::thread> running_;
    std::list<std::thread> finished_;
    std::size_t idle_ = 0;
    bool stopped_ = false;
};

struct Runtime::Impl {
    // 0 workers means one per hardware thread but at least 2: 8 reported gives 8, and 0 (unknown)
    // gives 2. An explicit 1 stays 1.
    explicit Impl(Options o)
        : workers(o.workers ? o.workers : std::max<std::size_t>(2, std::thread::hardware_concurrency())),
          context(static_cast<int>(workers)),
          pool(o.blocking_threads, o.blocking_keep_alive) {}

    // Must stay declared before the context, which is constructed from it.
    std::size_t workers;
    // The pool is declared after the context so that it is destroyed first: abandoned jobs
    // still hold work on the context.
    asio::io_context context;
    BlockingPool pool;
    std::mutex mu;
    // Keeps run() from returning while the context has nothing to do.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;
    bool joined = false;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) { start(); }

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::start() {
    std::lock_guard lock(impl_->mu);
    // Does nothing while threads exist or once join() has been called: a joined runtime cannot be
    // restarted.
    if (!impl_->threads.empty() || impl_->joined) return;
    impl_->guard.emplace(impl_->context.get_executor());
    for (std::size_t i = 0; i < impl_->workers; ++i) {
        impl_->threads.emplace_back([this] {
            current_runtime = this;
            impl_->context.run();
            current_runtime = nullptr;
        });
    }
}

// Does not wait. Handlers still queued on the context are left unrun, and a handler or job in
// progress goes on to its end.
void Runtime::stop() {
    std::lock_guard lock(impl_->mu);
    impl_->guard.reset();
    impl_->context.stop();
    impl_->pool.stop();
}

void Runtime::join() {
    check_not_worker();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        // Taken out under the lock so that no thread is joined twice; a later call finds the list
        // empty.
        threads.swap(impl_->threads);
        impl_->joined = true;
    }
    impl_->pool.join();
    for (auto& t : threads) t.join();
}

asio::any_io_executor Runtime::executor() const { return impl_->context.get_executor(); }

std::size_t Runtime::worker_count() const { return impl_->workers; }

Runtime* Runtime::current() noexcept { return current_runtime; }

// A worker that blocks may be waiting for work that needs that very worker. Workers of another
// runtime pass this check.
void Runtime::check_not_worker() const {
    if (current_runtime == this) throw std::logic_error("blocking wait on a runtime worker thread");
}

// ---------------------------------------------------------------------------------------
// Blocking pool

namespace detail {

namespace {

// Settles the race between completion and cancellation: whichever side takes the waiter out under
// mu resumes the coroutine, and the other finds it empty and does nothing.
struct BlockingOp {
    std::mutex mu;
    std::optional<Waiter> waiter;  // empty once completed or cancelled
};

}  // namespace

// Cancelling resumes the awaiter but does not interrupt a job that has started, so the job must
// own what it uses and not refer to the awaiter's frame.
asio::awaitable<void> run_blocking(Runtime& rt, std::move_only_function<void()> job) {
    auto ex = co_await asio::this_coro::executor;
    auto op = std::make_shared<BlockingOp>();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
        [&](WakeHandler handler) {
            // Fetched before the handler is moved into the waiter.
            auto slot = handler.get_cancellation_slot();
            {
                std::lock_guard lock(op->mu);
                op->waiter.emplace(
                    Waiter{std::move(handler), asio::prefer(ex, asio::execution::outstanding_work.tracked)});
                // Connected before the job is posted, since from then on the job may finish and
                // resume the coroutine at any moment.
                if (slot.is_connected()) {
                    slot.assign([op](asio::cancellation_type) {
                        std::optional<Waiter> w;
                        {
                            std::lock_guard g(op->mu);
                            w.swap(op->waiter);
                        }
                        if (w) std::move(*w).complete(asio::error::operation_aborted);
                    });
                }
            }
            rt.impl().pool.post([op, job = std::move(job)]() mutable {
                {
                    std::lock_guard lock(op->mu);
                    if (!op->waiter) return;  // the awaiter gave up before the job started
                }
                // Runs without op->mu, so a cancellation need not wait for the job.
                job();
                std::optional<Waiter> w;
                {
                    std::lock_guard lock(op->mu);
                    w.swap(op->waiter);
                }
                if (w) std::move(*w).complete({});
            });
        },
        asio::use_awaitable);
}

}  // namespace detail

}  // namespace velq::rt
