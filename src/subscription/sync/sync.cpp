/*
 * Takes a subscription address to an installed config.yaml: download into a staging file, check,
 * install, clean up. Each failure carries a kind beside its text, and fall_back_if_needed decides
 * by that kind alone, together with whether the present file has nodes. The session is asked once
 * after the check and again around the replace itself, so a result that arrives after a sign-out
 * changes nothing.
 */
#include "subscription/sync/sync.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "framework/files.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/runtime/task.hpp"
#include "subscription/core_config.hpp"
#include "subscription/download.hpp"
#include "subscription/file_io.hpp"
#include "subscription/reload/reload.hpp"
#include "subscription/update_guards.hpp"
#include "subscription/validate/validate.hpp"
#include "user_agent/user_agent.hpp"

namespace velq::subscription {

namespace asio = boost::asio;
namespace fs = std::filesystem;

SyncResult sync_failed(std::string text, SyncFailure::Kind kind) {
    return std::unexpected(SyncFailure{std::move(text), kind});
}

std::optional<SyncFailure> account_verdict(const std::optional<records::UserInfo>& user) {
    if (!user) return std::nullopt;
    auto reason = check_subscription_availability(*user);
    if (!reason) return std::nullopt;
    // This kind lets fall_back_if_needed give up a config.yaml that still has nodes; a Passing
    // failure never does.
    return SyncFailure{std::move(*reason), SyncFailure::Kind::AccountVerdict};
}

// The file is searched for nodes only when its age passes, and an undetermined age counts as not
// fresh. A direct-only configuration written a minute ago is recent but has no nodes, so it does
// not hold back a download.
bool fresh_with_nodes(const clash::CoreContext& ctx) {
    const bool system_proxy_on = ctx.system_proxy_enabled->get();
    const auto recorded = recorded_update_time(config::settings_json_path(ctx.data_dir));
    return subscription_freshness(ctx.config_path, system_proxy_on, recorded) == SubscriptionFreshness::Fresh &&
           config_has_nodes(ctx.config_path);
}

SyncResult replace_config(const clash::CoreContext& ctx, const fs::path& staging, const SessionGate& session,
                          std::string_view what, SyncFailure::Kind kind) {
    // The gate's answer must be looked at before the error code: when the rename never ran, the
    // code is still clear and would read as success.
    std::error_code renamed;
    if (!session.run_if_current([&] { fs::rename(staging, ctx.config_path, renamed); })) {
        return sync_failed("the session ended before the install", SyncFailure::Kind::SessionEnded);
    }
    if (renamed) return sync_failed(fmt::format("{}: {}", what, file_io::os_error_text(renamed)), kind);
    return {};
}

Install install_by_rename(std::string what) {
    // The captured text lives in the closure, not in the coroutine's frame, so the Install must
    // outlive the awaitable it returns. download_and_install ensures this by keeping it in its own
    // `steps` while it waits.
    return [what = std::move(what)](clash::CoreContext ctx, fs::path staging,
                                    SessionGate session) -> asio::awaitable<SyncResult> {
        co_return replace_config(ctx, staging, session, what, SyncFailure::Kind::Passing);
    };
}

namespace {

asio::awaitable<void> parse_ahead_task(fs::path staging, std::uint64_t claim) {
    // Named, not written inside the co_await (GCC 12 coroutines).
    auto job = [staging, claim] { parse_ahead(staging, claim); };
    auto parsing = rt::blocking(std::move(job));
    co_await std::move(parsing);
}

asio::awaitable<SyncResult> download_and_check(clash::CoreContext ctx, std::string address, DownloadText text,
                                               fs::path staging, std::optional<std::uint64_t> parse_ahead_claim) {
    const std::string secret = ctx.secret->get();
    auto client = build_subscription_client(user_agent::USER_AGENT());
    // Failures in this function take the default kind, Passing, so a configuration with nodes
    // survives them.
    if (!client) co_return sync_failed(std::move(client.error()));
    auto downloading = download_subscription_file(*client, std::move(address), secret, staging);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) {
        co_return sync_failed(text == DownloadText::Log ? downloaded.error().log_text()
                                                        : downloaded.error().user_text());
    }
    // Before a core is installed (a first run of the package) nothing can check the download
    // beyond the program's own reading of it, which found nodes: it is installed as it is, and
    // the core reads it when it starts. That start reports the missing core, once.
    if (!core_installed()) co_return SyncResult{};
    // The core's check is a child process the program only waits for: the start that follows
    // reads these bytes again, so they are parsed for it meanwhile.
    std::optional<rt::Task<void>> ahead;
    if (parse_ahead_claim) {
        auto executor = co_await asio::this_coro::executor;
        ahead = rt::spawn(executor, parse_ahead_task(staging, *parse_ahead_claim));
    }
    auto validating = validate_subscription(ctx, staging);
    auto validated = co_await std::move(validating);
    // Joined before either outcome is returned, because the caller renames or removes the staging
    // file next and the parser may still be reading it.
    if (ahead) {
        auto joining = ahead->join();
        co_await std::move(joining);
    }
    if (!validated) co_return sync_failed(std::move(validated.error()));
    co_return SyncResult{};
}

}  // namespace

asio::awaitable<SyncResult> download_and_install(clash::CoreContext ctx, std::string address, SyncSteps steps) {
    const fs::path staging = files::staging_path(ctx.config_path, steps.staging_extension);
    auto checking = download_and_check(ctx, std::move(address), steps.download_text, staging, steps.parse_ahead_claim);
    SyncResult result = co_await std::move(checking);
    // A download or check that raced a sign-out decides nothing for the leaving account; the
    // install checks again, in one step with its replace.
    if (!steps.session.current()) {
        result = sync_failed("the session ended before the install", SyncFailure::Kind::SessionEnded);
    } else if (result) {
        auto installing = steps.install(ctx, staging, steps.session);
        result = co_await std::move(installing);
    }
    // After a successful rename nothing is left under this name; otherwise this clears the unused
    // download. An error here must not change the result.
    std::error_code ignored;
    fs::remove(staging, ignored);
    co_return result;
}

// Only AccountVerdict and Passing can lead to a fallback. Install, RollbackFailed and SessionEnded
// answer NotNeeded in both modes, leaving config.yaml as it is.
asio::awaitable<std::expected<Fallback, std::string>> fall_back_if_needed(clash::CoreContext ctx, SyncFailure failure,
                                                                          FallbackWhen when, SessionGate session) {
    const bool verdict = failure.kind == SyncFailure::Kind::AccountVerdict;
    bool needed = false;
    switch (when) {
        case FallbackWhen::VerdictOrNothingToKeep:
            needed = verdict || (failure.kind == SyncFailure::Kind::Passing && !config_has_nodes(ctx.config_path));
            break;
        case FallbackWhen::VerdictWithNodes: needed = verdict && config_has_nodes(ctx.config_path); break;
    }
    if (!needed) co_return Fallback::NotNeeded;
    // The text is moved out here; the kind has already been read above.
    auto falling_back = apply_direct_fallback(ctx, std::move(failure.text), std::move(session));
    auto applied = co_await std::move(falling_back);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return *applied ? Fallback::Applied : Fallback::SessionEnded;
}

}  // namespace velq::subscription
