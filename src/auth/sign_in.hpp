#pragma once
// Sign-in (the `login` command): the service accepts the credentials, the account record and
// the cookies are kept, then, under lifecycle_lock, the post-sign-in sync makes config.yaml
// usable for the account, the core is started, and an armed auto-connect connects through the
// core context's connect seam.
//
// Only the service call fails the command ("CODE:{}:{}", "网络连接异常", "HTTP {}", "decode: {}"),
// or a sign-out that started while it ran (kSignedOutMeanwhile: nothing of this sign-in is
// kept, config.yaml is neither replaced nor made direct-only for it, no update time is saved
// and no core is started for it); everything else after the service call is logged, reported
// or turned into the direct-only configuration, and the command answers the record. A sync
// that fails for a passing reason (throttle, download, validation, address) keeps a
// config.yaml with nodes and goes on as if it had been fresh; the direct-only configuration
// comes only for an account without a usable subscription or when there is nothing with nodes
// to keep.
//
// Logs (target velquarrine_dero_lib::auth): warn "post-login subscription sync failed: {}",
// "post-login direct fallback failed: {}", "save post-login subscription update time failed: {}".

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/context.hpp"
#include "clash/context/core_context.hpp"
#include "framework/qt/app.hpp"
#include "records/account.hpp"
#include "subscription/sync/sync.hpp"

namespace velq::auth {

inline constexpr std::string_view kLogTarget = "velquarrine_dero_lib::auth";
inline constexpr std::string_view kSignedOutMeanwhile = "signed out while signing in";

// Runs under the caller's lifecycle_lock. Answers whether config.yaml was replaced; replaces
// it only while `session` is current (SessionEnded otherwise). A download is parsed for the
// start that follows under `parse_ahead_claim` (subscription::parse_ahead).
boost::asio::awaitable<std::expected<bool, subscription::SyncFailure>> post_login_sync(
    clash::CoreContext ctx, records::UserInfo user, subscription::SessionGate session, std::uint64_t parse_ahead_claim);

// Works on the context's account state.
boost::asio::awaitable<std::expected<records::UserInfo, std::string>> login_flow(AuthContext ctx, std::string username,
                                                                                 std::string password);

}  // namespace velq::auth
