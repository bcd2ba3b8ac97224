#include "commands/profiles.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/settings.hpp"
#include "config/app_state/app_state.hpp"
#include "config/settings.hpp"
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

std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.string()); }

bool is_profile_name(std::string_view name) { return name.ends_with(".yaml") || name.ends_with(".yml"); }

// The reload shared by both commands: `path` is what the files are read at, `shown` how the
// path appears in the refusal, the request and the settings.
asio::awaitable<CommandAnswer> reload_profile(shell::Application app, fs::path path, std::string shown,
                                              ControllerTarget target) {
    auto& state = app.fetch<config::AppState>();
    auto locking = state.core_state.lifecycle_lock.lock();
    auto guard = co_await std::move(locking);

    if (!is_profile_in(profile_folder(state.data_dir), path)) {
        co_return std::unexpected(fmt::format("profile not found: {}", shown));
    }
    if (auto dns = subscription::ensure_cached_subscription_dns(path); !dns) {
        co_return std::unexpected(std::move(dns.error()));
    }
    json body = {{"path", shown}};
    auto put = controller_put(state.secret.get(), "/configs?force=true", std::move(body), target);
    if (auto loaded = co_await std::move(put); !loaded) co_return std::unexpected(std::move(loaded.error()));
    if (auto saved = write_settings_key(state.data_dir, "currentProfile", shown); !saved) {
        co_return std::unexpected(std::move(saved.error()));
    }
    proxy_mode::ModeContext ctx = lib::mode_context(app);
    ctx.target = std::move(target);
    auto reapply = proxy_mode::reapply_saved_proxy_mode(std::move(ctx));
    auto selection = co_await std::move(reapply);
    if (!selection) co_return std::unexpected(std::move(selection.error()));
    co_return json();
}

}  // namespace

fs::path profile_folder(const fs::path& data_dir) { return data_dir / "clash-configs"; }

bool is_profile_in(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path real = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(real, ec)) return false;
    auto [in_root, in_real] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    return in_root == root.end() && in_real != real.end();
}

json list_profiles(const shell::Application& app) {
    const auto& state = app.fetch<config::AppState>();
    const fs::path folder = profile_folder(state.data_dir);
    json profiles = json::array();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (!is_profile_name(name.string())) continue;
        profiles.push_back(json{{"name", path_text(name)}, {"url", path_text(folder / name)}});
    }
    return {{"currentProfile", path_text(state.config_path)}, {"profiles", std::move(profiles)}};
}

asio::awaitable<CommandAnswer> reload_clash_config(shell::Application app, std::string path, ControllerTarget target) {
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

CommandAnswer init_app(const shell::Application& app) {
    auto& state = app.fetch<config::AppState>();
    for (const fs::path& dir :
         {state.data_dir, state.data_dir / "clash-configs", config::app_configs_dir(state.data_dir)}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(subscription::file_io::os_error_text(ec));
    }
    std::error_code ec;
    const fs::file_status config = fs::status(state.config_path, ec);
    if (ec || config.type() == fs::file_type::not_found) {
        // Through a staging file like every other write of the configuration.
        auto written = files::replace_file(state.config_path, subscription::direct_config_text(state.secret.get()),
                                           "direct.tmp");
        if (!written) return std::unexpected(subscription::file_io::os_error_text(written.error().code));
    }
    return json{{"configPath", path_text(state.config_path)},
                {"dataDir", path_text(state.data_dir)},
                {"init", ""},
                {"secret", state.secret.get()},
                {"state", {{"alert", false}}}};
}

}  // namespace velq::commands
