#include "commands/settings.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "clash/addresses/core_addresses.hpp"
#include "clash/state/core_state.hpp"
#include "config/app_state/app_state.hpp"
#include "config/settings.hpp"
#include "framework/files.hpp"
#include "framework/logging.hpp"
#include "framework/text.hpp"
#include "records/status.hpp"
#include "subscription/core_config.hpp"
#include "subscription/file_io.hpp"

namespace velq::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "velquarrine_dero_lib::commands";

json snapshot_defaults(const config::AppState& state, const std::string& secret) {
    json out = json::object();
    out["controllerPort"] = std::to_string(clash::kControllerPort);
    out["secret"] = secret;
    out["currentProfile"] = text::from_utf8_lossy(state.config_path.string());
    out["currentProxy"] = "";
    out["currentSelector"] = "Proxy";
    out["systemProxy"] = false;
    out["autoConnect"] = false;
    out["socksPort"] = clash::kCoreSocksPort;
    out["httpPort"] = clash::kCoreHttpPort;
    out["startWithSystem"] = false;
    out["holdProxy"] = false;
    out["launchMinimized"] = false;
    out["subscriptionUpdatedAt"] = nullptr;
    return out;
}

// Whether the configuration has nodes. Reading that means parsing the whole file, and the page
// asks every 2 seconds, so the answer is kept while the file's stamp stays the same (any
// replacement or write shows as another stamp). The stamp is taken before the file is read: a
// change in between only costs one more parse on the next call, never a stale answer.
struct NodesMemo {
    std::mutex mutex;
    fs::path path;
    files::FileStamp stamp;
    bool has_nodes = false;
    bool known = false;
};

NodesMemo& nodes_memo() {
    static NodesMemo memo;
    return memo;
}

// The kept answer while the file still has the stamp it was read with.
std::optional<bool> kept_has_nodes(const fs::path& path, const files::FileStamp& stamp) {
    NodesMemo& memo = nodes_memo();
    std::lock_guard lock(memo.mutex);
    if (memo.known && memo.path == path && memo.stamp == stamp) return memo.has_nodes;
    return std::nullopt;
}

// The kept answer when the file is still the one it was read from, or the answer for no file.
std::optional<bool> known_config_has_nodes(const fs::path& path) {
    auto stamp = files::stamp_of(path);
    // No file has no nodes; any other failure is left to the full read.
    if (!stamp) return stamp.error() == std::errc::no_such_file_or_directory ? std::optional(false) : std::nullopt;
    return kept_has_nodes(path, *stamp);
}

bool config_has_nodes_cached(const fs::path& path) {
    auto stamp = files::stamp_of(path);
    if (!stamp) return subscription::config_has_nodes(path);
    if (auto kept = kept_has_nodes(path, *stamp)) return *kept;
    const bool has_nodes = subscription::config_has_nodes(path);
    NodesMemo& memo = nodes_memo();
    std::lock_guard lock(memo.mutex);
    memo.path = path;
    memo.stamp = *stamp;
    memo.has_nodes = has_nodes;
    memo.known = true;
    return has_nodes;
}

// What the snapshot takes from the core's record, in one section.
struct CoreView {
    records::CoreStatus status;
    std::uint64_t generation = 0;
    std::optional<clash::KnownAllowLan> allow_lan;
};

CoreView view_core(clash::CoreState& core_state) {
    auto inner = core_state.lock();
    return {inner->status, inner->generation, inner->allow_lan};
}

// The kept "allow-lan" while it still describes the running core: the same child, no changing
// request of the program since it was read, and younger than kAllowLanKeptFor.
std::optional<bool> fresh_allow_lan(const CoreView& core, std::chrono::steady_clock::time_point now) {
    if (!core.allow_lan) return std::nullopt;
    const clash::KnownAllowLan& known = *core.allow_lan;
    if (known.generation != core.generation || known.changes != controller_changes()) return std::nullopt;
    if (now < known.read_at || now - known.read_at >= kAllowLanKeptFor) return std::nullopt;
    return known.value;
}

bool is_whole_non_negative(const json& value) {
    if (value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

// The running core's "allow-lan", when it answers one in time.
asio::awaitable<std::optional<bool>> read_allow_lan(std::string secret, ControllerTarget target) {
    auto get = controller_get_json(std::move(secret), "/configs", std::move(target));
    auto reply = co_await std::move(get);
    if (!reply || !reply->is_object()) co_return std::nullopt;
    auto it = reply->find("allow-lan");
    if (it == reply->end() || !it->is_boolean()) co_return std::nullopt;
    co_return it->get<bool>();
}

// Runs `body` while holding lifecycle_lock.
template <class Body>
asio::awaitable<CommandAnswer> under_lifecycle_lock(shell::Application app, Body body) {
    auto& state = app.fetch<config::AppState>();
    auto locking = state.core_state.lifecycle_lock.lock();
    auto guard = co_await std::move(locking);
    co_return body(state);
}

CommandAnswer null_or_error(std::expected<void, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return json();
}

}  // namespace

std::expected<void, std::string> write_settings_key(const fs::path& data_dir, std::string_view key, json value) {
    const fs::path path = config::settings_json_path(data_dir);
    json settings = json::object();
    auto bytes = files::read_bytes(path);
    const bool missing = !bytes && bytes.error() == std::errc::no_such_file_or_directory;
    if (bytes) settings = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!missing && !settings.is_object()) {
        // Keep what the user had before a one-key object replaces it.
        fs::path kept = path;
        kept += ".broken";
        std::error_code ec = bytes ? std::error_code() : bytes.error();
        if (bytes) {
            // A copy of the settings is as private as the settings.
            auto copied = files::replace_file(kept, *bytes, "broken.tmp", std::nullopt, files::FileMode::owner_only);
            if (!copied) ec = copied.error().code;
        }
        if (ec) {
            return std::unexpected(
                fmt::format("keep unreadable settings file: {}", subscription::file_io::os_error_text(ec)));
        }
        log::get(kLogTarget)
            ->warn("settings file {} is not a JSON object; kept a copy as {}", path.string(), kept.string());
        settings = json::object();
    }
    settings[std::string(key)] = std::move(value);
    return config::save_settings_json(data_dir, settings);
}

