#pragma once
// The service's start-up configuration for the web interface and its snapshot file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json/fwd.hpp"

namespace velq::records {

struct BootstrapDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const BootstrapDimensions&) const = default;
};

struct LoginPageConfig {
    std::string bg_img;   // "bgImg"
    std::string bg_desc;  // "bgDesc"
    bool operator==(const LoginPageConfig&) const = default;
};

struct NavLink {
    std::string desc;
    std::string color;
    std::string link;
    bool operator==(const NavLink&) const = default;
};

// Every field is optional; an empty list or map is kept apart from none.
struct BootstrapConfig {
    std::optional<BootstrapDimensions> bootstrap;
    std::optional<LoginPageConfig> login;
    std::optional<std::vector<NavLink>> nav;
    std::optional<std::map<std::string, std::string>> level_desc;  // "levelDesc"
    bool operator==(const BootstrapConfig&) const = default;
};

// From the parsed reply of the service; a repeated key has already kept its last value.
std::expected<BootstrapConfig, std::string> read_bootstrap_config(const json::Value& value);

// From text (the snapshot file); a repeated key of a record is refused.
std::expected<BootstrapConfig, std::string> bootstrap_config_from_text(std::string_view text);

// Compact text, keys in declaration order, absent fields as null: the snapshot's exact bytes.
std::string serialize_bootstrap_config(const BootstrapConfig& config);

// An object value (its keys come out in byte order).
json::Value bootstrap_config_to_value(const BootstrapConfig& config);

// Writes the snapshot: creates the folder, then replaces the file through a staging file.
std::expected<void, std::string> save_bootstrap_snapshot(const std::filesystem::path& path,
                                                         const BootstrapConfig& config);

// Reads the snapshot; none when it is missing, unreadable or invalid.
std::optional<BootstrapConfig> load_bootstrap_snapshot(const std::filesystem::path& path);

const json::Record<BootstrapDimensions>& json_record(json::Tag<BootstrapDimensions>);
const json::Record<LoginPageConfig>& json_record(json::Tag<LoginPageConfig>);
const json::Record<NavLink>& json_record(json::Tag<NavLink>);
const json::Record<BootstrapConfig>& json_record(json::Tag<BootstrapConfig>);

}  // namespace velq::records
