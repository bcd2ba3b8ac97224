#pragma once
// The account state, registered once by the setup hook right after AppState and kept until
// the process ends; every user fetches it from the registry by type.
//
//   cookie_path  `cookies.json` in the `mirvek-configs` folder of AppState's data_dir
//   api          the account service client (api_client/api_client.hpp)
//   user         the signed-in account's record under `user_mutex`: none at start; set by
//                sign-in and the account refresh, cleared by sign-out; read by `me` and by
//                discovery's answer
//   signed_in    false at start; true after sign-in, false after sign-out
//
// Locks: `user_mutex` is held for one read or one write, never across an await (lock order:
// see AppState in config/app_state/app_state.hpp).

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "api_client/api_client.hpp"
#include "records/account.hpp"

namespace velq::auth {

struct AuthState {
    // A client without a cookie file and with the default service settings (tests).
    AuthState();
    AuthState(std::filesystem::path cookie_path, api_client::ApiClient api);

    std::filesystem::path cookie_path;
    api_client::ApiClient api;
    std::mutex user_mutex;
    std::optional<records::UserInfo> user;
    std::atomic<bool> signed_in{false};

    // A copy of the user record, taken under its mutex.
    std::optional<records::UserInfo> user_snapshot();
};

// write_cookie_file(api, cookie_path); a failure only warns "failed to save cookies: {}"
// (target velquarrine_dero_lib::auth). Called by sign-in after it stored the user.
void save_cookies(AuthState& auth);

}  // namespace velq::auth
