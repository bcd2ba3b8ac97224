#pragma once
// Sign-out (`logout`) and the account refresh (`refresh_userinfo`).
//
// logout: closes the session at once (no reply of it keeps a record or a cookie from here),
// tells the service (api_logout, outcome ignored, before lifecycle_lock is requested), then
// under lifecycle_lock disarms auto-connect, takes the connection down, stops the core,
// forgets the account, deletes the cookie file and empties the cookie jar in memory, so the
// ended session is not sent again in this run. Answers null, else the disconnect's error, else
// the stop's error; every step runs whatever the earlier ones gave.
//
// refresh_userinfo: one GET of "userinfo"; the record replaces the stored one (signed_in and
// the cookie file untouched). When the account has no usable subscription while config.yaml
// still has nodes, the direct-only fallback runs under lifecycle_lock. Errors: the service
// failure as "CODE:{}:{}" / "网络连接异常" / "HTTP {}" / "decode: {}", the fallback's text, or
// kRefreshSignedOut when a sign-out in this run left nobody signed in (the record is not kept
// and nothing else runs; see AuthState), or started before the fallback's write (nothing is
// written).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/replies.hpp"
#include "auth/context.hpp"
#include "records/account.hpp"

namespace velq::auth {

inline constexpr std::string_view kRefreshSignedOut = "signed out";

// Both work on the context's account state.
boost::asio::awaitable<std::expected<void, std::string>> logout(AuthContext ctx);
boost::asio::awaitable<std::expected<records::UserInfo, std::string>> refresh_userinfo(AuthContext ctx);

// The account record as the service has it now, and whether it was kept as the stored user.
struct FetchedUser {
    records::UserInfo user;
    bool kept = false;
    std::uint64_t session = 0;  // the session epoch it was asked in
};

// One GET of "userinfo" (no retry); the record is kept through AuthState::store_refreshed_user,
// so a sign-out that started meanwhile wins. The refresh and the subscription update both ask
// this way.
boost::asio::awaitable<std::expected<FetchedUser, api_client::ApiError>> fetch_and_keep_user(AuthState& auth);

}  // namespace velq::auth
