#pragma once
// Applying a proxy mode to the running core: in smart mode the profile's other groups go back
// to their defaults, the home node goes into the selector, the core's own mode is set, and the
// choice is saved (the core mode is put back when saving fails); then the tray and the web
// interface are told. Every mode and node change runs under PROXY_MODE_LOCK (lock order: see
// AppState in config/app_state/app_state.hpp).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/json/value_fwd.hpp"
#include "framework/runtime/async_mutex.hpp"
#include "proxy_mode/context.hpp"
#include "proxy_mode/groups.hpp"
#include "proxy_mode/selection.hpp"
#include "records/proxy_mode.hpp"
#include "records/proxy_selection.hpp"

namespace velq::proxy_mode {

// DELETE /connections: closes the core's open connections; a failure is only logged.
boost::asio::awaitable<void> close_core_connections(ModeContext ctx);

// The process-wide PROXY_MODE_LOCK: created unlocked on first use, never destroyed.
rt::AsyncMutex& proxy_mode_lock();

// One planned reset of a group for smart mode: without `name` the group is unpinned
// (DELETE /proxies/{group}), with a `name` that member is put into it.
struct GroupReset {
    std::string group;
    std::optional<std::string> name;
    bool operator==(const GroupReset&) const = default;
};

// The resets of smart mode in profile order: url-test and fallback groups are unpinned, select
// groups go back to their first profile member (or the first of "all" when the profile lists
// none), skipping the main group, groups the core does not know and groups already on their
// default. Errors: "missing members: {}", "default proxy unavailable in {}: {}".
std::expected<std::vector<GroupReset>, std::string> plan_smart_group_resets(
    const std::vector<ConfigGroup>& groups, const json::Value& proxy_map, const std::optional<std::string>& main_group);

// The core mode a proxy mode sets: "Direct" without nodes, else "Global" or "Rule".
std::string_view core_mode_text(records::ProxyMode mode, bool config_has_nodes);

// PUT /proxies/{group} with {"name": node}; the group name is one percent-encoded segment.
boost::asio::awaitable<std::expected<void, std::string>> select_group_proxy(ModeContext ctx, std::string group,
                                                                            std::string node);

// Applies `mode`; the caller holds PROXY_MODE_LOCK. Answers the selection read afresh.
boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> apply_proxy_mode(ModeContext ctx,
                                                                                             records::ProxyMode mode);

// Under PROXY_MODE_LOCK: apply_proxy_mode, then close the core's connections (a failure to
// close is ignored). Callers hold the lifecycle lock.
boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> switch_proxy_mode(ModeContext ctx,
                                                                                              records::ProxyMode mode);

// Under PROXY_MODE_LOCK: applies the saved mode again (after a core start or reload).
// Connections stay open. The selection is the shared reading: most callers only check it.
boost::asio::awaitable<std::expected<std::shared_ptr<const SelectionAnswer>, std::string>> reapply_saved_proxy_mode(
    ModeContext ctx);

}  // namespace velq::proxy_mode
