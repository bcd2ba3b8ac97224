#pragma once
// The two ways to choose a node on the running core: the home node of the selector in smart
// and global mode (remembered in the settings), and any member of any group in advanced mode
// (not remembered). Both run under PROXY_MODE_LOCK.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/runtime/async_mutex.hpp"
#include "proxy_mode/context.hpp"
#include "records/proxy_selection.hpp"

namespace velq::proxy_mode {

// Takes `lifecycle_lock`, then PROXY_MODE_LOCK, and puts `name` into the selector of the saved
// mode; closes connections unless `close_connections` is false (absent means close); saves
// "currentProxy", "homeProxy" and "currentSelector"; answers the selection read afresh.
// Refusals: "advanced mode requires proxy group selection", "select a concrete node available
// in the current mode", "no main proxy selector available".
boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> select_home_proxy_flow(
    ModeContext ctx, rt::AsyncMutex& lifecycle_lock, std::string name, std::optional<bool> close_connections);

// Advanced mode only ("proxy group selection requires advanced mode"): under PROXY_MODE_LOCK
// puts `name` into `group` and optionally closes connections. The settings are not touched.
// The caller holds the lifecycle lock.
boost::asio::awaitable<std::expected<void, std::string>> select_proxy_in_group(ModeContext ctx, std::string group,
                                                                               std::string name,
                                                                               bool close_connections);

}  // namespace velq::proxy_mode
