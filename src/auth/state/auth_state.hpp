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
// the account (the service client's SessionCell), and sign-in, the account refresh and every
// service reply keep what the service answered (record or cookies) only when the epoch has
// not moved since they asked. From a sign-out's start only a new sign-in brings a user or a
// cookie back; a refresh stores a record, and a reply its cookies, only while signed in, or
// before any sign-out of this run (a restart with cookies the service still accepts).
//
// Locks: `user_mutex` is held for one read or one write, never across an await (lock order:
// see AppState in config/app_state/app_state.hpp). The session mutex (api.session) is taken
// before it and before the jar's lock, around a whole store or clear of the session (record,
// flag, cookie file and jar) and around one gated write (run_if_current), never across an
// await.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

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
    // Whether the session of `epoch` is still current: no sign-out has started since, and none
    // had started without a sign-in after it.
    bool session_current(std::uint64_t epoch);
    // Runs `act` (short, synchronous, never awaits) only while the session of `epoch` is
    // current, under the session mutex that a sign-out's start (invalidate_session) takes:
    // a write for the session is never made once its sign-out has started. Answers whether it
    // ran.
    bool run_if_current(std::uint64_t epoch, const std::function<void()>& act);
    // Sign-in: stores the sign-in reply's cookies in the jar and the user, sets signed_in and
    // writes the cookie file, unless a sign-out has started since `epoch`; then nothing of it
    // is stored. Answers whether stored.
    bool begin_session(std::uint64_t epoch, const records::UserInfo& user, const http::HeldCookies& cookies);
    // Refresh: replaces the record when the session of `epoch` is current. Answers whether
    // stored.
    bool store_refreshed_user(std::uint64_t epoch, const records::UserInfo& user);
    // The jar's cookies for the panel window while signed in; none otherwise.
    std::vector<api_client::ExportedCookie> signed_in_cookies();
    // Sign-out, first step: from now on no earlier sign-in or refresh can store anything.
    void invalidate_session();
    // Sign-out, last step: forgets the user, clears signed_in, deletes the cookie file and
    // empties the jar.
    void end_session();
};

// write_cookie_file(api, cookie_path); a failure only warns "failed to save cookies: {}"
// (target velquarrine_dero_lib::auth). Called by sign-in after it stored the user.
void save_cookies(AuthState& auth);

}  // namespace velq::auth
