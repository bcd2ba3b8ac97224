/*
 * Ends the session on request and refreshes the account record of a running one. Sign-out
 * invalidates the session before its first wait, then tells the service, and only then takes
 * lifecycle_lock to take the core down. A refresh carries the epoch it started with into its later
 * writes, so that a reply which outlives its session is not kept.
 */
#include "auth/sign_out.hpp"

#include <utility>

#include "api_client/login.hpp"
#include "api_client/replies.hpp"
#include "auth/state/auth_state.hpp"
#include "clash/core_process.hpp"
#include "clash/state/core_state.hpp"
#include "subscription/sync/sync.hpp"

namespace velq::auth {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, std::string>> logout(AuthContext auth_ctx) {
    const clash::CoreContext& ctx = auth_ctx.core;
    AuthState& auth = auth_ctx.account();
    // From here no sign-in or refresh that is still under way can bring the user back.
    auth.invalidate_session();
    // The result is discarded, so an error answered by the service call does not stop the local
    // sign-out.
    auto sending = api_client::api_logout(auth.api);
    (void)co_await std::move(sending);

    auto lifecycle = co_await ctx.core().lifecycle_lock.lock();
    // login_flow consumes this flag under the same lock, so clearing it here keeps a later sign-in
    // from connecting on an old request.
    ctx.pending_auto_connect->set(false);
    auto disconnecting = ctx.disconnect();
    auto disconnected = co_await std::move(disconnecting);
    auto stopping = clash::stop_core_and_wait(ctx);
    auto stopped = co_await std::move(stopping);
    auth.end_session();

    // A failed disconnect has not kept the core from being stopped or the session from being
    // ended. When both steps failed, the disconnect error is the one answered.
    if (!disconnected) co_return disconnected;
    co_return stopped;
}

asio::awaitable<std::expected<FetchedUser, api_client::ApiError>> fetch_and_keep_user(AuthState& auth) {
    // Read before the request: an epoch read after the reply could belong to a newer session and
    // let this record into it.
    const std::uint64_t epoch = auth.session_epoch();
    auto fetching = api_client::api_get_envelope<records::UserInfo>(auth.api, "userinfo");
    auto user = co_await std::move(fetching);
    if (!user) co_return std::unexpected(std::move(user.error()));
    FetchedUser fetched;
    fetched.session = epoch;
    fetched.kept = auth.store_refreshed_user(epoch, *user);
    fetched.user = std::move(*user);
    co_return fetched;
}

asio::awaitable<std::expected<records::UserInfo, std::string>> refresh_userinfo(AuthContext auth_ctx) {
    const clash::CoreContext& ctx = auth_ctx.core;
    auto fetching = fetch_and_keep_user(auth_ctx.account());
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(api_client::format_api_error(fetched.error()));
    if (!fetched->kept) co_return std::unexpected(std::string(kRefreshSignedOut));
    auto verdict = subscription::account_verdict(fetched->user);
    // Without a verdict against the account the configuration is left alone and lifecycle_lock is
    // not waited for.
    if (!verdict) co_return std::move(fetched->user);

    auto lifecycle = co_await ctx.core().lifecycle_lock.lock();
    auto falling_back = subscription::fall_back_if_needed(ctx, std::move(*verdict),
                                                          subscription::FallbackWhen::VerdictWithNodes,
                                                          auth_ctx.session_gate(fetched->session));
    auto fallback = co_await std::move(falling_back);
    if (!fallback) co_return std::unexpected(std::move(fallback.error()));
    // A sign-out that started since the record was kept: nothing is written for it.
    if (*fallback == subscription::Fallback::SessionEnded) co_return std::unexpected(std::string(kRefreshSignedOut));
    // The verdict itself is no error for the caller: once the fallback step has succeeded, the
    // record is answered as usual.
    co_return std::move(fetched->user);
}

}  // namespace velq::auth
