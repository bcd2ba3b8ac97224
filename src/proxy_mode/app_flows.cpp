/*
 * Bridges the running application to the mode and node code, whose functions take a ModeContext or
 * plain paths instead of a shell::Application. The synchronous readers fetch AppState and pass its
 * paths on. The coroutines build a context from the application, await the overload of the same
 * name that accepts it, and return its result unchanged. No state is kept here; the lifecycle lock
 * lives in AppState.
 */
#include "proxy_mode/app_flows.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "commands/controller.hpp"
#include "config/app_state.hpp"
#include "proxy_mode/mode_switch.hpp"
#include "proxy_mode/node_choice.hpp"
#include "proxy_mode/selection.hpp"

namespace velq::proxy_mode {

// The callbacks capture the application by value and the paths are copied, so the context holds no
// reference to `app` or `state` and can be moved into a coroutine that outlives this call.
ModeContext app_mode_context(const shell::Application& app) {
    const config::AppState& state = app.fetch<config::AppState>();
    ModeContext ctx;
    ctx.data_dir = state.data_dir;
    ctx.config_path = state.config_path;
    ctx.secret = commands::controller_secret(app);
    ctx.emit_json = [app](std::string_view event, std::string payload) { app.emit_json(event, std::move(payload)); };
    // The hook is looked up when a refresh is asked for, not when the context is built, so a tray
    // that registers later is still reached. An absent registration and an empty function are both
    // passed over.
    ctx.refresh_tray_nodes = [app](std::string_view mode_name) {
        const TrayRefreshHook* hook = app.try_fetch<TrayRefreshHook>();
        if (hook && hook->refresh_tray_nodes) hook->refresh_tray_nodes(app, mode_name);
    };
    return ctx;
}

records::ProxyMode load_saved_proxy_mode(const shell::Application& app) {
    return load_saved_proxy_mode(app.fetch<config::AppState>().data_dir);
}

std::expected<std::vector<ConfigGroup>, std::string> read_profile_groups(const shell::Application& app) {
    const config::AppState& state = app.fetch<config::AppState>();
    return read_profile_groups(state.data_dir, state.config_path);
}

// `app` is taken by value so the coroutine frame owns it: the body starts when awaited, by which
// time a caller's temporary may be gone. The secret is read at that moment too, not at the call.
boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> current_proxy_selection(
    shell::Application app) {
    ModeContext ctx = app_mode_context(app);
    co_return co_await current_proxy_selection(std::move(ctx));
}

boost::asio::awaitable<std::expected<void, std::string>> select_group_proxy(shell::Application app, std::string group,
                                                                            std::string node) {
    ModeContext ctx = app_mode_context(app);
    co_return co_await select_group_proxy(std::move(ctx), std::move(group), std::move(node));
}

boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> apply_proxy_mode(shell::Application app,
                                                                                             records::ProxyMode mode) {
    ModeContext ctx = app_mode_context(app);
    co_return co_await apply_proxy_mode(std::move(ctx), mode);
}

boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> switch_proxy_mode(shell::Application app,
                                                                                              records::ProxyMode mode) {
    ModeContext ctx = app_mode_context(app);
    co_return co_await switch_proxy_mode(std::move(ctx), mode);
}

boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> reapply_saved_proxy_mode(
    shell::Application app) {
    ModeContext ctx = app_mode_context(app);
    co_return co_await reapply_saved_proxy_mode(std::move(ctx));
}

boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> select_home_proxy_flow(
    shell::Application app, std::string name, std::optional<bool> close_connections) {
    ModeContext ctx = app_mode_context(app);
    // Taken by reference, as the lock works only if everyone waits on the same mutex. It is handed
    // on unlocked.
    rt::AsyncMutex& lifecycle = app.fetch<config::AppState>().core_state.lifecycle_lock;
    co_return co_await select_home_proxy_flow(std::move(ctx), lifecycle, std::move(name), close_connections);
}

boost::asio::awaitable<std::expected<void, std::string>> select_proxy_in_group(shell::Application app,
                                                                               std::string group, std::string name,
                                                                               bool close_connections) {
    ModeContext ctx = app_mode_context(app);
    co_return co_await select_proxy_in_group(std::move(ctx), std::move(group), std::move(name), close_connections);
}

}  // namespace velq::proxy_mode
