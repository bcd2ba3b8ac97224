/*
 * Builds the tray icon and its menu, acts on its clicks and keeps its look in step with the
 * program. create_tray stores the handle in AppState, where the refresh functions pick it up;
 * without a handle they leave the tray alone. Menu clicks come in through handle_tray_menu_event,
 * which acts at once or spawns a task on the runtime, and a failed task refreshes the tray and
 * tells the page. Hiding, closing and presenting the main window are reposted to the main thread
 * when called from another.
 */
#include "lib/tray.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "commands/connect_flow.hpp"
#include "commands/connection/connection.hpp"
#include "framework/http/client.hpp"
#include "framework/logging.hpp"
#include "lib/contexts/contexts.hpp"
#include "lib/program_calls.hpp"
#include "lib/tray_nodes.hpp"
#include "proxy/system_proxy.hpp"

namespace velq::lib {

namespace asio = boost::asio;
using shell::Application;
using shell::MenuEntry;
using shell::MenuKind;

namespace {

auto logger() { return velq::log::get("velquarrine_dero_lib"); }

bool read_system_proxy_enabled(config::AppState& state) { return state.system_proxy_enabled.get(); }

std::shared_ptr<shell::TrayIcon> tray_handle_of(config::AppState& state) { return state.tray_handle.get(); }

std::shared_ptr<shell::TrayIcon> tray_menu_of(config::AppState& state) { return state.tray_menu.get(); }

std::string saved_mode_name(const Application& app) {
    return std::string(records::proxy_mode_name(load_saved_proxy_mode(app)));
}

// Registered once the user has been told that the program runs on without a window or tray.
struct ToldRunningWithoutTray {};

void start_nodes_refresh(const Application& app) { config::app_runtime(app).spawn(refresh_nodes_submenu_task(app)); }

// Ends the process with status 101 through std::exit, which does not unwind the callers' locals.
// finish_library_ahead has to come before it, ahead of the exit handlers and static destructors.
[[noreturn]] void fatal(const std::string& message) {
    logger()->error("{}", message);
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    std::fflush(nullptr);
    http::finish_library_ahead();
    std::exit(101);
}

// The click has already moved the tick, so success needs no step here. On failure the tick goes
// back to the saved mode: with smart saved and a click on global, the tick moves to global, the
// switch fails, and the refresh puts it on smart again.
asio::awaitable<void> tray_mode_change_task(Application app, records::ProxyMode mode) {
    auto flow = set_proxy_mode_flow(app, mode);
    auto outcome = co_await std::move(flow);
    if (outcome) co_return;
    logger()->warn("tray mode change failed: {}", outcome.error());
    refresh_tray_nodes(app, saved_mode_name(app));
    app.emit("proxy-mode-error", outcome.error());
}

// The lines the page's notice copies, for the core's ports. Where the compositor takes the
// clipboard only after the user's input in one of the program's windows, the window comes
// forward with the page's notice, whose button copies them.
void copy_proxy_lines(const Application& app) {
    const clash::CoreContext ctx = core_context(app);
    const auto& clipboard = installed_seams(app).clipboard;
    if (!clipboard->copies_outside_input()) {
        logger()->info("shell lines for the proxy offered in the window: this desktop takes the clipboard only there");
        present_main_window(app);
        nlohmann::json notice = commands::manual_proxy_notice(ctx.http_port, ctx.socks_port);
        notice["asked"] = true;
        // An exception must not escape into the menu's handler; the window has been brought
        // forward by then.
        try {
            app.emit_kept(commands::kManualProxyEvent, notice);
        } catch (const std::exception&) {
        }
        return;
    }
    if (auto copied = clipboard->copy_text(commands::proxy_shell_lines(ctx.http_port, ctx.socks_port)); !copied) {
        logger()->warn("cannot copy the shell lines: {}", copied.error());
        return;
    }
    logger()->info("shell lines for the proxy copied to the clipboard");
}

// Connects when the flag read at the click was false, disconnects when it was true.
asio::awaitable<void> toggle_proxy_task(Application app, bool was_enabled) {
    auto flow = commands::set_system_proxy_flow(app, !was_enabled);
    auto outcome = co_await std::move(flow);
    if (outcome) co_return;
    // Reread from the state after the failure, so label and icon show the flag as it stands and
    // not as the click wanted it.
    refresh_tray(app);
    app.emit("proxy-mode-error", outcome.error());
}

}  // namespace

std::string_view toggle_label(bool system_proxy_enabled) {
    return system_proxy_enabled ? kDisconnectLabel : kConnectLabel;
}

// The advanced entry is a disabled plain item with no check mark, so the mode "advanced" leaves
// both ticks off. The ids are the ones sync_mode_checks and handle_tray_menu_event look for.
MenuEntry build_mode_submenu(std::string_view mode_name) {
    return MenuEntry::submenu("proxy_modes", "模式",
                              {MenuEntry::check("mode_rule", "智能模式", mode_name == "smart"),
                               MenuEntry::check("mode_global", "全局模式", mode_name == "global"),
                               MenuEntry::item("mode_advanced", "高级模式", false)});
}

// The ids tie this menu to the rest: refresh_tray finds "toggle_proxy" and "nodes" by them, and a
// click arrives as its id. With shell_lines the top level has eight entries, separators included,
// without it seven. The nodes submenu starts empty.
std::vector<MenuEntry> build_tray_menu(bool system_proxy_enabled, std::string_view mode_name, bool shell_lines) {
    std::vector<MenuEntry> menu{MenuEntry::item("show", "显示主界面"), MenuEntry::separator(),
                                MenuEntry::item("toggle_proxy", std::string(toggle_label(system_proxy_enabled)))};
    if (shell_lines) menu.push_back(MenuEntry::item(std::string(kCopyProxyLinesId), std::string(kCopyProxyLinesLabel)));
    menu.push_back(build_mode_submenu(mode_name));
    menu.push_back(MenuEntry::submenu("nodes", "节点", {}));
    menu.push_back(MenuEntry::separator());
    menu.push_back(MenuEntry::item("quit", "退出"));
    return menu;
}

std::vector<MenuEntry> initial_tray_menu(const Application& app) {
    // Whether the session's programs follow the setting is the session's: fixed for this run.
    const bool shell_lines = !installed_seams(app).system_proxy->sets_system_proxy();
    return build_tray_menu(read_system_proxy_enabled(app_state(app)), saved_mode_name(app), shell_lines);
}

std::filesystem::path tray_icon_path(const std::filesystem::path& resource_dir, bool connected) {
    return resource_dir / "icons" / "tray" / (connected ? "tray-icon-blue.png" : "tray-icon-gray.png");
}

std::expected<shell::Image, std::string> try_load_tray_icon(const Application& app, bool connected) {
    auto dir = app.resource_dir();
    if (!dir) return std::unexpected(std::string("tray icon must exist in bundle resources"));
    const auto path = tray_icon_path(*dir, connected);
    auto image = shell::load_image(path);
    if (!image) return std::unexpected("failed to load tray icon at " + path.string() + ": " + image.error());
    return image;
}

shell::Image load_tray_icon(const Application& app, bool connected) {
    auto image = try_load_tray_icon(app, connected);
    if (!image) fatal(image.error());
    return std::move(*image);
}

std::expected<void, std::string> create_tray(const Application& app) {
    auto& state = app_state(app);
    shell::TrayConfig config;
    config.id = std::string(kTrayId);
    config.tooltip = std::string(kTrayTooltip);
    config.menu = initial_tray_menu(app);
    config.icon = load_tray_icon(app, false);
    config.menu_on_left_click = true;
    auto tray = app.create_tray(
        std::move(config), [](Application app, const std::string& id) { handle_tray_menu_event(app, id); },
        [](Application app, shell::TrayActivation how) { on_tray_activated(app, how); });
    if (!tray) return std::unexpected(tray.error());
    // Both handles point at the same tray. They are set before refresh_tray_nodes, which reads
    // tray_menu and would skip the tick marks if it were still null.
    state.tray_handle.set(*tray);
    state.tray_menu.set(*tray);
    refresh_tray_nodes(app, saved_mode_name(app));
    return {};
}

// The first variable that is set and not empty decides alone. An empty LC_ALL with
// LANG=zh_CN.UTF-8 gives Chinese, but LC_ALL=C with the same LANG gives English, since LANG is
// then not looked at. With none set the answer is English.
Language program_language(const shell::EnvLookup& env) {
    for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = env(name);
        if (!value || value->empty()) continue;
        return value->starts_with("zh") ? Language::Chinese : Language::English;
    }
    return Language::English;
}

