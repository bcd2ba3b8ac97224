#pragma once
// What the shell (start-up, tray, exit) calls in the other modules of the program, gathered in
// one place: shared pieces of the state, background work started by setup, and the flows the
// tray starts. The runtime is reached with config::app_runtime, the secret and the contexts
// through lib/contexts/contexts.hpp.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/state/auth_state.hpp"
#include "clash/state/core_state.hpp"
#include "config/app_state/app_state.hpp"
#include "framework/qt/app.hpp"
#include "framework/runtime/async_mutex.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/runtime.hpp"
#include "lib/contexts/contexts.hpp"
#include "power_monitor/power_monitor.hpp"
#include "records/proxy_mode.hpp"
#include "records/proxy_selection.hpp"
#include "records/status.hpp"

namespace velq::lib {

using Outcome = std::expected<void, std::string>;

// ---- application state and settings
config::AppState& app_state(const shell::Application& app);
// The saved "proxyMode" of the settings file; smart when absent or unreadable.
records::ProxyMode load_saved_proxy_mode(const shell::Application& app);
records::CoreStatus core_status_snapshot(const shell::Application& app);

// ---- background work started by setup
power_monitor::PowerMonitor start_power_monitor(const shell::Application& app);
// Spawns the core health loop (lib/health_loop.hpp), following the machine's sleep when the
// platform's sleep watch starts (registered as the application's SleepSignal).
void spawn_core_health_loop(const shell::Application& app);

// ---- shared pieces of the state
rt::AsyncMutex& lifecycle_lock(const shell::Application& app);
std::shared_ptr<shell::TrayIcon> tray_menu_handle(const shell::Application& app);

// ---- flows the tray starts
// Under the lifecycle lock: switches the running core to `mode` and answers the new selection.
boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> set_proxy_mode_flow(
    shell::Application app, records::ProxyMode mode);

}  // namespace velq::lib
