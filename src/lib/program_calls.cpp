/*
 * Carries out what start-up and the tray ask of the rest of the program, with the registered
 * AppState as the source of the shared pieces. The short calls hand out a part of that state or a
 * snapshot; the others start work on the application's runtime or run a mode switch under the
 * lifecycle lock. AppState must be registered before app_state or a call built on it is used.
 */
#include "lib/program_calls.hpp"

#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "clash/core_process.hpp"
#include "framework/logging.hpp"
#include "lib/contexts/contexts.hpp"
#include "lib/health_loop.hpp"
#include "lib/runtime_host.hpp"
#include "lib/tray.hpp"
#include "proxy_mode/groups.hpp"
#include "proxy_mode/mode_switch.hpp"

namespace velq::lib {

namespace asio = boost::asio;

config::AppState& app_state(const shell::Application& app) { return app.fetch<config::AppState>(); }

records::ProxyMode load_saved_proxy_mode(const shell::Application& app) {
    return proxy_mode::load_saved_proxy_mode(app_state(app).data_dir);
}

records::CoreStatus core_status_snapshot(const shell::Application& app) {
    return clash::core_status_snapshot(app_state(app).core_state);
}

power_monitor::PowerMonitor start_power_monitor(const shell::Application& app) {
    // The monitor lives in the application's own state: a strong handle here would keep the
    // application alive through itself.
    auto emit = [weak = shell::WeakApplication(app)](std::string_view event,
                                                     std::string payload) -> std::expected<void, std::string> {
        // Once the application is gone the event is dropped and still counts as delivered, so the
        // monitor sees no error.
        if (auto app = weak.lock()) app->emit_json(event, std::move(payload));
        return {};
    };
    return power_monitor::start_power_monitor(config::app_runtime(app).executor(), std::move(emit));
}

void spawn_core_health_loop(const shell::Application& app) {
    HealthLoopOptions options;
    // Kept in the application's state for the whole run; without a bus the loop runs on alone.
    if (auto signal = power_monitor::SleepSignal::start(); signal) {
        // Subscribed before the signal is moved into the application's state, since the local one
        // must not be used afterwards.
        options.sleep = (*signal)->subscribe();
        app.register_state(std::move(*signal));
    } else {
        log::get(power_monitor::kLogTarget)->warn("no sleep signal: {}", signal.error());
    }
    config::app_runtime(app).spawn(core_health_loop(app, std::move(options)));
}

asio::awaitable<std::expected<records::ProxySelection, std::string>> set_proxy_mode_flow(shell::Application app,
                                                                                         records::ProxyMode mode) {
    auto locking = lifecycle_lock(app).lock();
    // The guard lives in the coroutine frame, so the lock stays held across the awaited switch,
    // and the context is made only once an earlier holder has finished.
    auto guard = co_await std::move(locking);
    proxy_mode::ModeContext ctx = mode_context(app);
    auto switching = proxy_mode::switch_proxy_mode(std::move(ctx), mode);
    co_return co_await std::move(switching);
}

rt::AsyncMutex& lifecycle_lock(const shell::Application& app) { return app_state(app).core_state.lifecycle_lock; }

std::shared_ptr<shell::TrayIcon> tray_menu_handle(const shell::Application& app) {
    return app_state(app).tray_menu.get();
}

}  // namespace velq::lib
