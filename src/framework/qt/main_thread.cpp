#include "framework/qt/main_thread.hpp"

#include <QMetaObject>
#include <QObject>

namespace velq::shell::detail {

void MainThread::attach(QObject* target) {
    std::lock_guard lock(mutex_);
    target_ = target;
    main_id_ = std::this_thread::get_id();
}

void MainThread::detach() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
    queue_ = nullptr;
}

void MainThread::attach_queue(std::function<bool(std::function<void()>)> queue, std::thread::id thread) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
    main_id_ = thread;
}

bool MainThread::post(std::function<void()> fn) {
    // Posting under the lock keeps the target alive until the event is queued; Qt drops queued
    // events of an object that is deleted later.
    std::lock_guard lock(mutex_);
    if (target_ == nullptr) return queue_ ? queue_(std::move(fn)) : false;
    return QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
}

bool MainThread::is_main_thread() const {
    std::lock_guard lock(mutex_);
    return (target_ != nullptr || queue_) && std::this_thread::get_id() == main_id_;
}

}  // namespace velq::shell::detail