shell::DesktopNotice running_notice(Language language) {
    struct Texts {
        std::string_view body, open, quit;
    };
    static constexpr Texts kChinese{"Velquarrine 仍在运行。再次启动即可打开窗口。", "打开", "退出"};
    static constexpr Texts kEnglish{"Velquarrine is still running. Launch it again to open its window.", "Open",
                                    "Quit"};
    const Texts& texts = language == Language::Chinese ? kChinese : kEnglish;
    // The keys "open" and "quit" stay the same in both languages, because the handler in
    // close_main_window compares them.
    return {"Velquarrine",
            std::string(texts.body),
            {{"open", std::string(texts.open)}, {"quit", std::string(texts.quit)}}};
}

void hide_main_window(const Application& app) {
    // Windows are looked up on the main thread.
    if (!app.is_main_thread()) {
        app.run_on_main_thread([app] { hide_main_window(app); });
        return;
    }
    auto window = app.window("main");
    if (!window) {
        logger()->error("cannot hide main window: window 'main' was not found");
        return;
    }
    if (auto hidden = window->hide(); !hidden) {
        logger()->error("failed to hide main window: {}", hidden.error());
        return;
    }
    // A hidden window has no taskbar button here, so there is no separate step to fail.
    logger()->info("main window hidden; application remains in tray");
}

