#pragma once
// The selection state of the current proxy mode, answered to the web interface as JSON text.

#include <optional>
#include <string>
#include <vector>

#include "framework/json/fwd.hpp"
#include "framework/json/value.hpp"
#include "records/proxy_mode.hpp"

namespace velq::records {

struct ProxySelection {
    ProxyMode mode = ProxyMode::Smart;
    std::optional<std::string> main_group;  // "mainGroup": the profile's selector group, in every mode
    std::optional<std::string> selector;    // the group whose node is the user's choice; none in advanced
    std::optional<std::string> selected;    // the node that group uses now
    std::vector<json::Value> nodes;         // the group's node entries as the core reports them
    bool operator==(const ProxySelection&) const = default;
};

// Compact text, keys in declaration order; each node is written as the value it is, its object
// keys in byte order.
std::string proxy_selection_to_json(const ProxySelection& selection);

const json::Record<ProxySelection>& json_record(json::Tag<ProxySelection>);

}  // namespace velq::records
