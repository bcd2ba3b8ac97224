#pragma once
// The panel and opener commands (log target velquarrine_dero_lib::commands).
//
// open_panel(path): shows and focuses the window "panel" when it exists; otherwise builds it
// (title "Velquarrine", 1024x720, minimum 800x600, "about:blank", its own off-the-record profile
// without the command channel, navigation through panel_navigation_guard), sets the jar's
// cookies that belong to the base's host as session cookies for that host (none unless signed
// in, AuthState::signed_in_cookies), and loads
// "{scheme}://{host}/{path}". Errors: "API base not discovered", "no host in base URL", the URL
// parser's text, "invalid panel path: {}", "webview build: {}", "navigate: {}".
// Logs info "open_panel: {} cookies found, path={}", warn "open_panel: set_cookie failed: {}",
// warn "open_panel: blocked non-HTTPS navigation" (plain http passes on loopback only). Runs on
// the main thread; no lock but the jar's and the base's.
//
// open_external(url): hands an http, https or mailto address to the system's handler; any
// other address answers the opener's error and nothing opens. Main thread, so that a handler
// that cannot be started is answered with the opener's text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_client/api_client.hpp"
#include "auth/state/auth_state.hpp"
#include "framework/qt/app.hpp"

namespace velq::commands {

using PanelAnswer = std::expected<nlohmann::json, std::string>;

struct PanelTarget {
    std::string scheme;
    std::string host;  // without port
    std::string url;   // "{scheme}://{host}/{path}"
};

// The panel's address for the base and path, or the error text.
std::expected<PanelTarget, std::string> panel_target(std::string_view base, std::string_view path);

// The cookies handed to the panel: those of the jar whose host or domain matches `host`, each
// for that host, path "/" when it had none, no expiry. None for a plain-http target off
// loopback.
std::vector<shell::WebCookie> panel_cookies(const std::vector<api_client::ExportedCookie>& cookies,
                                            const PanelTarget& target);

// Allows "about" and "https" addresses, and "http" ones whose host is loopback (127.0.0.0/8,
// ::1, localhost).
bool panel_navigation_guard(std::string_view url);

// Main thread.
PanelAnswer open_panel(shell::Application app, auth::AuthState& auth, const std::string& path);

// Main thread.
PanelAnswer open_external(shell::Application app, const std::string& url);

}  // namespace velq::commands
