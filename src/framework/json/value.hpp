#pragma once
// Generic JSON values: strict parsing of text into a value and conversion to and from the
// nodes the typed readers walk.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/json/node.hpp"
#include "framework/json/value_fwd.hpp"

namespace velq::json {

// Parses text by the rules of `parse`; in an object a repeated key keeps its last value.
std::expected<Value, std::string> parse_value(std::string_view text);

// The value as a node without positions (keys unique, in byte order).
Node to_node(const Value& value);

// The node as a value; a repeated key keeps its last value.
Value from_node(const Node& node);

// Compact text of a value, object keys in byte order; invalid UTF-8 in strings becomes U+FFFD.
std::string dump(const Value& value);

}  // namespace velq::json
