#pragma once
// The tray icon and its menu, and the main window's hide and restore.
//
// Menu ids: show, toggle_proxy, copy_proxy_lines (only where the session's programs do not
// follow the system proxy setting), proxy_modes (mode_rule, mode_global, mode_advanced), nodes,
// quit. The icon is blue while the system proxy is on and gray while it is off. Menu and icon
// changes are carried out on the main thread; refresh_tray and refresh_tray_nodes may be called
// from any thread or task.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clash/context/core_context.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/paths.hpp"
#include "records/proxy_mode.hpp"

namespace velq::lib {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Velquarrine";
inline constexpr std::string_view kConnectLabel = "连接（开启系统代理）";
inline constexpr std::string_view kDisconnectLabel = "断开连接（关闭系统代理）";
// Puts the shell lines that point a program at the core on the clipboard.
inline constexpr std::string_view kCopyProxyLinesId = "copy_proxy_lines";
inline constexpr std::string_view kCopyProxyLinesLabel = "复制 shell 命令";

std::string_view toggle_label(bool system_proxy_enabled);

// The proxy_modes submenu for the saved mode's name ("smart", "global", "advanced").
shell::MenuEntry build_mode_submenu(std::string_view mode_name);
// The whole top-level menu as created; `shell_lines`: with the copy item after the toggle, for
// a session whose programs do not follow the setting the switch writes.
std::vector<shell::MenuEntry> build_tray_menu(bool system_proxy_enabled, std::string_view mode_name,
                                              bool shell_lines = false);

// The menu create_tray builds from the state: the toggle's label, the saved mode's mark, and the
// copy item where the installed switch writes no setting the session's programs follow.
std::vector<shell::MenuEntry> initial_tray_menu(const shell::Application& app);

// "<resource dir>/icons/tray/tray-icon-blue.png" (connected) or "...-gray.png".
std::filesystem::path tray_icon_path(const std::filesystem::path& resource_dir, bool connected);
// The icon, or the text the program ends with when it is missing or unreadable.
std::expected<shell::Image, std::string> try_load_tray_icon(const shell::Application& app, bool connected);
// As above; a failure ends the program with its text.
shell::Image load_tray_icon(const shell::Application& app, bool connected);

// Builds the tray and stores it in the application state, then syncs the mode marks.
std::expected<void, std::string> create_tray(const shell::Application& app);

// The language of the program's own texts outside the page, picked as the page picks its first
// one (the web engine's language follows the locale): Chinese when the locale's messages are
// (LC_ALL, else LC_MESSAGES, else LANG, starting with "zh"), else English.
enum class Language { Chinese, English };
Language program_language(const shell::EnvLookup& env);

// The notification that the program runs on after its window was closed without a tray, in
// `language`: title "Velquarrine", the text, and the buttons "open" and "quit".
shell::DesktopNotice running_notice(Language language);

void hide_main_window(const shell::Application& app);
// Closing the main window hides it. Where no tray icon is shown, the first such close also
// tells the user by a desktop notification (buttons "Open" and "Quit") that the program runs
// on and that launching it again opens the window.
void close_main_window(const shell::Application& app);
// Shows the main window and brings it to the front, focused (Window::present); any thread.
void present_main_window(const shell::Application& app, std::string activation_token = {});
void restore_main_window(const shell::Application& app);
// A click on the tray icon itself: the primary click hides the window when it is shown and
// focused, and otherwise, like the other clicks, brings it to the front.
void on_tray_activated(const shell::Application& app, shell::TrayActivation how);

// Icon colour, toggle label and the node submenu's enabled state from the current state.
void refresh_tray(const shell::Application& app);
// The tray seam setup hands every context: refresh_tray for the connection (wherever connect and
// disconnect are started from: commands, the tray, the core's exit monitor, sign-out) and
// refresh_tray_nodes for a mode change.
std::shared_ptr<const clash::TrayView> program_tray();
// Mode marks and node submenu state for `mode_name` (on the main thread, not awaited), and a
// node-list refresh.
void refresh_tray_nodes(const shell::Application& app, std::string mode_name);

// Main thread only.
void sync_tray_mode_checkmarks(const shell::Application& app, shell::TrayIcon& menu, std::string_view mode_name);
std::expected<void, std::string> sync_mode_checks(shell::TrayIcon& menu, std::string_view mode_name);
void handle_tray_menu_event(const shell::Application& app, const std::string& item_id);

// Listeners of "mihomo-ready" and of "mihomo-exit"/"mihomo-status".
void on_core_ready_event(const shell::Application& app);
void on_core_state_event(const shell::Application& app);

}  // namespace velq::lib
