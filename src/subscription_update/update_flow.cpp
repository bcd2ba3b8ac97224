/*
 * Carries one update from its guards through address, download and install to a single answer.
 * update_subscription_flow ties the current sign-in session to a gate and hands it to the later
 * steps, so a sign-out during an await is noticed before files are replaced. install_update goes
 * to the download step as a callback and takes its snapshot and file copies before it changes
 * anything, because its rollback depends on them. The kind of a failure then picks the ending: the
 * signed-out answer, a possible fallback configuration, the plain text, or taking the connection
 * down.
 */
#include "subscription_update/update_flow.hpp"

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "clash/core_events.hpp"
#include "clash/core_process.hpp"
#include "clash/state/core_state.hpp"
#include "commands/controller/controller.hpp"
#include "config/settings.hpp"
#include "framework/text.hpp"
#include "subscription/core_config.hpp"
#include "subscription/rollback.hpp"
#include "subscription/download.hpp"
#include "subscription/reload/reload.hpp"
#include "subscription/sync/sync.hpp"
#include "subscription/update_guards.hpp"

namespace velq::subscription_update {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Answer = std::expected<bool, std::string>;

namespace {

using subscription::SyncFailure;
using subscription::SyncResult;

// What a ready core looked like before the replace.
struct CoreSnapshot {
    // While this is false the two members below stay empty, and the reload gets them that way.
    bool was_ready = false;
    std::string saved_mode;
    json::Value saved_proxies;
};

// Reads the proxies and the mode from the controller, and asks nothing of a core that is not
// ready. Any failed read ends the install while the old files are still in place.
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
    // An answer that is not an object, lacks "mode" or holds a mode that is not a string is an
    // error; no default mode is put in its place.
    auto mode = configs->is_object() ? configs->find("mode") : configs->end();
    if (!configs->is_object() || mode == configs->end() || !mode->is_string()) {
        co_return std::unexpected(std::string("mihomo returned no mode"));
    }
    snapshot.saved_mode = mode->get<std::string>();
    co_return snapshot;
}

// Snapshot, replace, reload, record; rolls both files back when the reload or the record fails.
asio::awaitable<SyncResult> install_update(clash::CoreContext ctx, fs::path update_path, bool manual,
                                           subscription::SessionGate session) {
    // Failures of this kind are answered with their text alone: no fallback configuration, and the
    // core is not stopped.
    auto fail = [](std::string text) { return subscription::sync_failed(std::move(text), SyncFailure::Kind::Install); };
    const auto shutting_down = [&ctx] { return ctx.core().shutting_down.load(); };

    if (shutting_down()) co_return fail("application is shutting down");
    auto snapshot = co_await snapshot_core(ctx);
    if (!snapshot) co_return fail(std::move(snapshot.error()));
    // Asked again because the snapshot waits on the controller, and a shutdown may have begun
    // meanwhile.
    if (shutting_down()) co_return fail("application is shutting down");

    const fs::path settings_path = config::settings_json_path(ctx.data_dir);
    // Both files are read before the replace, since a rollback can only put back what was kept. If
    // either cannot be read, the install ends with nothing changed.
    auto previous_config = subscription::read_previous_config(ctx.config_path);
    if (!previous_config) co_return fail(std::move(previous_config.error()));
    auto previous_settings = subscription::read_previous_config(settings_path);
    if (!previous_settings) co_return fail(std::move(previous_settings.error()));

    // A sign-out that started during the snapshot leaves config.yaml as it is.
    if (auto replaced = subscription::replace_config(ctx, update_path, session, "replace subscription",
                                                     SyncFailure::Kind::Install);
        !replaced) {
        co_return replaced;
    }

    auto reloaded = co_await subscription::reload_core_config(ctx, snapshot->was_ready, manual, false,
                                                              snapshot->saved_mode, snapshot->saved_proxies);
    // The update time is recorded only after a successful reload, so a configuration that failed
    // to load is never stamped as an update. Either failure leads to the same rollback.
    std::optional<std::string> first_failure;
    if (!reloaded) {
        first_failure = std::move(reloaded.error());
    } else if (auto recorded = subscription::save_subscription_update_time(settings_path); !recorded) {
        first_failure = std::move(recorded.error());
    }
    if (!first_failure) co_return SyncResult{};

    std::vector<std::string> rollback_failures;
    // A failed restore does not end the loop: the settings file is still put back when config.yaml
    // could not be, and both errors are kept.
    for (const auto* previous : {&*previous_config, &*previous_settings}) {
        if (auto restored = subscription::restore_previous_config(*previous); !restored) {
            rollback_failures.push_back(std::move(restored.error()));
        }
    }
    // The core is told to load the old configuration only when both files are back; otherwise it
    // could load one that was not restored.
    if (rollback_failures.empty()) {
        auto back = co_await subscription::reload_core_config(ctx, snapshot->was_ready, manual, true,
                                                              snapshot->saved_mode, snapshot->saved_proxies);
        if (!back) rollback_failures.push_back(std::move(back.error()));
    }
    if (rollback_failures.empty()) {
        // With every rollback step done this stays an ordinary install failure. One failed step
        // changes the kind below, which makes the caller take the connection down.
        co_return fail(fmt::format("subscription update failed; previous configuration restored: {}", *first_failure));
    }
    co_return subscription::sync_failed(fmt::format("subscription update failed: {}; rollback failed: {}",
                                                    *first_failure, fmt::join(rollback_failures, "; ")),
                                        SyncFailure::Kind::RollbackFailed);
}

// A failed rollback leaves files of unknown state behind: the connection and the core go down,
// and the whole text becomes the core's error.
asio::awaitable<std::string> take_connection_down(clash::CoreContext ctx, std::string text) {
    // The core is stopped even when the disconnect failed. Each failure is added to the text
    // before it is reported, giving for example "X; disconnect failed: A; stop core failed: B",
    // and the caller gets that same text.
    if (auto disconnected = co_await ctx.disconnect(); !disconnected) {
        text += fmt::format("; disconnect failed: {}", disconnected.error());
    }
    if (auto stopped = co_await clash::stop_core_and_wait(ctx); !stopped) {
        text += fmt::format("; stop core failed: {}", stopped.error());
    }
    clash::report_core_error(ctx, text);
    co_return text;
}

// For the scheduled run being signed out means nothing to do, so its log stays silent; both
// command triggers get an error to show.
Answer signed_out(UpdateTrigger trigger) {
    if (trigger == UpdateTrigger::Scheduled) return false;
    return std::unexpected(std::string("please sign in before updating the subscription"));
}

// A failure before the install: the direct-only configuration for an account verdict or when
// config.yaml has no nodes to keep, otherwise the failure's text.
asio::awaitable<Answer> end_unusable(clash::CoreContext ctx, SyncFailure failure, subscription::SessionGate session,
                                     UpdateTrigger trigger) {
    // Copied first, because the failure is moved into the fallback call while the endings below
    // still need its text.
    std::string reason = failure.text;
    auto falling_back = subscription::fall_back_if_needed(ctx, std::move(failure),
                                                          subscription::FallbackWhen::VerdictOrNothingToKeep,
                                                          std::move(session));
    auto fell_back = co_await std::move(falling_back);
    if (!fell_back) co_return std::unexpected(std::move(fell_back.error()));
    switch (*fell_back) {
        case subscription::Fallback::NotNeeded: break;
        case subscription::Fallback::Applied:
            co_return std::unexpected(fmt::format("{} Using an empty configuration; all traffic is direct.", reason));
        case subscription::Fallback::SessionEnded: co_return signed_out(trigger);
    }
    co_return std::unexpected(std::move(reason));
}

// The given address, or the account's: asks the service and keeps the record. None when a
// sign-out started meanwhile.
asio::awaitable<std::expected<std::optional<std::string>, SyncFailure>> subscription_address(
    UpdateAccount& account, std::optional<std::string> given) {
    // A blank address counts as none given. A usable one skips the account read, and with it the
    // verdict on the account.
    if (given && !text::is_blank(*given)) co_return std::move(given);
    auto refreshing = account.refresh_user();
    auto read = co_await std::move(refreshing);
    if (!read) co_return std::unexpected(SyncFailure{std::move(read.error())});
    // Tested before the verdict, so the record of an account that is leaving cannot lead to the
    // fallback configuration.
    if (!read->kept) co_return std::nullopt;
    if (auto verdict = subscription::account_verdict(read->user)) co_return std::unexpected(std::move(*verdict));
    co_return std::move(read->user.pc_sub);
}

}  // namespace

