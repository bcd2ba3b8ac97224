#include "lib/program_calls.hpp"

#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "clash/core_process.hpp"
#include "clash/startup_cleanup.hpp"
#include "commands/connect_flow.hpp"
#include "framework/logging.hpp"
#include "lib/contexts/contexts.hpp"
#include "lib/health_loop.hpp"
#include "lib/runtime_host.hpp"
#include "lib/tray.hpp"
#include "proxy/windows/system_proxy.hpp"
#include "proxy_mode/groups.hpp"
#include "proxy_mode/mode_switch.hpp"
#include "subscription_scheduler/scheduler.hpp"

namespace velq::lib {

namespace asio = boost::asio;

std::string not_available(std::string_view name) { return "command " + std::string(name) + " is not available yet"; }

config::AppState& app_state(const shell::Application& app) { return app.fetch<config::AppState>(); }

records::ProxyMode load_saved_proxy_mode(const shell::Application& app) {
    return proxy_mode::load_saved_proxy_mode(app_state(app).data_dir);
}

records::CoreStatus core_status_snapshot(const shell::Application& app) {
    return clash::core_status_snapshot(app_state(app).core_state);
}

Outcome disable_lan_system_proxy_if_ours(std::uint16_t http_port, std::uint16_t socks_port) {
    return proxy_windows::disable_lan_system_proxy_if_ours(http_port, socks_port);
}

Outcome stop_core(clash::CoreState& core) { return clash::stop_core(core); }

power_monitor::PowerMonitor start_power_monitor(const shell::Application& app) {
    // The monitor lives in the application's own state: a strong handle here would keep the
    // application alive through itself.
    auto emit = [weak = shell::WeakApplication(app)](std::string_view event,
                                                     std::string payload) -> std::expected<void, std::string> {
        if (auto app = weak.lock()) app->emit_json(event, std::move(payload));
        return {};
    };
    return power_monitor::start_power_monitor(config::app_runtime(app).executor(), std::move(emit));
}

asio::awaitable<void> run_subscription_scheduler(shell::Application app, rt::Clock::time_point start_instant) {
    auto scheduler = subscription_scheduler::run_subscription_scheduler(core_context(app), start_instant);
    co_await std::move(scheduler);
}

asio::awaitable<void> await_startup_proxy_cleanup(shell::Application app) {
    auto cleanup = clash::await_startup_proxy_cleanup(core_context(app));
    co_await std::move(cleanup);
}

bool spawn_core_health_loop(const shell::Application& app) {
    config::app_runtime(app).spawn(core_health_loop(app));
    return true;
}

asio::awaitable<std::expected<records::ProxySelection, std::string>> set_proxy_mode_flow(shell::Application app,
                                                                                         records::ProxyMode mode) {
    auto locking = lifecycle_lock(app).lock();
    auto guard = co_await std::move(locking);
    proxy_mode::ModeContext ctx = mode_context(app);
    auto switching = proxy_mode::switch_proxy_mode(std::move(ctx), mode);
    co_return co_await std::move(switching);
}

asio::awaitable<Outcome> set_system_proxy_flow(shell::Application app, bool enabled) {
    co_return co_await commands::set_system_proxy_flow(std::move(app), enabled);
}

rt::AsyncMutex& lifecycle_lock(const shell::Application& app) { return app_state(app).core_state.lifecycle_lock; }

std::shared_ptr<shell::TrayIcon> tray_menu_handle(const shell::Application& app) {
    return app_state(app).tray_menu.get();
}

}  // namespace velq::lib
