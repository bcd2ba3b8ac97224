#pragma once
// The tray's node submenu: the nodes of the current mode's selector with their last latency,
// a click that selects a node, and a latency test of the whole group.
//
// Submenu: "win_speed_test" "⚡ 延迟测速", a separator, then one item per node with the id
// "win_node_" + the name's UTF-8 bytes in lowercase hex and the label
// "✓ name — 123ms" (selected) or "   name — timeout" / "   name" (others).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/http/client.hpp"
#include "framework/json/value_fwd.hpp"
#include "framework/qt/app.hpp"

namespace velq::lib {

inline constexpr std::string_view kTrayNodesTarget = "velquarrine_dero_lib::tray_nodes_win";
inline constexpr std::string_view kSpeedTestId = "win_speed_test";
inline constexpr std::string_view kNodeIdPrefix = "win_node_";

struct DelayState {
    enum class Kind { Unknown, Measured, Timeout };
    Kind kind = Kind::Unknown;
    std::int64_t ms = 0;  // Measured only, always > 0
    bool operator==(const DelayState&) const = default;
};

struct TrayNode {
    std::string name;
    DelayState delay;
    bool operator==(const TrayNode&) const = default;
};

using LatencyMap = std::map<std::string, std::int64_t>;

std::optional<TrayNode> node_from_proxy_json(const json::Value& entry);
void apply_node_delays(std::vector<TrayNode>& nodes, const LatencyMap& delays);

std::string node_item_id(std::string_view name);
std::string node_label(const TrayNode& node, std::string_view selected);
// The node name of a "win_node_<hex>" id; nothing when it is not one or does not decode.
std::optional<std::string> decode_node_item_id(std::string_view id);
// The group delay answer: names to integer milliseconds; any other value fails.
std::expected<LatencyMap, std::string> parse_latency_map(std::string_view body);
// The controller path "/group/<group>/delay?url=<check url>&timeout=5000".
std::string group_delay_path(std::string_view group);

// The node list of the current selection with the selected name ("" when none).
boost::asio::awaitable<std::expected<std::pair<std::vector<TrayNode>, std::string>, std::string>> tray_proxy_status(
    shell::Application app);

// Main thread only.
void rebuild_nodes_submenu(const shell::Application& app, const std::vector<TrayNode>& nodes,
                           const std::string& selected);

boost::asio::awaitable<void> refresh_nodes_submenu_task(shell::Application app);
boost::asio::awaitable<void> tray_select_node_task(shell::Application app, std::string name);
boost::asio::awaitable<void> tray_benchmark_task(shell::Application app, std::string secret, http::Client client);
// The request step of the latency test.
boost::asio::awaitable<std::expected<LatencyMap, std::string>> fetch_group_delays(shell::Application app,
                                                                                  std::string secret,
                                                                                  http::Client client);

void handle_nodes_menu_event(const shell::Application& app, const std::string& item_id);

}  // namespace velq::lib
