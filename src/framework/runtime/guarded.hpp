#pragma once
// A value behind its own mutex, for short sections that never wait: take the mutex for one
// read (get), one write (set) or one section (lock) and never hold it across an await.

#include <mutex>
#include <utility>

namespace velq::rt {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Holds the mutex for as long as it lives.
    class Access {
    public:
        explicit Access(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Access lock() { return Access(*this); }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace velq::rt
