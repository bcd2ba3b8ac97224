#pragma once
// The selection: the profile's main group (its select group with the most concrete nodes),
// the group the mode steers (the selector), the nodes the user may pick in it and the one in
// use. Computed on every call from the live proxy map and the profile's groups (read again
// only when the profile file has changed).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/json/value_fwd.hpp"
#include "proxy_mode/context.hpp"
#include "proxy_mode/groups.hpp"
#include "records/proxy_mode.hpp"
#include "records/proxy_selection.hpp"

namespace velq::proxy_mode {

// The core's own group that global mode steers.
inline constexpr std::string_view GLOBAL_GROUP = "GLOBAL";

// The first profile group, among those with the most concrete members, whose profile type is
// "select" (any case) and whose live type is exactly "Selector"; none when no group has a
// concrete member.
std::optional<std::string> find_main_group(const std::vector<ConfigGroup>& groups, const json::Value& proxy_map);

// Pure; cannot fail.
records::ProxySelection build_proxy_selection(records::ProxyMode mode, const std::vector<ConfigGroup>& groups,
                                              const json::Value& proxy_map);

// build_proxy_selection with each node's entry reduced to its "name": enough to choose a node,
// without copying the core's entry of every node.
records::ProxySelection build_proxy_selection_by_name(records::ProxyMode mode, const std::vector<ConfigGroup>& groups,
                                                      const json::Value& proxy_map);

// Smart mode without a main group while the core has concrete nodes fails with
// "no selector containing concrete nodes is available for smart mode".
std::expected<void, std::string> check_smart_selector(const records::ProxySelection& selection,
                                                      const json::Value& proxy_map);

// The node a mode switch puts into the selector: the saved "homeProxy" (else "currentProxy")
// or the selector's current node, whichever the switch prefers, else the first node.
std::optional<std::string> choose_home_proxy(const records::ProxySelection& selection, const json::Value& settings,
                                             records::ProxyMode previous_mode);

// The selection of the saved mode from the profile and one GET /proxies. Takes no lock.
// Errors: the profile's read or parse text, the request's text, "mihomo returned no proxies".
boost::asio::awaitable<std::expected<records::ProxySelection, std::string>> current_proxy_selection(ModeContext ctx);

// A selection with its JSON text (records::proxy_selection_to_json).
struct SelectionAnswer {
    records::ProxySelection selection;
    std::string text;
};

// current_proxy_selection, shared: while the core answers the same bytes, the profile file and
// the saved mode are unchanged, the last answer is given again without being built anew.
boost::asio::awaitable<std::expected<std::shared_ptr<const SelectionAnswer>, std::string>> current_selection_answer(
    ModeContext ctx);

}  // namespace velq::proxy_mode
