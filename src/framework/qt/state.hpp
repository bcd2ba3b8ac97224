#pragma once
// Typed state registry: one value per type, registered once, alive until the registry ends.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace velq::shell {

// Fetching a state that was never registered is a programming error: it aborts with a
// message that names the type.
[[noreturn]] void abort_missing_state(std::string_view type_name);

class StateRegistry {
public:
    // Stores `value` under T. When a T is already registered the first one stays and the
    // answer is false.
    template <class T>
    bool register_state(std::shared_ptr<T> value) {
        std::unique_lock lock(mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T, class... Args>
    bool emplace(Args&&... args) {
        return register_state<T>(std::make_shared<T>(std::forward<Args>(args)...));
    }

    // The registered T, or nullptr. References stay valid as long as the registry: entries
    // are never removed or replaced.
    template <class T>
    T* try_fetch() const {
        std::shared_lock lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    template <class T>
    T& fetch() const {
        if (T* found = try_fetch<T>()) return *found;
        abort_missing_state(typeid(T).name());
    }

    // The shared owner, for code that must outlive a borrowed reference.
    template <class T>
    std::shared_ptr<T> fetch_shared() const {
        std::shared_lock lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) {
            lock.unlock();
            abort_missing_state(typeid(T).name());
        }
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace velq::shell
