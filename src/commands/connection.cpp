/*
 * Takes the connection down through replaceable hooks. The hooks are looked up first, the blocking
 * switch then runs on the pool, and the tray and the page are told once it has finished, so they
 * learn of the change after the flag is already false.
 */
#include "commands/connection.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/app_state.hpp"
#include "framework/runtime/runtime.hpp"
#include "proxy/windows/system_proxy.hpp"

namespace velq::commands {

// The defaults fill a copy, member by member, so a registration that sets only refresh_tray still
// gets the Windows switch. Both members are callable afterwards; calling an empty std::function
// would throw.
ConnectionHooks connection_hooks(const shell::Application& app) {
    ConnectionHooks hooks;
    if (const auto* registered = app.try_fetch<ConnectionHooks>()) hooks = *registered;
    if (!hooks.disable_lan_system_proxy_if_ours) {
        hooks.disable_lan_system_proxy_if_ours = [](std::uint16_t http_port, std::uint16_t socks_port) {
            return proxy_windows::disable_lan_system_proxy_if_ours(http_port, socks_port);
        };
    }
    if (!hooks.refresh_tray) hooks.refresh_tray = [](const shell::Application&) {};
    return hooks;
}

boost::asio::awaitable<std::expected<void, std::string>> disconnect_proxy(shell::Application app) {
    auto& state = app.fetch<config::AppState>();
    const ConnectionHooks hooks = connection_hooks(app);
    // The flag's lock is held across the switch; each port lock only for its read.
    // The job may outlive a cancelled awaiter: it holds its own copy of the switch.
    auto job = [&state, disable = hooks.disable_lan_system_proxy_if_ours]() -> std::expected<void, std::string> {
        auto enabled = state.system_proxy_enabled.lock();
        *enabled = false;
        const std::uint16_t http_port = state.http_port.get();
        const std::uint16_t socks_port = state.socks_port.get();
        return disable(http_port, socks_port);
    };
    std::expected<void, std::string> switched;
    try {
        switched = co_await rt::blocking(std::move(job));
    } catch (const std::exception& e) {
        // Cancellation has to travel on as an exception, or the cancelled task would carry on with
        // an ordinary error text.
        if (rt::is_cancellation(e)) throw;
        co_return std::unexpected(std::string(e.what()));
    }
    // Reached even when the switch answered an error, because the job has cleared the flag by then
    // and the tray and page must follow it.
    hooks.refresh_tray(app);
    app.emit("connection-changed", false);
    co_return switched;
}

}  // namespace velq::commands