void close_main_window(const Application& app) {
    if (!app.is_main_thread()) {
        app.run_on_main_thread([app] { close_main_window(app); });
        return;
    }
    // Wayland lets no program bring back a window it minimised, and a compositor without
    // minimising leaves it on screen: without a tray the window is hidden all the same, and the
    // user is told once how to get it back.
    hide_main_window(app);
    if (app.tray_shown()) return;
    if (app.try_fetch<ToldRunningWithoutTray>() != nullptr) return;
    // Registered before the notice is sent, as the mark that try_fetch looks for above: later
    // closes in this run return early, whether or not the notice was shown.
    app.register_state(std::make_shared<ToldRunningWithoutTray>());
    logger()->info("no system tray; the user is told that a new launch opens the window");
    app.notify(running_notice(program_language(shell::process_env())),
               [](Application app, const std::string& key, const std::string& token) {
                   if (key == "open") present_main_window(app, token);
                   if (key == "quit") app.exit(0);
               });
}

void present_main_window(const Application& app, std::string activation_token) {
    if (!app.is_main_thread()) {
        app.run_on_main_thread([app, token = std::move(activation_token)] { present_main_window(app, token); });
        return;
    }
    auto window = app.window("main");
    if (!window) {
        logger()->error("cannot restore main window: window 'main' was not found");
        return;
    }
    if (auto done = window->present(std::move(activation_token)); !done) {
        logger()->error("failed to show main window: {}", done.error());
        return;
    }
    logger()->info("main window restored from tray");
}

void restore_main_window(const Application& app) { present_main_window(app); }

// Both visible and active are needed to hide: a window that is open behind others is brought
// forward instead, and any activation other than Primary presents it too.
void on_tray_activated(const Application& app, shell::TrayActivation how) {
    auto window = app.window("main");
    if (!window) return;
    // The icon's own click shows the window, or hides it when it is in front already.
    if (how == shell::TrayActivation::Primary && window->is_visible() && window->is_active()) {
        hide_main_window(app);
        return;
    }
    present_main_window(app);
}

// Sets icon, toggle label and the nodes entry from the state as it is now. The kind of each menu
// entry is checked first, so one that is missing or of another kind is left alone.
void refresh_tray(const Application& app) {
    auto& state = app_state(app);
    const bool enabled = read_system_proxy_enabled(state);
    auto icon = load_tray_icon(app, enabled);
    if (auto handle = tray_handle_of(state)) handle->set_icon(std::move(icon));
    auto menu = tray_menu_of(state);
    if (!menu) return;
    if (auto toggle = menu->find_top("toggle_proxy"); toggle && toggle->kind == MenuKind::Item) {
        (void)menu->set_text("toggle_proxy", std::string(toggle_label(enabled)));
    }
    // The nodes entry needs a ready core and a mode other than advanced: smart with a core that is
    // not ready gives false, and so does advanced with a ready one.
    if (auto nodes = menu->find_top("nodes"); nodes && nodes->kind == MenuKind::Submenu) {
        const bool on = load_saved_proxy_mode(app) != records::ProxyMode::Advanced && core_status_snapshot(app).ready;
        (void)menu->set_enabled("nodes", on);
    }
}

