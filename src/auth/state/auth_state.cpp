#include "auth/state/auth_state.hpp"

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"

namespace velq::auth {

AuthState::AuthState() : api(api_client::build_api_client({}, api_client::ServiceSettings{})) {}

AuthState::AuthState(std::filesystem::path path, api_client::ApiClient client)
    : cookie_path(std::move(path)), api(std::move(client)) {}

std::optional<records::UserInfo> AuthState::user_snapshot() {
    std::lock_guard lock(user_mutex);
    return user;
}

void save_cookies(AuthState& auth) {
    if (auto saved = api_client::write_cookie_file(auth.api, auth.cookie_path); !saved) {
        log::get("velquarrine_dero_lib::auth")->warn("failed to save cookies: {}", saved.error());
    }
}

}  // namespace velq::auth
