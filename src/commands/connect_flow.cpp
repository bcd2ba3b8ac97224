/*
 * Puts the steps of connecting, disconnecting and restarting in a fixed order under one lifecycle
 * lock. Each step is awaited before the next begins, and its error is returned at once, so later
 * steps rely on the earlier ones having succeeded. The connection work itself is done by
 * connect_proxy and disconnect_proxy.
 */
#include "commands/connect_flow.hpp"

#include <utility>

#include "auth/state/auth_state.hpp"
#include "clash/core_process.hpp"
#include "clash/core_start.hpp"
#include "clash/startup_cleanup.hpp"
#include "commands/connection/connection.hpp"
#include "config/app_state/app_state.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::commands {

namespace asio = boost::asio;
using Outcome = std::expected<void, std::string>;

bool account_signed_in(const shell::Application& app) { return lib::account_state(app)->signed_in.load(); }

asio::awaitable<Outcome> set_system_proxy_flow(shell::Application app, bool enabled) {
    auto& state = app.fetch<config::AppState>();
    // The guard lives in the coroutine frame, so the lock stays held across every co_await below
    // until the flow returns.
    auto lifecycle = co_await state.core_state.lifecycle_lock.lock();
    const clash::CoreContext ctx = lib::core_context(app);

    auto cleanup = clash::await_startup_proxy_cleanup(ctx);
    // Awaited ahead of both branches, so a disconnect waits for the clean-up as well.
    co_await std::move(cleanup);

    if (!enabled) {
        // A manual disconnect also cancels a connection sign-in would make later.
        state.pending_auto_connect.set(false);
        co_return co_await disconnect_proxy(ctx);
    }

    if (!account_signed_in(app)) co_return std::unexpected(std::string(kSignInFirstText));
    auto start = clash::start_core(ctx);
    auto started = co_await std::move(start);
    // Connecting needs a ready core: the enabling job refuses when the core's status is not ready,
    // so a failed start ends here with its own, more exact text.
    if (!started) co_return started;
    proxy_mode::ModeContext mode = lib::mode_context(app);
    co_return co_await connect_proxy(ctx, std::move(mode));
}

asio::awaitable<Outcome> restart_clash(shell::Application app) {
    auto& state = app.fetch<config::AppState>();
    auto lifecycle = co_await state.core_state.lifecycle_lock.lock();

    // Read before the disconnect, which clears it.
    const bool was_connected = state.system_proxy_enabled.get();
    const clash::CoreContext ctx = lib::core_context(app);
    auto disconnect = disconnect_proxy(ctx);
    // When the disconnect fails, the old core is neither stopped nor replaced.
    if (auto disconnected = co_await std::move(disconnect); !disconnected) co_return disconnected;
    auto stop = clash::stop_core_and_wait(ctx);
    // The old core has to be gone before a new one starts, as it could still hold the ports the
    // new one listens on.
    if (auto stopped = co_await std::move(stop); !stopped) co_return stopped;
    auto start = clash::start_core(ctx);
    // After a failed start the system proxy stays off, since the disconnect above has already
    // cleared it.
    if (auto started = co_await std::move(start); !started) co_return started;
    if (!was_connected) co_return Outcome{};
    proxy_mode::ModeContext mode = lib::mode_context(app);
    co_return co_await connect_proxy(ctx, std::move(mode));
}

}  // namespace velq::commands
