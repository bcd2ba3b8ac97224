/*
 * Answers commands about the core, each with JSON or an error text. Those that ask or change the
 * running core send one controller request with the application's secret and pass its failure text
 * on unchanged. Stopping goes through the core context under the lifecycle lock instead, and the
 * running check reads local state without a request.
 */
#include "commands/core_commands.hpp"

#include <utility>

#include "clash/core_process.hpp"
#include "clash/state/core_state.hpp"
#include "config/app_state/app_state.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::commands {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A command with nothing to report answers JSON null on success.
CommandAnswer null_or_error(std::expected<void, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return json();
}

asio::awaitable<CommandAnswer> get_json(shell::Application app, std::string path, ControllerTarget target) {
    auto get = controller_get_json(lib::controller_secret(app), std::move(path), std::move(target));
    auto reply = co_await std::move(get);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(*reply);
}

}  // namespace

// A reply of {"version":"v1"} gives "v1"; a null from an empty body, an array or a version that is
// a number gives "unknown" and no error.
json clash_version_answer(const json& reply) {
    if (reply.is_object()) {
        auto it = reply.find("version");
        if (it != reply.end() && it->is_string()) return *it;
    }
    return "unknown";
}

asio::awaitable<CommandAnswer> set_allow_lan(shell::Application app, bool enabled, ControllerTarget target) {
    json body = {{"allow-lan", enabled}};
    auto patch = patch_configs(lib::controller_secret(app), std::move(body), "PATCH /configs allow-lan",
                               std::move(target));
    auto outcome = co_await std::move(patch);
    co_return null_or_error(std::move(outcome));
}

asio::awaitable<CommandAnswer> get_clash_config(shell::Application app, ControllerTarget target) {
    co_return co_await get_json(std::move(app), "/configs", std::move(target));
}

asio::awaitable<CommandAnswer> get_proxies(shell::Application app, ControllerTarget target) {
    co_return co_await get_json(std::move(app), "/proxies", std::move(target));
}

asio::awaitable<CommandAnswer> get_clash_version(shell::Application app, ControllerTarget target) {
    auto get = get_json(std::move(app), "/version", std::move(target));
    auto reply = co_await std::move(get);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return clash_version_answer(*reply);
}

asio::awaitable<CommandAnswer> close_all_connections(shell::Application app, ControllerTarget target) {
    auto drop = controller_delete(lib::controller_secret(app), "/connections", std::move(target));
    auto outcome = co_await std::move(drop);
    co_return null_or_error(std::move(outcome));
}

asio::awaitable<CommandAnswer> stop_clash(clash::CoreContext ctx) {
    // Held across both steps, because disconnecting expects its caller to hold it and no connect
    // may slip in before the core is down.
    auto lifecycle = co_await ctx.core().lifecycle_lock.lock();
    auto disconnect = ctx.disconnect();
    auto disconnected = co_await std::move(disconnect);
    // The core is stopped even when the proxy could not be cleared.
    auto stopping = clash::stop_core_and_wait(ctx);
    auto stopped = co_await std::move(stopping);
    lifecycle.unlock();
    // When both steps fail, only the stop's text is answered. A failed disconnect is still
    // reported after a good stop, so an error here does not prove that the core still runs.
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    co_return null_or_error(std::move(disconnected));
}

CommandAnswer is_running(const shell::Application& app) {
    // Running means ready here, as the snapshot has it at this moment.
    return json(clash::core_status_snapshot(app.fetch<config::AppState>().core_state).ready);
}

}  // namespace velq::commands
