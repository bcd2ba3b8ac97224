#pragma once
// The one application state, registered once in the application's state registry and
// fetched by type only at the program's top (lib, the command bodies, the context factories of
// lib/contexts/contexts.hpp); the modules below are handed the pieces they use as a context
// (clash::CoreContext, proxy_mode::ModeContext). Every field but the two paths
// and core_state sits behind its own mutex, held only for one read or one write (connects and
// disconnects run one at a time under a lock of their own, commands/connection); never hold two
// of them at once, and never across an await.
//
// Lock order of the whole program, written here once: core_state.lifecycle_lock, then
// PROXY_MODE_LOCK (proxy_mode::proxy_mode_lock()), then the system_proxy_enabled lock, then
// the account's session mutex (a store or clear of the session, or one write made only while
// it is current); the short mutexes (the fields here, the CoreState record, the account's
// user_mutex) come last, one at a time. A lock is never taken while one later in this order is
// held.
//
// The asynchronous runtime lives in the same registry: whoever creates the application
// (run(), a test) creates one velq::rt::Runtime before it, registers it with
// register_runtime(), and destroys it after the application. Program code reaches it with
// app_runtime(app) to start detached tasks (called from a runtime task, it falls back to the
// runtime running it); inside a task, rt::blocking() uses the current one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "clash/addresses/core_addresses.hpp"
#include "clash/state/core_state.hpp"
#include "config/settings.hpp"
#include "framework/runtime/guarded.hpp"
#include "subscription/update_guards.hpp"

namespace velq::shell {
class Application;
class TrayIcon;
}  // namespace velq::shell

namespace velq::rt {
class Runtime;
}

namespace velq::config {

struct AppState {
    AppState(std::filesystem::path data_dir, std::string secret, bool hold_proxy, bool pending_auto_connect);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path data_dir;
    // data_dir / "clash-configs" / "config.yaml"
    const std::filesystem::path config_path;
    // The settings file as last read, for readers that ask often (the page's settings snapshot).
    SettingsMemo settings;
    clash::CoreState core_state;
    // Carries its own mutex.
    subscription::SubscriptionDownloadStamp last_subscription_download;
    rt::Guarded<std::optional<std::string>> subscription_notice;
    // Null while there is no tray. The tray model holds its menu, so tray_menu refers to the
    // same model as tray_handle once the tray exists.
    rt::Guarded<std::shared_ptr<shell::TrayIcon>> tray_handle;
    rt::Guarded<std::shared_ptr<shell::TrayIcon>> tray_menu;
    // The controller secret; never changed after start.
    rt::Guarded<std::string> secret;
    rt::Guarded<std::uint16_t> http_port{clash::kCoreHttpPort};
    rt::Guarded<std::uint16_t> socks_port{clash::kCoreSocksPort};
    rt::Guarded<bool> system_proxy_enabled{false};
    rt::Guarded<bool> hold_proxy{false};
    rt::Guarded<bool> pending_auto_connect{false};
};

// The state for the data folder `data_dir`: the secret from the core configuration (else a
// random one), "holdProxy" and "autoConnect" from the settings file (each read on its own;
// anything but a JSON bool is false), the rest at its initial value. Creates and writes
// nothing, logs nothing.
std::shared_ptr<AppState> build_app_state(const std::filesystem::path& data_dir);

// build_app_state for the application's per-user data folder. The only failure is a data
// folder that cannot be resolved: "app_data_dir must resolve: {cause}", which ends the setup.
std::expected<std::shared_ptr<AppState>, std::string> load_app_state(const shell::Application& app);

// The settings file of the registered AppState's data folder (see config/settings.hpp).
nlohmann::json load_settings_json(const shell::Application& app);
std::expected<void, std::string> save_settings_json(const shell::Application& app, const nlohmann::json& value);

// Registers `runtime` (not owned: it must outlive the application) as the program's runtime.
void register_runtime(const shell::Application& app, rt::Runtime& runtime);
// The registered runtime, else the one whose worker is calling; neither is a programming
// error.
rt::Runtime& app_runtime(const shell::Application& app);

}  // namespace velq::config
