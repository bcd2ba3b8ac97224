#pragma once
// The one way from an account to a configuration the core can use: the account's verdict, the
// download into a staging file beside config.yaml, the core's check of it, its install, and
// the direct-only configuration when nothing usable came of it. Sign-in, the subscription
// update, the account refresh and the core start take the steps they need; where they differ,
// the difference is an argument here, never a copy.
//
// Runs inside a task that holds lifecycle_lock and never takes it; the secret's and the
// notice's mutexes are held for one copy or one store, the session's (SessionGate) around one
// replace of config.yaml or the fallback's write. Logs nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "clash/context/core_context.hpp"
#include "records/account.hpp"
#include "subscription/session_gate.hpp"

namespace velq::subscription {

// Why a sync gave no new configuration.
struct SyncFailure {
    enum class Kind {
        AccountVerdict,  // the account itself has no usable subscription: nothing of it is kept
        Passing,         // throttle, address, download or validation: a config.yaml with nodes is kept
        Install,         // after the validation; config.yaml as the install left it
        RollbackFailed,  // the install could not put the previous files back
        SessionEnded,    // a sign-out started before the install: nothing was installed
    };
    std::string text;
    Kind kind = Kind::Passing;
};

using SyncResult = std::expected<void, SyncFailure>;

SyncResult sync_failed(std::string text, SyncFailure::Kind kind = SyncFailure::Kind::Passing);

// The account's verdict: none when `user` has a usable subscription (or there is no user).
std::optional<SyncFailure> account_verdict(const std::optional<records::UserInfo>& user);

// Whether config.yaml is fresh (subscription_freshness with the current system-proxy flag, and the
// recorded update time of the settings file for a file ahead of the clock) and
// has nodes: then sign-in and the unforced update download nothing.
bool fresh_with_nodes(const clash::CoreContext& ctx);

// How a failed download reads: the log text ("network failure: {}", sign-in) or the user text
// ("网络连接异常", "HTTP {}", the update).
enum class DownloadText { Log, User };

// Puts the checked file at `staging` in place of config.yaml, through replace_config with
// `session`.
using Install = std::function<boost::asio::awaitable<SyncResult>(clash::CoreContext ctx, std::filesystem::path staging,
                                                                 SessionGate session)>;

// Renames `staging` over config.yaml only while `session` is current, in one step with the
// check (SessionGate): SessionEnded when it is not, "{what}: {system text}" of `kind` when the
// rename fails.
SyncResult replace_config(const clash::CoreContext& ctx, const std::filesystem::path& staging,
                          const SessionGate& session, std::string_view what, SyncFailure::Kind kind);

// The sign-in's install: replace_config alone; a failure is Passing.
Install install_by_rename(std::string what);

// What differs between the callers of download_and_install. Not an aggregate (GCC 12,
// co_await): build it as a named local.
class SyncSteps {
public:
    explicit SyncSteps(SessionGate session_gate) : session(std::move(session_gate)) {}

    // The sign-in session the download is for: once it has ended nothing is installed.
    SessionGate session;

    // The staging file is config_path with its extension replaced by this ("login.yaml").
    std::string staging_extension;
    DownloadText download_text = DownloadText::User;
    Install install;
    // Set when a core start follows the install at once: the download is then parsed for it
    // while the core checks it (parse_ahead), kept under this claim, which the caller ends when
    // it is done.
    std::optional<std::uint64_t> parse_ahead_claim;
};

// Downloads `address` with a new subscription client into the staging file, has the core
// check it (when no core is installed, the download's own reading is the only check) and
// installs it; the staging file is gone afterwards, whatever happened. A failure
// before the install is Passing; the install answers its own. SessionEnded once the session
// has ended during the download or the check, whatever they gave, or before the install's
// replace.
boost::asio::awaitable<SyncResult> download_and_install(clash::CoreContext ctx, std::string address, SyncSteps steps);

// When a failed sync ends in the direct-only configuration.
enum class FallbackWhen {
    // An account verdict always; a passing failure when config.yaml has no nodes to keep
    // (sign-in, the update).
    VerdictOrNothingToKeep,
    // An account verdict while config.yaml still has nodes (the refresh: nothing is repeated
    // once the direct-only configuration is in place).
    VerdictWithNodes,
};

enum class Fallback {
    NotNeeded,
    Applied,
    SessionEnded,  // needed, but the session had ended: nothing was written
};

// Applies the direct-only configuration (apply_direct_fallback) with the failure's text as the
// reason when `when` asks for it and `session` is still current. Answers which, or the
// fallback's own failure text.
boost::asio::awaitable<std::expected<Fallback, std::string>> fall_back_if_needed(clash::CoreContext ctx,
                                                                                 SyncFailure failure, FallbackWhen when,
                                                                                 SessionGate session);

}  // namespace velq::subscription
