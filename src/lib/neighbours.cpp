/*
 * Gives the shell its access to the shared AppState and the saved settings, and starts background
 * work. load_app_state fills the state from the data directory; app_state fetches it from the
 * application, so it has to be registered before anything that goes through app_state. The core's
 * status is read and written under its mutex, while the shutdown mark is an atomic that the
 * subscription scheduler reads without a lock.
 */
#include "lib/neighbours.hpp"

#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/secret.hpp"
#include "config/settings.hpp"
#include "framework/logging.hpp"
#include "lib/runtime_host.hpp"
#include "proxy/windows/system_proxy.hpp"

namespace velq::lib {

namespace asio = boost::asio;

std::string not_available(std::string_view name) {
    return "command " + std::string(name) + " is not available yet";
}

std::shared_ptr<AppState> load_app_state(const std::filesystem::path& data_dir) {
    auto state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    // Set first, since the controller secret on the next line is read from the file at this path.
    state->config_path = config::core_config_path(data_dir);
    state->secret = config::controller_secret_from_config(state->config_path);
    auto flags = config::load_startup_flags(data_dir);
    state->hold_proxy = flags.hold_proxy;
    state->pending_auto_connect = flags.pending_auto_connect;
    return state;
}

AppState& app_state(const shell::Application& app) { return app.fetch<AppState>(); }

records::ProxyMode load_saved_proxy_mode(const shell::Application& app) {
    const auto settings = config::load_settings_json(app_state(app).data_dir);
    const auto it = settings.find("proxyMode");
    // A missing key and a value that read_proxy_mode refuses both give Smart, so callers need no
    // error path.
    if (it == settings.end()) return records::ProxyMode::Smart;
    auto mode = records::read_proxy_mode(*it);
    return mode ? *mode : records::ProxyMode::Smart;
}

records::CoreStatus core_status_snapshot(const shell::Application& app) {
    auto& core = app_state(app).core_state;
    // The return value is copied before the lock is released, so the caller gets a whole status
    // that later changes cannot touch.
    std::lock_guard lock(core.mutex);
    return core.status;
}

Outcome disable_lan_system_proxy_if_ours(std::uint16_t http_port, std::uint16_t socks_port) {
    return proxy_windows::disable_lan_system_proxy_if_ours(http_port, socks_port);
}

// No core supervisor yet: the shell never starts a core, so only the shutdown mark applies.
Outcome stop_core(AppState::CoreState& core) {
    // Marked before the mutex is taken, so the scheduler can see the shutdown even while another
    // thread holds the status.
    core.shutting_down.store(true);
    std::lock_guard lock(core.mutex);
    core.status = records::CoreStatus{};
    return {};
}

power_monitor::PowerMonitor start_power_monitor(const shell::Application& app) {
    auto emit = [app](std::string_view event, std::string payload) -> std::expected<void, std::string> {
        app.emit_json(event, std::move(payload));
        return {};
    };
    return power_monitor::start_power_monitor(runtime().executor(), std::move(emit));
}

asio::awaitable<void> run_subscription_scheduler(shell::Application app, rt::Clock::time_point start_instant) {
    constexpr auto period = std::chrono::seconds(3600);
    auto& clock = rt::steady_clock();
    auto next = start_instant + period;
    for (;;) {
        co_await clock.sleep_until(next);
        if (app_state(app).core_state.shutting_down.load()) co_return;
        velq::log::get("velquarrine_dero_lib::subscription_scheduler")
            ->debug("scheduled subscription update skipped: updates are not available yet");
        // Ticks stay on the grid laid from start_instant. With ticks due at 3600 and 7200 s and a
        // wake-up at 8000 s, next goes from 3600 to 7200 to 10800, so the late wake-up brings one
        // pass, not two.
        const auto now = clock.now();
        while (next <= now) next += period;  // missed ticks are skipped
    }
}

// The clean-up is only needed once something can set the system proxy.
asio::awaitable<void> await_startup_proxy_cleanup(shell::Application) { co_return; }

bool spawn_core_health_loop(const shell::Application&) { return false; }

asio::awaitable<Outcome> set_proxy_mode_flow(shell::Application, records::ProxyMode) {
    co_return std::unexpected(not_available("set_proxy_mode"));
}

asio::awaitable<Outcome> set_system_proxy_flow(shell::Application, bool) {
    co_return std::unexpected(not_available("set_system_proxy"));
}

// No node list yet: the fetch fails, and a failed fetch leaves the submenu as it is.
asio::awaitable<void> refresh_nodes_submenu_task(shell::Application) { co_return; }

void handle_nodes_menu_event(const shell::Application&, const std::string&) {}

}  // namespace velq::lib
