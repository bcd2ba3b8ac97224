#pragma once
// The one way from an account to a configuration the core can use: the account's verdict, the
// download into a staging file beside config.yaml, the core's check of it, its install, and
// the direct-only configuration when nothing usable came of it. Sign-in, the subscription
// update, the account refresh and the core start take the steps they need; where they differ,
// the difference is an argument here, never a copy.
//
// Runs inside a task that holds lifecycle_lock and never takes it; the secret's and the
// notice's mutexes are held for one copy or one store. Logs nothing.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clash/context/core_context.hpp"
#include "records/account.hpp"

namespace velq::subscription {

// Why a sync gave no new configuration.
struct SyncFailure {
    enum class Kind {
        AccountVerdict,  // the account itself has no usable subscription: nothing of it is kept
        Passing,         // throttle, address, download or validation: a config.yaml with nodes is kept
        Install,         // after the validation; config.yaml as the install left it
        RollbackFailed,  // the install could not put the previous files back
    };
    std::string text;
    Kind kind = Kind::Passing;
};

using SyncResult = std::expected<void, SyncFailure>;

SyncResult sync_failed(std::string text, SyncFailure::Kind kind = SyncFailure::Kind::Passing);

// The account's verdict: none when `user` has a usable subscription (or there is no user).
std::optional<SyncFailure> account_verdict(const std::optional<records::UserInfo>& user);

// Whether config.yaml is fresh (subscription_freshness with the current system-proxy flag) and
// has nodes: then sign-in and the unforced update download nothing.
bool fresh_with_nodes(const clash::CoreContext& ctx);

// How a failed download reads: the log text ("network failure: {}", sign-in) or the user text
// ("网络连接异常", "HTTP {}", the update).
enum class DownloadText { Log, User };

// Puts the checked file at `staging` in place of config.yaml.
using Install =
    std::function<boost::asio::awaitable<SyncResult>(clash::CoreContext ctx, std::filesystem::path staging)>;

// The sign-in's install: a rename over config.yaml; a failure reads "{what}: {system text}".
Install install_by_rename(std::string what);

// What differs between the callers of download_and_install. Not an aggregate (GCC 12,
// co_await): build it as a named local.
class SyncSteps {
public:
    SyncSteps() = default;

    // The staging file is config_path with its extension replaced by this ("login.yaml").
    std::string staging_extension;
    DownloadText download_text = DownloadText::User;
    Install install;
};

// Downloads `address` with a new subscription client into the staging file, has the core
// check it and installs it; the staging file is gone afterwards, whatever happened. A failure
// before the install is Passing; the install answers its own.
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

// Applies the direct-only configuration (apply_direct_fallback) with the failure's text as the
// reason when `when` asks for it. Answers whether it ran, or the fallback's own failure text.
boost::asio::awaitable<std::expected<bool, std::string>> fall_back_if_needed(clash::CoreContext ctx,
                                                                             SyncFailure failure, FallbackWhen when);

}  // namespace velq::subscription
