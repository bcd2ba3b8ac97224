#include "subscription_update/update_flow.hpp"

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "api_client/replies.hpp"
#include "auth/state/auth_state.hpp"
#include "clash/core_events.hpp"
#include "clash/core_process.hpp"
#include "clash/state/core_state.hpp"
#include "commands/controller/controller.hpp"
#include "config/settings.hpp"
#include "framework/files.hpp"
#include "framework/text.hpp"
#include "subscription/core_config.hpp"
#include "subscription/download.hpp"
#include "subscription/file_io.hpp"
#include "subscription/reload/reload.hpp"
#include "subscription/rollback.hpp"
#include "subscription/update_guards.hpp"
#include "subscription/validate/validate.hpp"
#include "user_agent/user_agent.hpp"

namespace velq::subscription_update {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Answer = std::expected<bool, std::string>;

UpdateAccount update_account(const shell::Application& app) {
    if (const auto* registered = app.try_fetch<UpdateAccount>()) return *registered;
    UpdateAccount account;
    account.signed_in = [](const shell::Application& app) { return app.fetch<auth::AuthState>().signed_in.load(); };
    account.fetch_user = [](shell::Application app) -> asio::awaitable<std::expected<records::UserInfo, std::string>> {
        auto fetching = api_client::api_get_envelope<records::UserInfo>(app.fetch<auth::AuthState>().api, "userinfo");
        auto user = co_await std::move(fetching);
        if (!user) co_return std::unexpected(api_client::api_error_user_text(user.error()));
        co_return std::move(*user);
    };
    account.store_user = [](const shell::Application& app, records::UserInfo user) {
        auto& auth = app.fetch<auth::AuthState>();
        std::lock_guard lock(auth.user_mutex);
        auth.user = std::move(user);
    };
    return account;
}

namespace {

// Why the download or its check did not give a usable file.
struct Unusable {
    std::string reason;
    // The account itself has no usable subscription (no address, expired): never kept.
    bool account_verdict = false;
};

// A failure after the validation; `rollback_failed` takes the connection down.
struct Failed {
    std::string text;
    bool rollback_failed = false;
};

// What a ready core looked like before the replace.
struct CoreSnapshot {
    bool was_ready = false;
    std::string saved_mode;
    json::Value saved_proxies;
};

asio::awaitable<std::expected<CoreSnapshot, std::string>> snapshot_core(const clash::CoreContext& ctx) {
    CoreSnapshot snapshot;
    snapshot.was_ready = clash::core_is_ready(ctx.core());
    if (!snapshot.was_ready) co_return snapshot;
    const std::string secret = ctx.secret->get();
    auto proxies = co_await commands::controller_get_json(secret, "/proxies");
    if (!proxies) co_return std::unexpected(std::move(proxies.error()));
    snapshot.saved_proxies = std::move(*proxies);
    auto configs = co_await commands::controller_get_json(secret, "/configs");
    if (!configs) co_return std::unexpected(std::move(configs.error()));
    auto mode = configs->is_object() ? configs->find("mode") : configs->end();
    if (!configs->is_object() || mode == configs->end() || !mode->is_string()) {
        co_return std::unexpected(std::string("mihomo returned no mode"));
    }
    snapshot.saved_mode = mode->get<std::string>();
    co_return snapshot;
}

// Snapshot, replace, reload, record; rolls both files back when the reload or the record fails.
asio::awaitable<std::expected<void, Failed>> install_update(clash::CoreContext ctx, fs::path update_path, bool manual) {
    using Result = std::expected<void, Failed>;
    auto fail = [](std::string text) { return Result(std::unexpected(Failed{std::move(text)})); };
    const auto shutting_down = [&ctx] { return ctx.core().shutting_down.load(); };

    if (shutting_down()) co_return fail("application is shutting down");
    auto snapshot = co_await snapshot_core(ctx);
    if (!snapshot) co_return fail(std::move(snapshot.error()));
    if (shutting_down()) co_return fail("application is shutting down");

    const fs::path settings_path = config::settings_json_path(ctx.data_dir);
    auto previous_config = subscription::read_previous_config(ctx.config_path);
    if (!previous_config) co_return fail(std::move(previous_config.error()));
    auto previous_settings = subscription::read_previous_config(settings_path);
    if (!previous_settings) co_return fail(std::move(previous_settings.error()));

    std::error_code renamed;
    fs::rename(update_path, ctx.config_path, renamed);
    if (renamed) {
        co_return fail(fmt::format("replace subscription: {}", subscription::file_io::os_error_text(renamed)));
    }

    auto reloaded = co_await subscription::reload_core_config(ctx, snapshot->was_ready, manual, false,
                                                              snapshot->saved_mode, snapshot->saved_proxies);
    std::optional<std::string> first_failure;
    if (!reloaded) {
        first_failure = std::move(reloaded.error());
    } else if (auto recorded = subscription::save_subscription_update_time(settings_path); !recorded) {
        first_failure = std::move(recorded.error());
    }
    if (!first_failure) co_return Result{};

    std::vector<std::string> rollback_failures;
    for (const auto* previous : {&*previous_config, &*previous_settings}) {
        if (auto restored = subscription::restore_previous_config(*previous); !restored) {
            rollback_failures.push_back(std::move(restored.error()));
        }
    }
    if (rollback_failures.empty()) {
        auto back = co_await subscription::reload_core_config(ctx, snapshot->was_ready, manual, true,
                                                              snapshot->saved_mode, snapshot->saved_proxies);
        if (!back) rollback_failures.push_back(std::move(back.error()));
    }
    if (rollback_failures.empty()) {
        co_return fail(fmt::format("subscription update failed; previous configuration restored: {}", *first_failure));
    }
    co_return Result(std::unexpected(Failed{fmt::format("subscription update failed: {}; rollback failed: {}",
                                                        *first_failure, fmt::join(rollback_failures, "; ")),
                                            true}));
}

// A failed rollback leaves files of unknown state behind: the connection and the core go down,
// and the whole text becomes the core's error.
asio::awaitable<std::string> take_connection_down(clash::CoreContext ctx, std::string text) {
    if (auto disconnected = co_await ctx.disconnect(); !disconnected) {
        text += fmt::format("; disconnect failed: {}", disconnected.error());
    }
    if (auto stopped = co_await clash::stop_core_and_wait(ctx); !stopped) {
        text += fmt::format("; stop core failed: {}", stopped.error());
    }
    clash::report_core_error(ctx, text);
    co_return text;
}

asio::awaitable<Answer> direct_fallback(clash::CoreContext ctx, std::string reason) {
    if (auto applied = co_await subscription::apply_direct_fallback(ctx, reason); !applied) {
        co_return std::unexpected(std::move(applied.error()));
    }
    co_return std::unexpected(fmt::format("{} Using an empty configuration; all traffic is direct.", reason));
}

// The account's subscription, or no usable one and why not.
struct Address {
    std::optional<std::string> url;
    std::optional<Unusable> unusable;
};

asio::awaitable<Address> subscription_address(shell::Application app, const UpdateAccount& account,
                                              std::optional<std::string> given) {
    if (given && !text::is_blank(*given)) co_return Address{std::move(given), std::nullopt};
    auto user = co_await account.fetch_user(app);
    if (!user) co_return Address{std::nullopt, Unusable{std::move(user.error()), false}};
    auto verdict = subscription::check_subscription_availability(*user);
    std::string pc_sub = user->pc_sub;
    account.store_user(app, std::move(*user));
    if (verdict) co_return Address{std::nullopt, Unusable{std::move(*verdict), true}};
    co_return Address{std::move(pc_sub), std::nullopt};
}

// Download and validation into `update_path`; the reason when the file is not usable.
asio::awaitable<std::optional<Unusable>> fetch_and_validate(clash::CoreContext ctx, std::string address,
                                                            fs::path update_path) {
    const std::string secret = ctx.secret->get();
    auto client = subscription::build_subscription_client(user_agent::USER_AGENT());
    if (!client) co_return Unusable{std::move(client.error()), false};
    auto downloaded = co_await subscription::download_subscription_file(*client, std::move(address), secret,
                                                                        update_path);
    if (!downloaded) co_return Unusable{downloaded.error().user_text(), false};
    auto validated = co_await subscription::validate_subscription(ctx, update_path);
    if (!validated) co_return Unusable{std::move(validated.error()), false};
    co_return std::nullopt;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

asio::awaitable<Answer> update_subscription_flow(clash::CoreContext ctx, std::optional<std::string> url,
                                                 UpdateTrigger trigger) {
    const shell::Application app = ctx.app;
    auto lifecycle = co_await ctx.core().lifecycle_lock.lock();

    // Guards: nothing is downloaded past any of them.
    if (ctx.core().shutting_down.load()) co_return false;
    const UpdateAccount account = update_account(app);
    if (!account.signed_in(app)) {
        if (trigger == UpdateTrigger::Scheduled) co_return false;
        co_return std::unexpected(std::string("please sign in before updating the subscription"));
    }
    const bool system_proxy_on = ctx.system_proxy_enabled->get();
    if (trigger == UpdateTrigger::Command &&
        subscription::subscription_freshness(ctx.config_path, system_proxy_on) ==
            subscription::SubscriptionFreshness::Fresh &&
        subscription::config_has_nodes(ctx.config_path)) {
        co_return false;
    }
    if (auto passed = subscription::update_throttle_check(*ctx.last_subscription_download); !passed) {
        co_return std::unexpected(std::move(passed.error()));
    }

    auto address = co_await subscription_address(app, account, std::move(url));
    if (address.unusable && address.unusable->account_verdict) {
        co_return co_await direct_fallback(ctx, std::move(address.unusable->reason));
    }
    if (address.url) {
        if (auto checked = subscription::check_subscription_url(*address.url); !checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
    }

    const fs::path update_path = files::staging_path(ctx.config_path, "update.yaml");
    std::optional<Unusable> unusable = std::move(address.unusable);
    if (!unusable) unusable = co_await fetch_and_validate(ctx, *address.url, update_path);
    if (unusable) {
        remove_quietly(update_path);
        // A passing failure never costs a working configuration.
        if (subscription::config_has_nodes(ctx.config_path)) co_return std::unexpected(std::move(unusable->reason));
        co_return co_await direct_fallback(ctx, std::move(unusable->reason));
    }

    const bool manual = trigger != UpdateTrigger::Scheduled;
    auto installed = co_await install_update(ctx, update_path, manual);
    remove_quietly(update_path);
    if (!installed) {
        if (!installed.error().rollback_failed) co_return std::unexpected(std::move(installed.error().text));
        co_return std::unexpected(co_await take_connection_down(ctx, std::move(installed.error().text)));
    }
    ctx.set_subscription_notice(std::nullopt);
    app.emit_json("subscription-updated", "null");
    co_return true;
}

}  // namespace velq::subscription_update
