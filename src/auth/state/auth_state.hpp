#pragma once
// The account state, installed once by the setup hook right after AppState
// (lib::install_account) and kept until the process ends; sign-in, sign-out and the account
// refresh are handed it in their AuthContext, the update flow reaches it through its
// UpdateAccount seam.
//
//   cookie_path  `cookies.json` in the `mirvek-configs` folder of AppState's data_dir
//   api          the account service client (api_client/api_client.hpp)
//   user         the signed-in account's record under `user_mutex`: none at start; set by
//                sign-in and the account refresh (the subscription update asks through the
//                refresh), cleared by sign-out; read by `me` and by
//                discovery's answer
//   signed_in    false at start; true after sign-in, false after sign-out
//
// Sign-out always wins: it raises the session epoch when it starts and again when it clears
// the account, and sign-in and the account refresh keep what the service answered only when
// the epoch has not moved since they asked. After a sign-out has answered, only a new sign-in
// brings a user back; a refresh stores a record only while signed in, or before any sign-out
// of this run (a restart with cookies the service still accepts).
//
// Locks: `user_mutex` is held for one read or one write, never across an await (lock order:
// see AppState in config/app_state/app_state.hpp). `session_mutex` is taken before it, around a whole
// store or clear of the session (record, flag, cookie file and jar), never across an await.

#include <atomic>
#include <cstdint>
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

    // The epoch to hand to the store calls below, read before the service is asked.
    std::uint64_t session_epoch();
    // Sign-in: stores the user, sets signed_in and writes the cookie file, unless a sign-out
    // has started since `epoch`; then nothing is stored and the late session's cookies are
    // dropped from the jar (unless someone signed in again meanwhile). Answers whether stored.
    bool begin_session(std::uint64_t epoch, const records::UserInfo& user);
    // Refresh: replaces the record when the epoch has not moved and the user is signed in or
    // no sign-out has run in this process. Answers whether stored.
    bool store_refreshed_user(std::uint64_t epoch, const records::UserInfo& user);
    // Sign-out, first step: from now on no earlier sign-in or refresh can store anything.
    void invalidate_session();
    // Sign-out, last step: forgets the user, clears signed_in, deletes the cookie file and
    // empties the jar.
    void end_session();

private:
    std::mutex session_mutex_;
    std::uint64_t epoch_ = 0;  // under session_mutex_
};

// write_cookie_file(api, cookie_path); a failure only warns "failed to save cookies: {}"
// (target velquarrine_dero_lib::auth). Called by sign-in after it stored the user.
void save_cookies(AuthState& auth);

}  // namespace velq::auth
