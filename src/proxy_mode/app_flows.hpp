#pragma once
// The mode and node operations for the running application: the paths, the controller
// secret and the lifecycle lock come from the registered AppState, events go to the web
// interface, and the tray's node list is refreshed through the hook the tray registers.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/qt/app.hpp"
#include "proxy_mode/context.hpp"
#include "proxy_mode/groups.hpp"
#include "records/proxy_mode.hpp"
#include "records/proxy_selection.hpp"

namespace velq::proxy_mode {

// Registered once in the application's state registry by the tray. A mode change calls it
// with the mode's name ("smart", "global", "advanced"); it must not block. Without a
// registration the tray is simply not refreshed.
struct TrayRefreshHook {
    std::function<void(shell::Application app, std::string_view mode_name)> refresh_tray_nodes;
};

// The context of the registered AppState: data folder, core configuration, controller secret,
// the default controller address, the application's event emitter and the tray hook.
ModeContext app_mode_context(const shell::Application& app);

records::ProxyMode load_saved_proxy_mode(const shell::Application& app);
std::expected<std::vector<ConfigGroup>, std::string> read_profile_groups(const shell::Application& app);

boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> current_proxy_selection(
    shell::Application app);
boost::asio::awaitable<std::expected<void, std::string>> select_group_proxy(shell::Application app, std::string group,
                                                                            std::string node);
// The caller holds PROXY_MODE_LOCK.
boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> apply_proxy_mode(shell::Application app,
                                                                                             records::ProxyMode mode);
// The caller holds the lifecycle lock.
boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> switch_proxy_mode(shell::Application app,
                                                                                              records::ProxyMode mode);
// The caller holds the lifecycle lock.
boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> reapply_saved_proxy_mode(
    shell::Application app);
// Takes the lifecycle lock itself.
boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> select_home_proxy_flow(
    shell::Application app, std::string name, std::optional<bool> close_connections);
// The caller holds the lifecycle lock.
boost::asio::awaitable<std::expected<void, std::string>> select_proxy_in_group(shell::Application app,
                                                                               std::string group, std::string name,
                                                                               bool close_connections);

}  // namespace velq::proxy_mode
