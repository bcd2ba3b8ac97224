#include "auth/sign_in.hpp"

#include <filesystem>
#include <utility>

#include <spdlog/spdlog.h>

#include "api_client/login.hpp"
#include "api_client/replies.hpp"
#include "auth/state/auth_state.hpp"
#include "clash/core_events.hpp"
#include "clash/core_start.hpp"
#include "clash/state/core_state.hpp"
#include "config/settings.hpp"
#include "framework/files.hpp"
#include "framework/logging.hpp"
#include "subscription/core_config.hpp"
#include "subscription/download.hpp"
#include "subscription/file_io.hpp"
#include "subscription/reload/reload.hpp"
#include "subscription/update_guards.hpp"
#include "subscription/validate/validate.hpp"
#include "user_agent/user_agent.hpp"

namespace velq::auth {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SyncResult = std::expected<bool, SyncFailure>;

namespace {

SyncResult sync_failed(std::string text, bool account_verdict = false) {
    return std::unexpected(SyncFailure{std::move(text), account_verdict});
}

// Download, validation and replace of config.yaml through config.login.yaml.
asio::awaitable<SyncResult> download_for_login(clash::CoreContext ctx, std::string address, std::string secret) {
    auto client = subscription::build_subscription_client(user_agent::USER_AGENT());
    if (!client) co_return sync_failed(std::move(client.error()));
    if (auto passed = subscription::update_throttle_check(*ctx.last_subscription_download); !passed) {
        co_return sync_failed(std::move(passed.error()));
    }
    if (auto checked = subscription::check_subscription_url(address); !checked) {
        co_return sync_failed(std::move(checked.error()));
    }
    const fs::path login_path = files::staging_path(ctx.config_path, "login.yaml");
    auto downloading = subscription::download_subscription_file(*client, std::move(address), std::move(secret),
                                                                login_path);
    auto downloaded = co_await std::move(downloading);
    SyncResult result = true;
    if (!downloaded) {
        result = sync_failed(downloaded.error().log_text());
    } else if (auto validated = co_await subscription::validate_subscription(ctx, login_path); !validated) {
        result = sync_failed(std::move(validated.error()));
    } else {
        std::error_code renamed;
        fs::rename(login_path, ctx.config_path, renamed);
        if (renamed) {
            result = sync_failed(
                fmt::format("save login subscription: {}", subscription::file_io::os_error_text(renamed)));
        }
    }
    std::error_code ignored;
    fs::remove(login_path, ignored);
    co_return result;
}

}  // namespace

asio::awaitable<SyncResult> post_login_sync(clash::CoreContext ctx, records::UserInfo user) {
    if (auto verdict = subscription::check_subscription_availability(user))
        co_return sync_failed(std::move(*verdict), true);
    std::string secret = ctx.secret->get();
    const bool system_proxy_on = ctx.system_proxy_enabled->get();
    if (subscription::subscription_freshness(ctx.config_path, system_proxy_on) ==
            subscription::SubscriptionFreshness::Fresh &&
        subscription::config_has_nodes(ctx.config_path)) {
        co_return false;
    }
    auto replaced = co_await download_for_login(ctx, user.pc_sub, std::move(secret));
    if (replaced) ctx.set_subscription_notice(std::nullopt);
    co_return replaced;
}

asio::awaitable<std::expected<records::UserInfo, std::string>> login_flow(clash::CoreContext ctx, std::string username,
                                                                          std::string password) {
    const shell::Application app = ctx.app;
    auto& auth = app.fetch<AuthState>();
    const std::uint64_t epoch = auth.session_epoch();
    auto signing_in = api_client::api_login(auth.api, std::move(username), std::move(password));
    auto user = co_await std::move(signing_in);
    if (!user) co_return std::unexpected(api_client::format_api_error(user.error()));
    if (!auth.begin_session(epoch, *user)) co_return std::unexpected(std::string(kSignedOutMeanwhile));

    auto lifecycle = co_await ctx.core().lifecycle_lock.lock();
    // A sign-out that started meanwhile has cleared (or will clear) the session: no core for it.
    if (auth.session_epoch() != epoch) co_return std::unexpected(std::string(kSignedOutMeanwhile));
    subscription::ensure_data_dirs(ctx.data_dir);
    const auto logger = log::get(kLogTarget);

    bool replaced = false;
    auto synced = co_await post_login_sync(ctx, *user);
    if (synced) {
        replaced = *synced;
    } else {
        logger->warn("post-login subscription sync failed: {}", synced.error().text);
        // A passing failure keeps a configuration with nodes; the sign-in goes on with it.
        if (synced.error().account_verdict || !subscription::config_has_nodes(ctx.config_path)) {
            auto falling_back = subscription::apply_direct_fallback(ctx, synced.error().text);
            if (auto fallback = co_await std::move(falling_back); !fallback) {
                // apply_direct_fallback has recorded it as the core's error for the interface.
                logger->warn("post-login direct fallback failed: {}", fallback.error());
                co_return std::move(*user);
            }
        }
    }

    if (auth.session_epoch() != epoch) co_return std::unexpected(std::string(kSignedOutMeanwhile));
    const bool connect = std::exchange(*ctx.pending_auto_connect->lock(), false);
    auto starting = clash::start_core(ctx);
    if (auto started = co_await std::move(starting); !started) co_return std::move(*user);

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
    co_return std::move(*user);
}

}  // namespace velq::auth
