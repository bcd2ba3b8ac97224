#pragma once
// Hands closures to the Qt event loop from any thread without waiting for it.

#include <functional>
#include <mutex>
#include <thread>

class QObject;

namespace velq::shell::detail {

class MainThread {
public:
    // `target` lives on the main thread; closures run in its context.
    void attach(QObject* target);
    // After this, post() drops closures. Called on the main thread before the target goes.
    void detach();
    bool post(std::function<void()> fn);
    bool is_main_thread() const;

    // Without an event loop (headless applications): closures go to `queue`, whose thread
    // counts as the main thread.
    void attach_queue(std::function<bool(std::function<void()>)> queue, std::thread::id thread);

private:
    mutable std::mutex mutex_;
    QObject* target_ = nullptr;
    std::function<bool(std::function<void()>)> queue_;
    std::thread::id main_id_;
};

}  // namespace velq::shell::detail
