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
// asks every 2 seconds, so the answer is kept until the file's size or modification time
// changes. The file is looked at before it is read: a replacement in between only costs one
// more parse on the next call.
bool config_has_nodes_cached(const fs::path& path) {
    struct Seen {
        fs::path path;
        std::uintmax_t size = 0;
        fs::file_time_type modified;
        bool has_nodes = false;
    };
    static std::mutex mutex;
    static std::optional<Seen> seen;
    std::error_code size_ec, time_ec;
    const auto size = fs::file_size(path, size_ec);
    const auto modified = fs::last_write_time(path, time_ec);
    if (size_ec || time_ec) return subscription::config_has_nodes(path);
    {
        std::lock_guard lock(mutex);
        if (seen && seen->path == path && seen->size == size && seen->modified == modified) return seen->has_nodes;
    }
    const bool has_nodes = subscription::config_has_nodes(path);
    std::lock_guard lock(mutex);
    seen = Seen{path, size, modified, has_nodes};
    return has_nodes;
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

asio::awaitable<CommandAnswer> get_app_config(shell::Application app, ControllerTarget target) {
    auto& state = app.fetch<config::AppState>();
    const std::string secret = state.secret.get();
    json out = snapshot_defaults(state, secret);
    json stored = config::load_settings_json(state.data_dir);
    for (auto& [key, value] : stored.items()) out[key] = std::move(value);

    const records::CoreStatus status = clash::core_status_snapshot(state.core_state);
    out["subscriptionAvailable"] = config_has_nodes_cached(state.config_path);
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
    if (status.ready) {
        auto read = read_allow_lan(secret, std::move(target));
        if (auto allow_lan = co_await std::move(read)) out["allowLan"] = *allow_lan;
    }
    co_return out;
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
