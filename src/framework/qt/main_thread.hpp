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

private:
    mutable std::mutex mutex_;
    QObject* target_ = nullptr;
    std::thread::id main_id_;
};

}  // namespace velq::shell::detail
