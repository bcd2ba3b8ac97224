/*
 * Answers test commands from the live application and reports exit events as text. At start-up,
 * run asks e2e_hooks_enabled once and, if it holds, chains handle_e2e_command behind the ordinary
 * invoke_handler, so a name handled there does not reach this code. Each command looks up the
 * tray, window or state afresh through the application and keeps nothing between calls.
 */
#include "lib/e2e_hooks.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "auth/state/auth_state.hpp"
#include "config/app_state/app_state.hpp"
#include "lib/tray.hpp"
#include "power_monitor/power_monitor.hpp"

namespace velq::lib {

using nlohmann::json;

namespace {

json entry_json(const shell::MenuEntry& entry) {
    // Indexed by the numeric value of the kind, so the order here must follow MenuKind; a kind
    // numbered 4 or more would read past the end.
    static constexpr const char* kinds[] = {"item", "check", "separator", "submenu"};
    json out = {{"kind", kinds[static_cast<int>(entry.kind)]},
                {"id", entry.id},
                {"text", entry.text},
                {"enabled", entry.enabled}};
    if (entry.kind == shell::MenuKind::Check) out["checked"] = entry.checked;
    if (entry.kind == shell::MenuKind::Submenu) {
        // Set before the loop so that a submenu without entries still carries an empty "children"
        // array.
        out["children"] = json::array();
        for (const auto& child : entry.children) out["children"].push_back(entry_json(child));
    }
    return out;
}

}  // namespace

bool e2e_hooks_enabled() {
    const char* value = std::getenv(kE2eHooksVariable);
    // The match is exact: "true", "01" or an empty value leaves the hooks off.
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// True means the name was recognised and answered, even when the answer is a rejection or null;
// false leaves the request unanswered.
bool handle_e2e_command(shell::Application app, const shell::CommandRequest& request) {
    const auto& name = request.name();
    const auto responder = request.responder();
    if (name == "e2e_tray") {
        auto tray = app.tray(kTrayId);
        if (!tray) return responder.resolve_null(), true;
        json menu = json::array();
        for (const auto& entry : tray->menu()) menu.push_back(entry_json(entry));
        responder.resolve(json{{"id", tray->id()},
                               {"tooltip", tray->tooltip()},
                               {"icon", tray->icon().path},
                               {"menuOnLeftClick", tray->menu_on_left_click()},
                               {"shown", app.tray_shown()},
                               {"menu", menu}});
    } else if (name == "e2e_tray_click") {
        auto id = request.string_arg("id");
        if (!id) return responder.reject(id.error()), true;
        auto tray = app.tray(kTrayId);
        // A missing tray answers false here, not null as in "e2e_tray"; the null test must come
        // first because click dereferences the pointer.
        responder.resolve(tray != nullptr && tray->click(*id));
    } else if (name == "e2e_window") {
        auto window = app.window("main");
        if (!window) return responder.resolve_null(), true;
        const shell::RgbaIcon icon = window->icon();
        responder.resolve(json{{"visible", window->is_visible()},
                               {"minimized", window->is_minimized()},
                               {"active", window->is_active()},
                               {"pixelRatio", window->device_pixel_ratio()},
                               {"icon", {{"width", icon.width}, {"height", icon.height}, {"rgba", icon.rgba}}}});
    } else if (name == "e2e_close_main") {
        // As the window's close button does: the window-event hook decides.
        if (auto window = app.window("main")) (void)window->close();
        // The answer is null whether or not a window was found, and the result of close is
        // dropped, so a test has to query "e2e_window" for the effect.
        responder.resolve_null();
    } else if (name == "e2e_sign_in") {
        // Stands in for a completed sign-in until the tests sign in through the account service.
        if (auto* auth = app.try_fetch<auth::AuthState>()) auth->signed_in.store(true);
        responder.resolve_null();
    } else if (name == "e2e_states") {
        responder.resolve(json{{"AppState", app.try_fetch<config::AppState>() != nullptr},
                               {"AuthState", app.try_fetch<auth::AuthState>() != nullptr},
                               {"PowerMonitor", app.try_fetch<power_monitor::PowerMonitor>() != nullptr}});
    } else {
        return false;
    }
    return true;
}

void print_run_event(const shell::RunEvent& event) {
    std::printf("e2e: run event %s %d\n", event.kind == shell::RunEventKind::ExitRequested ? "exit-requested" : "exit",
                event.code);
    // Standard output is usually block-buffered when piped, so without the flush a waiting test
    // could miss the line until exit.
    std::fflush(stdout);
}

}  // namespace velq::lib
