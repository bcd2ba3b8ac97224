#pragma once
// The application context fixed at build time: identity, the window "main", bundle lists,
// plug-in settings, package information, the default window icon, the permission set and the
// embedded web interface. Plain data; the desktop shell turns it into windows.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_info/app_config.hpp"
#include "framework/assets/web_asset_table.hpp"
#include "framework/qt/acl.hpp"
#include "lib/embedded_assets.hpp"

namespace velq::lib {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // after "-", empty when none
    std::string build;  // after "+", empty when none
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Semantic version 2.0.0 text ("3.0.10", "1.2.3-rc.1+b5").
std::expected<SemVer, std::string> parse_semver(std::string_view text);

using app_info::AppConfig;
using app_info::BuildConfig;
using app_info::BundleConfig;
using app_info::SecurityConfig;
using app_info::WindowConfig;

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;  // the package name
};

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

struct AppContext {
    AppConfig config;
    const assets::WebAssetTable* assets = nullptr;
    RgbaImage default_window_icon;
    PackageInfo package_info;
    shell::PermissionSet permissions;  // what the pages may call (lib/permissions.hpp)
};

// Builds the context from the embedded configuration and the given asset table. Fails only
// when a built-in constant does not parse.
std::expected<AppContext, std::string> build_app_context(const assets::WebAssetTable& assets);

// The product mark at 32 by 32 pixels.
RgbaImage default_window_icon();

}  // namespace velq::lib
