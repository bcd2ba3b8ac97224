/*
 * Builds the two limits that bind the web page: which framework commands its calls may reach, and
 * which sources its content may load. A static catalogue of plug-ins and commands is flattened
 * once into full command keys; permission_set registers them all as known and grants two of them
 * to the window "main". content_policy starts from the app's own origin and adds the hashes of the
 * inline scripts and styles found in the embedded asset table.
 */
#include "lib/permissions.hpp"

#include <utility>

#include "clash/addresses/core_addresses.hpp"
#include "framework/assets/serve.hpp"

namespace velq::lib {
namespace {

struct PluginCommands {
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// The framework's and plug-ins' commands that pages can name.
const std::vector<PluginCommands>& catalog() {
    // The views point at string literals, so they stay valid for the life of the program. A
    // command added here becomes known but stays refused until permission_set grants it.
    static const std::vector<PluginCommands> kCatalog = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "framework_version"}},
        {"autostart", {"disable", "enable", "is_enabled"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"opener", {"open_url", "open_path", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"shell", {"execute", "spawn", "stdin_write", "kill", "open"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                    "scale_factor",       "scene_identifier",   "theme",           "title"}},
    };
    return kCatalog;
}

}  // namespace

const std::vector<std::string>& framework_command_keys() {
    // Built on the first call, with thread-safe initialisation, and shared after that, so the
    // returned reference stays valid. Plug-in "shell" and command "kill" give "plugin:shell|kill".
    static const std::vector<std::string> kKeys = [] {
        std::vector<std::string> keys;
        for (const auto& [plugin, commands] : catalog()) {
            for (std::string_view command : commands) {
                keys.push_back(std::string(shell::kFrameworkCommandPrefix) + std::string(plugin) + "|" +
                               std::string(command));
            }
        }
        return keys;
    }();
    return kKeys;
}

shell::PermissionSet permission_set() {
    shell::PermissionSet set;
    for (const std::string& key : framework_command_keys()) set.commands.insert(key);
    // Bound to the window label "main" and to local pages, so another window or a remote page gets
    // nothing from this grant.
    const shell::Grant main{{"main"}, {}, shell::PageContext::Local};
    // The only framework commands the interface uses.
    for (std::string_view key : {shell::kListenCommand, shell::kUnlistenCommand}) {
        set.allowed[std::string(key)].push_back(main);
    }
    set.app_manifest = false;
    return set;
}

// base-uri and form-action are spelled out because they do not fall back to default-src, unlike
// the frame and object sources that its 'none' closes.
std::string content_policy(const assets::WebAssetTable& table) {
    std::string scripts = "'self'";
    std::string styles = "'self'";
    // Only hashes listed for /index.html enter the policy. A hash is appended as it stands after a
    // blank, so its value must already carry the quotes a policy asks for: two script hashes H1
    // and H2 give "'self' H1 H2".
    for (const assets::CspHash& hash : assets::csp_hashes(table, "/index.html")) {
        if (hash.value.empty()) continue;
        std::string& list = hash.kind == assets::CspHashKind::Script ? scripts : styles;
        list += " ";
        list += hash.value;
    }
    // Images from https addresses: the sign-in page's background picture comes from the service.
    return "default-src 'none'; script-src " + scripts + "; style-src " + styles +
           "; font-src 'self'; img-src 'self' data: https:; connect-src 'self' " + std::string(clash::kControllerBase) +
           "; base-uri 'none'; form-action 'none'";
}

}  // namespace velq::lib
