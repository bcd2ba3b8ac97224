/*
 * Lists the core's configuration files, makes the running core load one of them, and prepares the
 * data folder at start-up. Reload and switch differ only in how they find the file; both end in
 * reload_profile, which takes the lifecycle lock, resolves the file, rewrites its DNS part, has
 * the controller load it, saves the choice and applies the saved mode again. Each step runs only
 * if the one before it succeeded. The application state supplies the folder, the configuration
 * path and the secret throughout.
 */
#include "commands/profiles.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/settings.hpp"
#include "config/app_state/app_state.hpp"
#include "framework/files.hpp"
#include "framework/text.hpp"
#include "lib/contexts/contexts.hpp"
#include "proxy_mode/mode_switch.hpp"
#include "subscription/core_config.hpp"
#include "subscription/file_io.hpp"

namespace velq::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Text meant for JSON answers: nlohmann's dump throws by default on invalid UTF-8, which a file
// name on Linux may contain.
std::string path_text(const fs::path& path) { return text::from_utf8_lossy(files::path_to_utf8(path)); }

// Case matters: "a.yml" counts, "a.YML" does not.
bool is_profile_name(std::string_view name) { return name.ends_with(".yaml") || name.ends_with(".yml"); }

// The reload shared by both commands: `path` is what the files are read at, `shown` how the
// path appears in the refusal, the request and the settings.
asio::awaitable<CommandAnswer> reload_profile(shell::Application app, fs::path path, std::string shown,
                                              ControllerTarget target) {
    auto& state = app.fetch<config::AppState>();
    auto locking = state.core_state.lifecycle_lock.lock();
    // The guard lives in the coroutine's frame, so the lock stays held across every co_await below
    // until the coroutine returns.
    auto guard = co_await std::move(locking);

    // The file checked is the file written: a link is never replaced by a file of its own.
    const auto real = resolve_profile_in(profile_folder(state.data_dir), path);
    if (!real) co_return std::unexpected(fmt::format("profile not found: {}", shown));
    // The rewrite has to come before the PUT, since the core reads the file when it is told to
    // load it.
    if (auto dns = subscription::ensure_cached_subscription_dns(*real); !dns) {
        co_return std::unexpected(std::move(dns.error()));
    }
    // The request carries the path as it was given, not the resolved one, so a linked profile
    // keeps its own name in the core's request and in the settings.
    json body = {{"path", shown}};
    auto put = controller_put(state.secret.get(), "/configs?force=true", std::move(body), target);
    if (auto loaded = co_await std::move(put); !loaded) co_return std::unexpected(std::move(loaded.error()));
    // Saved only after the core has accepted the file, so a refused profile is not recorded as the
    // current one.
    if (auto saved = write_settings_key(state.data_dir, "currentProfile", shown); !saved) {
        co_return std::unexpected(std::move(saved.error()));
    }
    proxy_mode::ModeContext ctx = lib::mode_context(app);
    // The mode is applied through the same controller that just loaded the file. The target is
    // moved only here because the PUT above still needed it.
    ctx.target = std::move(target);
    auto reapply = proxy_mode::reapply_saved_proxy_mode(std::move(ctx));
    auto selection = co_await std::move(reapply);
    // At this point the core already runs the new file and the setting is written; the error
    // concerns the mode alone.
    if (!selection) co_return std::unexpected(std::move(selection.error()));
    co_return json();
}

}  // namespace

fs::path profile_folder(const fs::path& data_dir) { return data_dir / "clash-configs"; }

std::optional<fs::path> resolve_profile_in(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    // A relative path is resolved against the process's working directory, not against the folder.
    // A missing file or a broken link fails here and gives none.
    fs::path real = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    // Compares whole path components, not characters: with the root "/d/clash-configs", the file
    // "/d/clash-configs-old/a.yaml" differs at the second name and is refused, though its text
    // starts with the root's. The file is inside only when the root is used up and something of
    // the file's path remains.
    auto [in_root, in_real] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (in_root != root.end() || in_real == real.end()) return std::nullopt;
    return real;
}

json list_profiles(const shell::Application& app, const FolderLister& list) {
    const auto& state = app.fetch<config::AppState>();
    const fs::path folder = profile_folder(state.data_dir);
    json profiles = json::array();
    const auto entries = list(folder);
    for (const files::FolderEntry& entry : entries.value_or(std::vector<files::FolderEntry>{})) {
        if (!entry) continue;
        // A name the system cannot give as text (Windows: a lone surrogate) is skipped too.
        try {
            const std::string name = path_text(*entry);
            if (!is_profile_name(name)) continue;
            profiles.push_back(json{{"name", name}, {"url", path_text(folder / *entry)}});
        } catch (const std::exception&) {
        }
    }
    return {{"currentProfile", path_text(state.config_path)}, {"profiles", std::move(profiles)}};
}

asio::awaitable<CommandAnswer> reload_clash_config(shell::Application app, std::string path, ControllerTarget target) {
    // Copied in its own statement because the call below moves the string away, and the order in
    // which arguments are evaluated is not fixed.
    fs::path file(path);
    auto reload = reload_profile(std::move(app), std::move(file), std::move(path), std::move(target));
    co_return co_await std::move(reload);
}

asio::awaitable<CommandAnswer> switch_profile(shell::Application app, std::string name, ControllerTarget target) {
    const auto& state = app.fetch<config::AppState>();
    // An absolute name replaces the folder, as joining paths does.
    fs::path file = name.empty() ? state.config_path : profile_folder(state.data_dir) / name;
    std::string shown = path_text(file);
    auto reload = reload_profile(std::move(app), std::move(file), std::move(shown), std::move(target));
    co_return co_await std::move(reload);
}

std::expected<void, std::string> prepare_data_folder(const fs::path& data_dir, const fs::path& config_path,
                                                     std::string_view secret) {
    // Folders come first, as the configuration written below needs a place to go.
    if (std::error_code failed = subscription::ensure_data_dirs(data_dir)) {
        return std::unexpected(subscription::file_io::os_error_text(failed));
    }
    std::error_code ec;
    const fs::file_status config = fs::status(config_path, ec);
    // A configuration that is already there is left untouched, so its content survives later
    // starts.
    if (ec || config.type() == fs::file_type::not_found) {
        // Through a staging file like every other write of the configuration, and as private.
        auto written = files::replace_file(config_path, subscription::direct_config_text(secret), "direct.tmp",
                                           std::nullopt, files::FileMode::owner_only);
        if (!written) return std::unexpected(subscription::file_io::os_error_text(written.error().code));
    }
    return {};
}

CommandAnswer init_app(const shell::Application& app) {
    auto& state = app.fetch<config::AppState>();
    // The answer is put together only after the folder is ready. It contains the controller's
    // secret in plain text, so it should stay out of logs.
    if (auto prepared = prepare_data_folder(state.data_dir, state.config_path, state.secret.get()); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    return json{{"configPath", path_text(state.config_path)},
                {"dataDir", path_text(state.data_dir)},
                {"init", ""},
                {"secret", state.secret.get()},
                {"state", {{"alert", false}}}};
}

}  // namespace velq::commands
