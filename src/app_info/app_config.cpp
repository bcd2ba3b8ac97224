/*
 * Turns JSON text into an AppConfig. Required keys are read with at(), which throws when one is
 * missing; optional keys leave the defaults in place when absent. Syntax errors, missing keys and
 * wrong types all end in one catch that makes them the error text, so a caller gets a complete
 * configuration or none. The compiled-in document takes the same path.
 */
#include "app_info/app_config.hpp"

#include "app_info/app_version.hpp"

namespace velq::app_info {
namespace {

using nlohmann::json;

// Throws at the first item that is not a text; it is called inside the try of parse_app_config,
// which catches that.
std::vector<std::string> strings(const json& array) {
    std::vector<std::string> out;
    for (const auto& v : array) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text) {
    try {
        const json doc = json::parse(json_text);
        AppConfig c;
        c.product_name = doc.at("productName").get<std::string>();
        c.version = doc.at("version").get<std::string>();
        c.identifier = doc.at("identifier").get<std::string>();
        const json& build = doc.at("build");
        c.build.frontend_dist = build.at("frontendDist").get<std::string>();
        c.build.dev_url = build.value("devUrl", std::string());
        for (const json& w : doc.at("app").at("windows")) {
            WindowConfig win;
            win.label = w.at("label").get<std::string>();
            // The fallback is the member's own initial value, so the defaults stay in WindowConfig
            // alone. A key that is present with the wrong type, null included, still throws.
            win.url = w.value("url", win.url);
            win.title = w.at("title").get<std::string>();
            win.width = w.at("width").get<double>();
            win.height = w.at("height").get<double>();
            if (w.contains("minWidth")) win.min_width = w.at("minWidth").get<double>();
            if (w.contains("minHeight")) win.min_height = w.at("minHeight").get<double>();
            win.decorations = w.value("decorations", win.decorations);
            win.transparent = w.value("transparent", win.transparent);
            win.resizable = w.value("resizable", win.resizable);
            win.visible = w.value("visible", win.visible);
            c.windows.push_back(std::move(win));
        }
        const json& csp = doc.at("app").at("security").at("csp");
        // The key itself is required, but null is accepted and leaves the policy unset.
        if (!csp.is_null()) c.security.csp = csp.get<std::string>();
        const json& bundle = doc.at("bundle");
        c.bundle.active = bundle.at("active").get<bool>();
        c.bundle.targets = bundle.at("targets").get<std::string>();
        c.bundle.icon = strings(bundle.at("icon"));
        c.bundle.external_bin = strings(bundle.at("externalBin"));
        for (const auto& [name, settings] : doc.at("plugins").items()) c.plugins.emplace(name, settings);
        return c;
    } catch (const json::exception& e) {
        return std::unexpected(std::string("application configuration: ") + e.what());
    }
}

const std::expected<AppConfig, std::string>& embedded_app_config() {
    // A local static is initialised once even when threads race for the first call. A failed parse
    // is kept as well and not tried again.
    static const std::expected<AppConfig, std::string> config = parse_app_config(APP_CONFIG_JSON);
    return config;
}

}  // namespace velq::app_info
