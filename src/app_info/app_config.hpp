#pragma once
// The application configuration stored in the executable (app_config.json.in with the version
// of version.json): identity, windows, bundle lists and plug-in settings. Plain data, parsed
// once on first use; any thread may read it.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velq::app_info {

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

// Reads a configuration document of the shape of APP_CONFIG_JSON.
// Failure: "application configuration: {}".
std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text);

// APP_CONFIG_JSON parsed on the first call; later calls answer the same result.
const std::expected<AppConfig, std::string>& embedded_app_config();

}  // namespace velq::app_info