namespace {

// Lets code that knows only clash::TrayView update this tray. It keeps no state of its own, so one
// object or several act the same; each call finds the tray through app.
class ProgramTray final : public clash::TrayView {
public:
    void show_connection(const Application& app) const override { refresh_tray(app); }
    void show_mode(const Application& app, std::string_view mode_name) const override {
        refresh_tray_nodes(app, std::string(mode_name));
    }
};

}  // namespace

std::shared_ptr<const clash::TrayView> program_tray() { return std::make_shared<ProgramTray>(); }

// The tick marks are set on the main thread, and the closure shares ownership of the tray so that
// it lives until then. The node list refresh is started in any case, with or without a tray, and
// does not wait for the marks.
void refresh_tray_nodes(const Application& app, std::string mode_name) {
    if (auto menu = tray_menu_of(app_state(app))) {
        (void)app.run_on_main_thread(
            [app, menu, mode_name = std::move(mode_name)] { sync_tray_mode_checkmarks(app, *menu, mode_name); });
    }
    start_nodes_refresh(app);
}

// Uses the mode it is given and not the saved one, so after a click the nodes entry already
// follows the mode being switched to.
void sync_tray_mode_checkmarks(const Application& app, shell::TrayIcon& menu, std::string_view mode_name) {
    if (auto synced = sync_mode_checks(menu, mode_name); !synced) {
        logger()->warn("sync tray mode checkmarks: {}", synced.error());
    }
    if (auto nodes = menu.find_top("nodes"); nodes && nodes->kind == MenuKind::Submenu) {
        (void)menu.set_enabled("nodes", core_status_snapshot(app).ready && mode_name != "advanced");
    }
}

// Clears both ticks before it sets one, so the old mark is gone before the new one appears. For
// "global", mode_rule and mode_global are cleared, then mode_global is set; for "advanced" both
// stay clear. A missing submenu or item is skipped, and the first failed call ends the pass with
// its error.
std::expected<void, std::string> sync_mode_checks(shell::TrayIcon& menu, std::string_view mode_name) {
    auto modes = menu.find_top("proxy_modes");
    if (!modes || modes->kind != MenuKind::Submenu) return {};
    std::string marked;
    for (auto [id, mode] : {std::pair<std::string_view, std::string_view>{"mode_rule", "smart"},
                            std::pair<std::string_view, std::string_view>{"mode_global", "global"}}) {
        auto item = menu.find_in("proxy_modes", id);
        if (!item || item->kind != MenuKind::Check) continue;
        if (auto done = menu.set_checked(id, false); !done) return done;
        if (mode == mode_name) marked = std::string(id);
    }
    if (!marked.empty()) return menu.set_checked(marked, true);
    return {};
}

void handle_tray_menu_event(const Application& app, const std::string& item_id) {
    if (item_id == "show") {
        restore_main_window(app);
    } else if (item_id == "quit") {
        app.exit(0);
    } else if (item_id == "mode_rule" || item_id == "mode_global") {
        const bool smart = item_id == "mode_rule";
        // Comes before the spawn: a quick failure restores the saved mark, and a refresh made
        // after it would cover that with the clicked mode.
        refresh_tray_nodes(app, smart ? "smart" : "global");
        config::app_runtime(app).spawn(
            tray_mode_change_task(app, smart ? records::ProxyMode::Smart : records::ProxyMode::Global));
    } else if (item_id == kCopyProxyLinesId) {
        copy_proxy_lines(app);
    } else if (item_id == "toggle_proxy") {
        // The flag is read here, at the click, so a change before the task runs does not turn the
        // request round.
        config::app_runtime(app).spawn(toggle_proxy_task(app, read_system_proxy_enabled(app_state(app))));
    } else {
        handle_nodes_menu_event(app, item_id);
    }
}

void on_core_ready_event(const Application& app) {
    refresh_tray_nodes(app, saved_mode_name(app));
    start_nodes_refresh(app);
}

// The mode is read from the settings again, so the marks follow the saved mode and the nodes entry
// follows the core's readiness.
void on_core_state_event(const Application& app) { refresh_tray_nodes(app, saved_mode_name(app)); }

}  // namespace velq::lib
