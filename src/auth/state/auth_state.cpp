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

std::uint64_t AuthState::session_epoch() { return api_client::session_epoch(api); }

bool AuthState::session_current(std::uint64_t epoch) {
    return run_if_current(epoch, [] {});
}

bool AuthState::run_if_current(std::uint64_t epoch, const std::function<void()>& act) {
    std::lock_guard lock(api.session->mutex);
    if (epoch != api.session->epoch || !api.session->open) return false;
    act();
    return true;
}

bool AuthState::begin_session(std::uint64_t epoch, const records::UserInfo& record, const http::HeldCookies& cookies) {
    auto& session = *api.session;
    std::lock_guard lock(session.mutex);
    // A sign-out has ended this sign-in's session: its cookies never reach the jar.
    if (epoch != session.epoch) return false;
    api_client::store_held_cookies(*api.cookies, cookies);
    replace_user(*this, record);
    signed_in.store(true);
    session.open = true;
    // The first sign-in of a fresh install finds no folder yet; the session must still be kept.
    if (!cookie_path.empty()) (void)files::create_private_dirs(cookie_path.parent_path());
    save_cookies(*this);
    return true;
}

bool AuthState::store_refreshed_user(std::uint64_t epoch, const records::UserInfo& record) {
    std::lock_guard lock(api.session->mutex);
    if (epoch != api.session->epoch || !api.session->open) return false;
    replace_user(*this, record);
    return true;
}

std::vector<api_client::ExportedCookie> AuthState::signed_in_cookies() {
    std::lock_guard lock(api.session->mutex);
    // A sign-out under way has closed the session while signed_in still reads true.
    if (!signed_in.load() || !api.session->open) return {};
    return api_client::export_cookies(api);
}

void AuthState::invalidate_session() {
    std::lock_guard lock(api.session->mutex);
    ++api.session->epoch;
    api.session->open = false;
}

void AuthState::end_session() {
    std::lock_guard lock(api.session->mutex);
    ++api.session->epoch;
    api.session->open = false;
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