asio::awaitable<Answer> update_subscription_flow(clash::CoreContext ctx, std::shared_ptr<UpdateAccount> account,
                                                 std::optional<std::string> url, UpdateTrigger trigger) {
    const shell::Application app = ctx.app;
    auto lifecycle = co_await ctx.core().lifecycle_lock.lock();

    // Guards: nothing is downloaded past any of them.
    if (ctx.core().shutting_down.load()) co_return false;
    // Taken before the signed-in test, so a sign-out after this point leaves the gate bound to an
    // ended session rather than to a newer one.
    const std::uint64_t epoch = account->session();
    const subscription::SessionGate session(
        [account, epoch](const std::function<void()>& act) { return account->run_if_current(epoch, act); });
    if (!account->signed_in() || !session.current()) co_return signed_out(trigger);
    // Stands before the throttle, so a command skipped over a fresh file does not start the
    // 60-second wait.
    if (trigger == UpdateTrigger::Command && subscription::fresh_with_nodes(ctx)) co_return false;
    // Applies to every trigger, forced ones included, and stamps the attempt before its result is
    // known. If the download then fails, a retry 20 seconds later is refused with about 40 seconds
    // left.
    if (auto passed = subscription::update_throttle_check(*ctx.last_subscription_download); !passed) {
        co_return std::unexpected(std::move(passed.error()));
    }

    auto addressing = subscription_address(*account, std::move(url));
    auto address = co_await std::move(addressing);
    // An account read that raced a sign-out decides nothing for the leaving account.
    if (!session.current() || (address && !*address)) co_return signed_out(trigger);
    if (!address) co_return co_await end_unusable(ctx, std::move(address.error()), session, trigger);
    // A malformed address ends with its text alone and leaves the configuration as it is, even
    // when the address came from the account.
    if (auto checked = subscription::check_subscription_url(**address); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }

    const bool manual = trigger != UpdateTrigger::Scheduled;
    subscription::SyncSteps steps(session);
    steps.staging_extension = "update.yaml";
    steps.download_text = subscription::DownloadText::User;
    // Captures only a flag by value; the context, the staging path and the gate arrive as
    // arguments, so the callback refers to nothing in this frame.
    steps.install = [manual](clash::CoreContext ctx, fs::path staging, subscription::SessionGate session) {
        return install_update(std::move(ctx), std::move(staging), manual, std::move(session));
    };
    auto syncing = subscription::download_and_install(ctx, std::move(**address), std::move(steps));
    if (auto synced = co_await std::move(syncing); !synced) {
        switch (synced.error().kind) {
            // Nothing was installed: no fallback or core start for an account that has left.
            case SyncFailure::Kind::SessionEnded: co_return signed_out(trigger);
            case SyncFailure::Kind::AccountVerdict:
            case SyncFailure::Kind::Passing:
                co_return co_await end_unusable(ctx, std::move(synced.error()), session, trigger);
            case SyncFailure::Kind::Install: co_return std::unexpected(std::move(synced.error().text));
            case SyncFailure::Kind::RollbackFailed:
                co_return std::unexpected(co_await take_connection_down(ctx, std::move(synced.error().text)));
        }
    }
    // Reached only after a full install. The notice is cleared first, so it is already gone when
    // the event goes out.
    ctx.set_subscription_notice(std::nullopt);
    app.emit_json("subscription-updated", "null");
    co_return true;
}

}  // namespace velq::subscription_update
