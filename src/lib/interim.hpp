#pragma once
// Stand-ins for what other modules of the program provide to the shell, each with the least
// behaviour the shell relies on. Each goes when its module lands; nothing outside src/lib uses
// these types.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/qt/tray.hpp"
#include "framework/runtime/async_mutex.hpp"
#include "records/account.hpp"
#include "records/status.hpp"

namespace velq::lib {

// The one application state: paths, core status, tray handles, secret, ports and flags. Each
// field has its own short-held lock, except `system_proxy_enabled`, whose lock the exit
// clean-up keeps across the proxy clear and the core stop.
struct AppState {
    std::filesystem::path data_dir;
    std::filesystem::path config_path;

    struct CoreState {
        std::mutex mutex;
        records::CoreStatus status;
        std::atomic<bool> shutting_down{false};
        rt::AsyncMutex lifecycle_lock;
    } core_state;

    std::mutex secret_mutex;
    std::string secret;
    std::mutex http_port_mutex;
    std::uint16_t http_port = 4780;
    std::mutex socks_port_mutex;
    std::uint16_t socks_port = 4781;
    std::mutex system_proxy_mutex;
    bool system_proxy_enabled = false;
    std::mutex hold_proxy_mutex;
    bool hold_proxy = false;
    std::mutex pending_auto_connect_mutex;
    bool pending_auto_connect = false;
    std::mutex tray_handle_mutex;
    std::shared_ptr<shell::TrayIcon> tray_handle;
    std::mutex tray_menu_mutex;
    std::shared_ptr<shell::TrayIcon> tray_menu;
};

// Builds the state from the data folder: the core configuration's path, its secret (or a fresh
// one) and the two start-up flags of the settings file. Creates and writes nothing.
std::shared_ptr<AppState> load_app_state(const std::filesystem::path& data_dir);

// The account state at start: not signed in, no user.
struct AuthState {
    std::filesystem::path cookie_path;
    std::mutex user_mutex;
    std::optional<records::UserInfo> user;
    std::atomic<bool> signed_in{false};
};

}  // namespace velq::lib
