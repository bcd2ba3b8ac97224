#include "auth/state/auth_state.hpp"

#include <spdlog/spdlog.h>

#include "framework/files.hpp"
#include "framework/logging.hpp"

namespace velq::auth {

namespace {

// The one place the user record is written: sign-in, refresh (and the update's account read
// through it) and sign-out all come here, each under the session mutex.
void replace_user(AuthState& auth, std::optional<records::UserInfo> record) {
    std::lock_guard lock(auth.user_mutex);
    auth.user = std::move(record);
}

}  // namespace

AuthState::AuthState() : api(api_client::build_api_client({}, api_client::ServiceSettings{})) {}

AuthState::AuthState(std::filesystem::path path, api_client::ApiClient client)
    : cookie_path(std::move(path)), api(std::move(client)) {}

std::optional<records::UserInfo> AuthState::user_snapshot() {
    std::lock_guard lock(user_mutex);
    return user;
}

std::uint64_t AuthState::session_epoch() {
    std::lock_guard lock(session_mutex_);
    return epoch_;
}

bool AuthState::begin_session(std::uint64_t epoch, const records::UserInfo& record) {
    std::lock_guard lock(session_mutex_);
    if (epoch != epoch_) {
        // The reply set this session's cookies in the jar; a sign-out has ended it.
        if (!signed_in.load()) api.cookies->clear();
        return false;
    }
    replace_user(*this, record);
    signed_in.store(true);
    // The first sign-in of a fresh install finds no folder yet; the session must still be kept.
    if (!cookie_path.empty()) (void)files::create_private_dirs(cookie_path.parent_path());
    save_cookies(*this);
    return true;
}

bool AuthState::store_refreshed_user(std::uint64_t epoch, const records::UserInfo& record) {
    std::lock_guard lock(session_mutex_);
    if (epoch != epoch_ || (epoch_ != 0 && !signed_in.load())) return false;
    replace_user(*this, record);
    return true;
}

void AuthState::invalidate_session() {
    std::lock_guard lock(session_mutex_);
    ++epoch_;
}

void AuthState::end_session() {
    std::lock_guard lock(session_mutex_);
    ++epoch_;
    replace_user(*this, std::nullopt);
    signed_in.store(false);
    std::error_code ignored;
    if (std::filesystem::exists(cookie_path, ignored)) std::filesystem::remove(cookie_path, ignored);
    api.cookies->clear();
}

void save_cookies(AuthState& auth) {
    if (auto saved = api_client::write_cookie_file(auth.api, auth.cookie_path); !saved) {
        log::get("velquarrine_dero_lib::auth")->warn("failed to save cookies: {}", saved.error());
    }
}

}  // namespace velq::auth
