#pragma once
// The account state as the shell registers it at start: the least the start-up needs until the
// account module provides its own (no service client yet).

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "records/account.hpp"

namespace velq::lib {

// The account state at start: not signed in, no user.
struct AuthState {
    std::filesystem::path cookie_path;
    std::mutex user_mutex;
    std::optional<records::UserInfo> user;
    std::atomic<bool> signed_in{false};
};

}  // namespace velq::lib
