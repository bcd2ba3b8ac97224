#include "auth/sign_out.hpp"

#include <filesystem>
#include <utility>

#include "api_client/replies.hpp"
#include "auth/state/auth_state.hpp"
#include "clash/core_process.hpp"
#include "clash/state/core_state.hpp"
#include "framework/http/async.hpp"
#include "subscription/core_config.hpp"
#include "subscription/reload/reload.hpp"
#include "subscription/update_guards.hpp"

namespace velq::auth {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<std::expected<void, std::string>> logout(clash::CoreContext ctx, std::shared_ptr<AuthState> account) {
    AuthState& auth = *account;
    // From here no sign-in or refresh that is still under way can bring the user back.
    auth.invalidate_session();
    http::Request request;
    request.url = api_client::service_url(api_client::api_base(auth.api), "logout");
    request.skip_success_body = true;
    auto sending = http::async_request(auth.api.client, std::move(request));
    (void)co_await std::move(sending);

    auto lifecycle = co_await ctx.core().lifecycle_lock.lock();
    ctx.pending_auto_connect->set(false);
    auto disconnecting = ctx.disconnect();
    auto disconnected = co_await std::move(disconnecting);
    auto stopping = clash::stop_core_and_wait(ctx);
    auto stopped = co_await std::move(stopping);
    auth.end_session();

    if (!disconnected) co_return disconnected;
    co_return stopped;
}

asio::awaitable<std::expected<records::UserInfo, std::string>> refresh_userinfo(clash::CoreContext ctx) {
    auto& auth = ctx.app.fetch<AuthState>();
    const std::uint64_t epoch = auth.session_epoch();
    auto fetching = api_client::api_get_envelope<records::UserInfo>(auth.api, "userinfo");
    auto user = co_await std::move(fetching);
    if (!user) co_return std::unexpected(api_client::format_api_error(user.error()));
    if (!auth.store_refreshed_user(epoch, *user)) co_return std::unexpected(std::string(kRefreshSignedOut));
    auto reason = subscription::check_subscription_availability(*user);
    if (!reason) co_return std::move(*user);

    auto lifecycle = co_await ctx.core().lifecycle_lock.lock();
    if (!subscription::config_has_nodes(ctx.config_path)) co_return std::move(*user);
    auto falling_back = subscription::apply_direct_fallback(ctx, std::move(*reason));
    if (auto fallback = co_await std::move(falling_back); !fallback)
        co_return std::unexpected(std::move(fallback.error()));
    co_return std::move(*user);
}

}  // namespace velq::auth
