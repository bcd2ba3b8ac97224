/*
 * Converts the proxy mode between its enum, its name and its JSON forms, with kNames as the shared
 * list behind them.
 */
#include "records/proxy_mode.hpp"

#include "framework/json/codec.hpp"

namespace velq::records {
namespace {

// A name's position is the enumerator's value, cast both ways below: "global" is index 1,
// ProxyMode::Global. The list and the enum must change together.
constexpr std::string_view kNames[] = {"smart", "global", "advanced"};
constexpr json::Variants<ProxyMode> kVariants{"ProxyMode", kNames};

}  // namespace

const json::Variants<ProxyMode>& json_variants(json::Tag<ProxyMode>) { return kVariants; }

std::expected<ProxyMode, std::string> proxy_mode_from_str(std::string_view name) {
    std::size_t index = 0;
    json::Failure f;
    if (!json::variant_from_str(name, kNames, index, f)) return std::unexpected(f.text());
    return static_cast<ProxyMode>(index);
}

std::expected<ProxyMode, std::string> proxy_mode_from_map(const json::Value& object) {
    const json::Node n = json::to_node(object);
    // read_node also takes a plain string, so the kind is checked first: the value "smart" is
    // refused here but accepted by read_proxy_mode.
    if (n.kind != json::Node::Kind::Object) {
        json::Failure f;
        json::fail_type(f, n, "a map");
        return std::unexpected(f.text());
    }
    return json::read_node<ProxyMode>(n);
}

std::expected<ProxyMode, std::string> read_proxy_mode(const json::Value& value) {
    return json::read_value<ProxyMode>(value);
}

json::Value proxy_mode_to_value(ProxyMode mode) { return json::write_value(mode); }

// The view points at a string literal and never dangles.
std::string_view proxy_mode_name(ProxyMode mode) { return kNames[static_cast<std::size_t>(mode)]; }

std::string proxy_mode_to_json(ProxyMode mode) { return json::write_text(mode); }

}  // namespace velq::records
