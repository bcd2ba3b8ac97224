#pragma once
// The user's choice of how traffic is routed: smart, global or advanced.

#include <expected>
#include <string>
#include <string_view>

#include "framework/json/fwd.hpp"

namespace velq::records {

// The order is the order of the names in the unknown-name error.
enum class ProxyMode { Smart, Global, Advanced };

// The mode whose name equals `name` byte for byte; otherwise the unknown-variant error listing
// `smart`, `global`, `advanced`.
std::expected<ProxyMode, std::string> proxy_mode_from_str(std::string_view name);

// The one-key object form {"<name>": null}.
std::expected<ProxyMode, std::string> proxy_mode_from_map(const json::Value& object);

// Any JSON value: a string by name, an object by the one-key form, anything else refused.
std::expected<ProxyMode, std::string> read_proxy_mode(const json::Value& value);

// A JSON string value holding the name (the settings key "proxyMode").
json::Value proxy_mode_to_value(ProxyMode mode);

// The name as plain text: "smart", "global" or "advanced".
std::string_view proxy_mode_name(ProxyMode mode);

// The name as compact JSON text, quotes included (the "proxy-mode-changed" payload).
std::string proxy_mode_to_json(ProxyMode mode);

const json::Variants<ProxyMode>& json_variants(json::Tag<ProxyMode>);

}  // namespace velq::records
