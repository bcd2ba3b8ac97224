#pragma once
// The application context fixed at build time: identity, the window "main", bundle lists,
// plug-in settings, package information, the default window icon and the embedded web
// interface. Plain data; the desktop shell turns it into windows.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/assets/web_asset_table.hpp"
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

struct WindowConfig {
    std::string label;
    std::string url = "index.html";  // start page: the embedded "/index.html"
    std::string title;
    double width = 0;
    double height = 0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool decorations = true;
    bool transparent = false;
    bool resizable = true;
    bool visible = true;
    std::optional<std::string> user_agent;  // set by the start-up code
};

struct BuildConfig {
    std::string frontend_dist;
    std::string dev_url;
};

struct SecurityConfig {
    std::optional<std::string> csp;  // none: pages are served without a policy of the configuration's
};

struct BundleConfig {
    bool active = false;
    std::string targets;
    std::vector<std::string> icon;
    std::vector<std::string> external_bin;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    BuildConfig build;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    BundleConfig bundle;
    std::map<std::string, nlohmann::json> plugins;  // plug-in name -> its settings
};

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
};

// Builds the context from the embedded configuration and the given asset table. Fails only
// when a built-in constant does not parse.
std::expected<AppContext, std::string> build_app_context(const assets::WebAssetTable& assets);

// Reads a configuration document of the shape of APP_CONFIG_JSON.
std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text);

// The product mark at 32 by 32 pixels.
RgbaImage default_window_icon();

}  // namespace velq::lib
