/*
 * Changes the chosen node on the core under the mode lock, by two separate paths. The home path
 * checks the name against the current selection, puts it into the selector, optionally closes
 * connections, saves the choice and reads the selection again. The group path checks only that the
 * saved mode is Advanced and passes group and name on to the core, whose refusal comes back as the
 * error.
 */
#include "proxy_mode/node_choice.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "proxy_mode/groups.hpp"
#include "proxy_mode/mode_switch.hpp"
#include "proxy_mode/selection.hpp"

namespace velq::proxy_mode {

using records::ProxyMode;
using records::ProxySelection;

namespace {

bool has_node_named(const ProxySelection& selection, const std::string& name) {
    for (const json::Value& node : selection.nodes) {
        if (!node.is_object()) continue;
        auto found = node.find("name");
        // The comparison is exact and case-sensitive; entries without a text "name" are passed
        // over.
        if (found != node.end() && found->is_string() && found->get_ref<const std::string&>() == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

boost::asio::awaitable<std::expected<ProxySelection, std::string>> select_home_proxy_flow(
    ModeContext ctx, rt::AsyncMutex& lifecycle_lock, std::string name, std::optional<bool> close_connections_flag) {
    // Guards end in reverse order: PROXY_MODE_LOCK first, then the lifecycle lock.
    auto lifecycle = co_await lifecycle_lock.lock();
    auto guard = co_await proxy_mode_lock().lock();

    // Read with both locks held, so the mode and the node list checked below cannot be changed by
    // another mode switch before the PUT.
    auto selection = co_await current_proxy_selection(ctx);
    if (!selection) co_return std::unexpected(std::move(selection.error()));
    if (selection->mode == ProxyMode::Advanced) {
        co_return std::unexpected(std::string("advanced mode requires proxy group selection"));
    }
    if (!has_node_named(*selection, name)) {
        co_return std::unexpected(std::string("select a concrete node available in the current mode"));
    }
    if (!selection->selector) co_return std::unexpected(std::string("no main proxy selector available"));
    const std::string selector = *selection->selector;

    // `name` is copied, not moved, because the settings below store it too.
    auto put = co_await select_group_proxy(ctx, selector, name);
    if (!put) co_return std::unexpected(std::move(put.error()));

    if (close_connections_flag.value_or(true)) co_await close_core_connections(ctx);

    // Loaded only after the core accepted the node, so a refused PUT leaves the saved choice
    // alone.
    json::Value settings = config::load_settings_json(ctx.data_dir);
    settings["currentProxy"] = name;
    settings["homeProxy"] = name;
    settings["currentSelector"] = selector;
    if (auto saved = config::save_settings_json(ctx.data_dir, settings); !saved) {
        co_return std::unexpected(std::move(saved.error()));
    }

    co_return co_await current_proxy_selection(std::move(ctx));
}

boost::asio::awaitable<std::expected<void, std::string>> select_proxy_in_group(ModeContext ctx, std::string group,
                                                                               std::string name,
                                                                               bool close_connections_flag) {
    auto guard = co_await proxy_mode_lock().lock();
    // The mode is tested inside the lock; tested before it, a switch could end advanced mode while
    // this call waits.
    if (load_saved_proxy_mode(ctx.data_dir) != ProxyMode::Advanced) {
        co_return std::unexpected(std::string("proxy group selection requires advanced mode"));
    }
    auto put = co_await select_group_proxy(ctx, std::move(group), std::move(name));
    if (!put) co_return std::unexpected(std::move(put.error()));
    if (close_connections_flag) co_await close_core_connections(std::move(ctx));
    co_return std::expected<void, std::string>{};
}

}  // namespace velq::proxy_mode
