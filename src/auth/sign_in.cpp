#include "auth/sign_in.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "api_client/login.hpp"
#include "api_client/replies.hpp"
#include "auth/state/auth_state.hpp"
#include "clash/core_events.hpp"
#include "clash/core_start.hpp"
#include "clash/state/core_state.hpp"
#include "config/settings.hpp"
#include "framework/logging.hpp"
#include "subscription/core_config.hpp"
#include "subscription/download.hpp"
#include "subscription/sync/sync.hpp"
#include "subscription/update_guards.hpp"

namespace velq::auth {

namespace asio = boost::asio;
using subscription::SyncFailure;
using SyncAnswer = std::expected<bool, SyncFailure>;

asio::awaitable<SyncAnswer> post_login_sync(clash::CoreContext ctx, records::UserInfo user,
                                            subscription::SessionGate session, std::uint64_t parse_ahead_claim) {
    if (auto verdict = subscription::account_verdict(user)) co_return std::unexpected(std::move(*verdict));
    if (subscription::fresh_with_nodes(ctx)) co_return false;
    if (auto passed = subscription::update_throttle_check(*ctx.last_subscription_download); !passed) {
        co_return std::unexpected(SyncFailure{std::move(passed.error())});
    }
    if (auto checked = subscription::check_subscription_url(user.pc_sub); !checked) {
        co_return std::unexpected(SyncFailure{std::move(checked.error())});
    }
    subscription::SyncSteps steps(std::move(session));
    steps.staging_extension = "login.yaml";
    steps.download_text = subscription::DownloadText::Log;
    steps.install = subscription::install_by_rename("save login subscription");
    steps.parse_ahead_claim = parse_ahead_claim;
    auto syncing = subscription::download_and_install(ctx, std::move(user.pc_sub), std::move(steps));
    if (auto synced = co_await std::move(syncing); !synced) co_return std::unexpected(std::move(synced.error()));
    ctx.set_subscription_notice(std::nullopt);
    co_return true;
}

asio::awaitable<std::expected<records::UserInfo, std::string>> login_flow(AuthContext auth_ctx, std::string username,
                                                                          std::string password) {
    const clash::CoreContext& ctx = auth_ctx.core;
    AuthState& auth = auth_ctx.account();
    const std::uint64_t epoch = auth.session_epoch();
    auto signing_in = api_client::api_login(auth.api, std::move(username), std::move(password));
    auto accepted = co_await std::move(signing_in);
    if (!accepted) co_return std::unexpected(api_client::format_api_error(accepted.error()));
    if (!auth.begin_session(epoch, accepted->user, *accepted->cookies))
        co_return std::unexpected(std::string(kSignedOutMeanwhile));
    records::UserInfo user = std::move(accepted->user);

    // A sign-out raises the epoch before it waits for this lock, so it may end the session at
    // any point below: the sync's install and the fallback's write check it in one step with
    // the write (SessionGate), and nothing after them runs for an ended session.
    const subscription::SessionGate session = auth_ctx.session_gate(epoch);
    const auto signed_out = [] { return std::unexpected(std::string(kSignedOutMeanwhile)); };
    auto lifecycle = co_await ctx.core().lifecycle_lock.lock();
    if (!session.current()) co_return signed_out();
    subscription::ensure_data_dirs(ctx.data_dir);
    const auto logger = log::get(kLogTarget);

    // The download's parse made for the start (parse_ahead) is not held past the sign-in,
    // whichever way it ends: a failed sync, a sign-out, a core kept running that read nothing,
    // a check that threw or a cancel while the parse still runs (it then keeps nothing).
    struct ParseAheadClaim {
        std::uint64_t number = subscription::claim_parse_ahead();
        ~ParseAheadClaim() { subscription::end_parse_ahead_claim(number); }
    } const parse_ahead;
    bool replaced = false;
    auto synced = co_await post_login_sync(ctx, user, session, parse_ahead.number);
    if (synced) {
        replaced = *synced;
    } else if (synced.error().kind == SyncFailure::Kind::SessionEnded) {
        co_return signed_out();
    } else {
        logger->warn("post-login subscription sync failed: {}", synced.error().text);
        // A passing failure keeps a configuration with nodes; the sign-in goes on with it.
        auto falling_back = subscription::fall_back_if_needed(ctx, std::move(synced.error()),
                                                              subscription::FallbackWhen::VerdictOrNothingToKeep,
                                                              session);
        auto fallback = co_await std::move(falling_back);
        if (!fallback) {
            // apply_direct_fallback has recorded it as the core's error for the interface.
            logger->warn("post-login direct fallback failed: {}", fallback.error());
            co_return user;
        }
        if (*fallback == subscription::Fallback::SessionEnded) co_return signed_out();
    }

    if (!session.current()) co_return signed_out();
    const bool connect = std::exchange(*ctx.pending_auto_connect->lock(), false);
    auto starting = clash::start_core(ctx);
    if (auto started = co_await std::move(starting); !started) co_return user;

    if (replaced) {
        if (auto saved = subscription::save_subscription_update_time(config::settings_json_path(ctx.data_dir));
            !saved) {
            logger->warn("save post-login subscription update time failed: {}", saved.error());
        }
    }
    if (connect && subscription::config_has_nodes(ctx.config_path)) {
        auto connecting = ctx.connect();
        if (auto connected = co_await std::move(connecting); !connected)
            clash::report_core_error(ctx, connected.error());
    }
    co_return user;
}

}  // namespace velq::auth