namespace {

// The snapshot from its parts; `allow_lan` counts only while the core is ready.
json build_snapshot(config::AppState& state, json stored, bool has_nodes, const records::CoreStatus& status,
                    std::optional<bool> allow_lan) {
    const std::string secret = state.secret.get();
    json out = snapshot_defaults(state, secret);
    for (auto& [key, value] : stored.items()) out[key] = std::move(value);

    out["subscriptionAvailable"] = has_nodes;
    const std::optional<std::string> notice = state.subscription_notice.get();
    out["subscriptionNotice"] = notice ? json(*notice) : json();
    out["systemProxy"] = state.system_proxy_enabled.get() && status.ready;
    if (!out["autoConnect"].is_boolean()) out["autoConnect"] = false;
    if (!is_whole_non_negative(out["subscriptionUpdatedAt"])) out["subscriptionUpdatedAt"] = nullptr;
    out["core"] = records::core_status_to_value(status);

    // What the running program uses, never a stale stored copy.
    out["secret"] = secret;
    out["controllerPort"] = std::to_string(clash::kControllerPort);
    out.erase("allowLan");
    if (status.ready && allow_lan) out["allowLan"] = *allow_lan;
    return out;
}

}  // namespace

std::optional<CommandAnswer> get_app_config_at_once(const shell::Application& app,
                                                    std::chrono::steady_clock::time_point now) {
    auto& state = app.fetch<config::AppState>();
    std::optional<json> stored = state.settings.load_known();
    if (!stored) return std::nullopt;
    const std::optional<bool> has_nodes = known_config_has_nodes(state.config_path);
    if (!has_nodes) return std::nullopt;
    const CoreView core = view_core(state.core_state);
    const std::optional<bool> allow_lan = fresh_allow_lan(core, now);
    if (core.status.ready && !allow_lan) return std::nullopt;
    return build_snapshot(state, std::move(*stored), *has_nodes, core.status, allow_lan);
}

asio::awaitable<CommandAnswer> get_app_config(shell::Application app, ControllerTarget target) {
    auto& state = app.fetch<config::AppState>();
    json stored = state.settings.load();
    const bool has_nodes = config_has_nodes_cached(state.config_path);
    const CoreView core = view_core(state.core_state);
    std::optional<bool> allow_lan;
    if (core.status.ready) {
        const auto now = std::chrono::steady_clock::now();
        allow_lan = fresh_allow_lan(core, now);
        if (!allow_lan) {
            // Counted before asking: a change the program sends meanwhile makes this reading stale.
            const std::uint64_t changes = controller_changes();
            auto read = read_allow_lan(state.secret.get(), std::move(target));
            allow_lan = co_await std::move(read);
            if (allow_lan) {
                state.core_state.lock()->allow_lan = clash::KnownAllowLan{core.generation, changes, now, *allow_lan};
            }
        }
    }
    co_return build_snapshot(state, std::move(stored), has_nodes, core.status, allow_lan);
}

asio::awaitable<CommandAnswer> set_keep_alive(shell::Application app, bool enabled) {
    auto body = [enabled](config::AppState& state) {
        // Live at once: the health loop reads it on its next check, whatever the save does.
        state.hold_proxy.set(enabled);
        return null_or_error(write_settings_key(state.data_dir, "holdProxy", enabled));
    };
    auto run = under_lifecycle_lock(std::move(app), std::move(body));
    co_return co_await std::move(run);
}

CommandAnswer is_auto_launch_enabled(const shell::Application& app) {
    auto autostart = app.autostart();
    if (!autostart) return std::unexpected(std::move(autostart.error()));
    auto enabled = autostart->is_enabled();
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    return json(*enabled);
}

asio::awaitable<CommandAnswer> set_auto_launch(shell::Application app, bool enabled) {
    auto body = [app, enabled](config::AppState& state) -> CommandAnswer {
        auto autostart = app.autostart();
        if (!autostart) return std::unexpected(std::move(autostart.error()));
        auto changed = enabled ? autostart->enable() : autostart->disable();
        if (!changed) return std::unexpected(std::move(changed.error()));
        return null_or_error(write_settings_key(state.data_dir, "startWithSystem", enabled));
    };
    auto run = under_lifecycle_lock(app, std::move(body));
    co_return co_await std::move(run);
}

asio::awaitable<CommandAnswer> set_auto_connect(shell::Application app, bool enabled) {
    auto body = [app, enabled](config::AppState& state) -> CommandAnswer {
        auto saved = write_settings_key(state.data_dir, "autoConnect", enabled);
        if (!saved) return std::unexpected(std::move(saved.error()));
        auto flag = state.system_proxy_enabled.lock();
        app.emit("connection-changed", json(*flag));
        return json();
    };
    auto run = under_lifecycle_lock(app, std::move(body));
    co_return co_await std::move(run);
}

}  // namespace velq::commands
