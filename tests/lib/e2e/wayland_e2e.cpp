// Drives the program on a real Wayland compositor (wayland-session: headless sway, or weston) as
// people run it: closing with and without a tray host, a second launch with and without the
// launcher's activation token, the tray's clicks and menu over D-Bus, a tray host that comes
// late, a change of the display's scale, the narrowest window, and screenshots of both themes
// under Wayland. The desktop's services on the session bus come from velq_desktop_standin. sway
// is read and steered through swaymsg; weston has no control socket, so there the window is
// read from the program (the suites that need sway's workspaces, outputs or screenshots run on
// sway only, by the filter ctest gives weston's run).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include "../../support/captured_run.hpp"
#include "app_program.hpp"

extern char** environ;

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRunningText = "Velquarrine is still running. Launch it again to open its window.";

std::string run(std::vector<std::string> argv) {
    return test::run_captured(std::move(argv), environ, test::StdErr::dropped, std::chrono::seconds(30)).out;
}

// Asks again until `holds` or the (generous) limit; answers whether it came to hold.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// ---------------------------------------------------------------- the compositor

bool on_sway() {
    const char* name = std::getenv("VELQ_COMPOSITOR");
    return name == nullptr || std::string(name) == "sway";
}

json sway_get(const std::string& type) { return json::parse(run({"swaymsg", "-r", "-t", type}), nullptr, false); }

void sway(const std::string& command) { run({"swaymsg", command}); }

struct View {
    bool present = false;
    bool focused = false;
    std::string workspace;
    int width = 0;
    int toplevels = 0;  // windows of the program's app id
};

void find_views(const json& node, const std::string& workspace, View& view) {
    if (!node.is_object()) return;
    std::string here = workspace;
    if (node.value("type", "") == "workspace") here = node.value("name", "");
    if (node.value("app_id", json()).is_string() && node["app_id"] == VELQ_APP_ID) {
        ++view.toplevels;
        view.present = true;
        view.focused = view.focused || node.value("focused", false);
        view.workspace = here;
        view.width = node["rect"].value("width", 0);
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
        if (node.contains(key)) {
            for (const auto& child : node[key]) find_views(child, here, view);
        }
    }
}

View our_view() {
    View view;
    find_views(sway_get("get_tree"), "", view);
    return view;
}

std::string focused_workspace() {
    for (const auto& ws : sway_get("get_workspaces")) {
        if (ws.value("focused", false)) return ws.value("name", "");
    }
    return "";
}

// The output as grim takes it.
QImage screenshot(const fs::path& file) {
    fs::create_directories(file.parent_path());
    run({"grim", file.string()});
    return QImage(QString::fromStdString(file.string()));
}

// ---------------------------------------------------------------- the desktop's services

class Desktop {
public:
    Desktop(const fs::path& folder, const std::string& name, std::vector<std::string> flags)
        : log_(folder / (name + ".jsonl")) {
        std::vector<std::string> args{log_.string()};
        args.insert(args.end(), flags.begin(), flags.end());
        child_ = std::make_unique<Child>(VELQ_DESKTOP_STANDIN, args, std::map<std::string, std::string>{},
                                         folder.string(), (folder / (name + ".out")).string());
        ready_ = eventually([&] { return !lines("ready").empty() || !child_->running(); }, 30s) &&
                 !lines("ready").empty();
    }

    bool ready() const { return ready_; }
    std::vector<json> lines(const std::string& event) const {
        std::vector<json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == event) out.push_back(j);
        }
        return out;
    }
    // The tray item the program registered: bus name and object path.
    std::pair<std::string, std::string> item() const {
        auto items = lines("item");
        if (items.empty()) return {};
        const std::string service = items.back()["service"];
        const auto slash = service.find('/');
        if (slash == std::string::npos) return {service, "/StatusNotifierItem"};
        return {service.substr(0, slash), service.substr(slash)};
    }
    // Picks a button of notification `id`, as the user's click on it.
    void invoke(int id, const std::string& key) const {
        run({"gdbus", "call", "--session", "--dest", lines("ready").front()["unique"], "--object-path", "/test",
             "--method", "org.velquarrine.TestDesktop.Invoke", std::to_string(id), key});
    }

private:
    fs::path log_;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

std::string call_item(const std::pair<std::string, std::string>& item, const std::string& method,
                      std::vector<std::string> args = {"0", "0"}) {
    std::vector<std::string> argv{"gdbus",     "call",     "--session",
                                  "--dest",    item.first, "--object-path",
                                  item.second, "--method", "org.kde.StatusNotifierItem." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// The host's own menu: the object path the item names, and its layout as gdbus prints it.
std::string menu_path_of(const std::pair<std::string, std::string>& item) {
    const std::string got = run({"gdbus", "call", "--session", "--dest", item.first, "--object-path", item.second,
                                 "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                                 "Menu"});
    std::smatch m;
    return std::regex_search(got, m, std::regex("objectpath '([^']+)'")) ? m[1].str() : std::string();
}

std::string menu_layout(const std::pair<std::string, std::string>& item, const std::string& menu) {
    return run({"gdbus", "call", "--session", "--dest", item.first, "--object-path", menu, "--method",
                "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
}

// The id of the entry labelled `label` in `layout`; empty when there is none.
std::string menu_entry(const std::string& layout, const std::string& label) {
    std::smatch m;
    return std::regex_search(layout, m, std::regex(R"(\((\d+), \{[^}]*'label': <')" + label + "'>")) ? m[1].str()
                                                                                                     : std::string();
}

// A click on a menu entry, as the host sends it.
void click_menu_entry(const std::pair<std::string, std::string>& item, const std::string& menu, const std::string& id) {
    run({"gdbus", "call", "--session", "--dest", item.first, "--object-path", menu, "--method",
         "com.canonical.dbusmenu.Event", "--", id, "clicked", "<0>", "0"});
}

// ---------------------------------------------------------------- the program

class WaylandApp : public App {
public:
    explicit WaylandApp(const std::string& name) : App(name, "velq-wayland-e2e") {}

    json window() { return invoke("e2e_window")["value"]; }
    bool tray_shown() { return invoke("e2e_tray")["value"].value("shown", false); }
    // The window as the compositor has it; on weston, as the program has it.
    View view() {
        if (on_sway()) return our_view();
        const json w = window();
        View view;
        view.present = w.value("visible", false);
        view.focused = w.value("active", false);
        view.toplevels = view.present ? 1 : 0;
        return view;
    }
    // weston's headless seat has no keyboard, so no window there ever has the focus: there it is
    // asked only to be shown.
    bool shown_and_focused() {
        const View seen = view();
        if (!on_sway()) return seen.present;
        return seen.present && seen.focused && window().value("active", false);
    }
};

fs::path screens() { return fs::path(VELQ_BUILD_DIR) / "screens"; }

// ---------------------------------------------------------------- tests

TEST(WaylandE2E, WithoutATrayCloseHidesTellsOnceAndANewLaunchOrOpenShowsTheWindowFocused) {
    WaylandApp program("no-tray");
    Desktop desktop(program.root(), "desktop", {"--notifications", "--actions"});
    ASSERT_TRUE(desktop.ready());
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(eventually([&] { return program.shown_and_focused(); })) << program.log();
    EXPECT_FALSE(program.tray_shown());

    // Closed, the window leaves the screen (a minimised one stays on sway, a white page).
    program.invoke("e2e_close_main");
    EXPECT_TRUE(program.wait_visible(false));
    EXPECT_TRUE(eventually([&] { return !program.view().present; })) << program.log();
    ASSERT_TRUE(eventually([&] { return desktop.lines("notify").size() == 1; })) << program.log();
    const json told = desktop.lines("notify").front();
    EXPECT_EQ(told["summary"], "Velquarrine");
    EXPECT_EQ(told["body"], kRunningText);
    EXPECT_EQ(told["actions"], (json{"open", "Open", "quit", "Quit"}));
    EXPECT_EQ(told["desktopEntry"], VELQ_APP_ID);

    // Each way back brings a new toplevel, focused; the user was told once.
    struct Way {
        const char* what;
        std::function<void()> open;
    };
    const std::vector<Way> ways = {
        {"a second launch", [&] { EXPECT_EQ(program.spawn({}, free_loopback_port())->wait(60s), 0); }},
        {"the notification's Open", [&] { desktop.invoke(told["id"], "open"); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        way.open();
        EXPECT_TRUE(eventually([&] { return program.shown_and_focused(); })) << program.log();
        EXPECT_EQ(program.view().toplevels, 1);
        program.invoke("e2e_close_main");
        EXPECT_TRUE(eventually([&] { return !program.view().present; }));
    }
    EXPECT_EQ(desktop.lines("notify").size(), 1u);
    EXPECT_EQ(program.log().find("minimised"), std::string::npos) << program.log();

    // The page's Quit ends the program as the tray's does.
    EXPECT_EQ(program.end_with("quit_app"), 0) << program.log();
    EXPECT_NE(program.log().find("e2e: run event exit 0"), std::string::npos);
}

TEST(WaylandE2E, TheNotificationsQuitEndsTheProgram) {
    WaylandApp program("notice-quit");
    Desktop desktop(program.root(), "desktop", {"--notifications", "--actions"});
    ASSERT_TRUE(desktop.ready());
    ASSERT_NO_FATAL_FAILURE(program.start());
    program.invoke("e2e_close_main");
    ASSERT_TRUE(eventually([&] { return desktop.lines("notify").size() == 1; })) << program.log();
    program.drop_page();
    desktop.invoke(desktop.lines("notify").front()["id"], "quit");
    EXPECT_EQ(program.first().wait(60s), 0) << program.log();
}

// A server that draws no buttons gets the text alone.
TEST(WaylandE2E, ANotificationServerWithoutActionsGetsNoButtons) {
    WaylandApp program("no-actions");
    Desktop desktop(program.root(), "desktop", {"--notifications"});
    ASSERT_TRUE(desktop.ready());
    ASSERT_NO_FATAL_FAILURE(program.start());
    program.invoke("e2e_close_main");
    ASSERT_TRUE(eventually([&] { return desktop.lines("notify").size() == 1; })) << program.log();
    EXPECT_EQ(desktop.lines("notify").front()["actions"], json::array());
    EXPECT_EQ(desktop.lines("notify").front()["body"], kRunningText);
}

TEST(WaylandE2E, ATrayHostGetsTheIconItsClicksAndItsMenu) {
    WaylandApp program("tray");
    Desktop desktop(program.root(), "desktop", {"--watcher", "--notifications", "--actions"});
    ASSERT_TRUE(desktop.ready());
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(eventually([&] { return program.tray_shown() && !desktop.item().first.empty(); })) << program.log();
    const auto item = desktop.item();
    ASSERT_TRUE(eventually([&] { return program.shown_and_focused(); }));

    // Closed with a tray, the window hides to it and nobody is told.
    program.invoke("e2e_close_main");
    EXPECT_TRUE(eventually([&] { return !program.view().present; }));

    struct Click {
        const char* method;
        bool shown_after;
    };
    // Left click shows the window, and hides it once it is in front; right and middle clicks
    // bring it forward (no menu is placed at a guessed spot: the host's menu is the DBusMenu).
    const std::vector<Click> clicks = {
        {"Activate", true},  {"Activate", false},         {"ContextMenu", true},
        {"Activate", false}, {"SecondaryActivate", true},
    };
    for (const auto& click : clicks) {
        SCOPED_TRACE(click.method);
        call_item(item, click.method);
        if (click.shown_after) {
            EXPECT_TRUE(eventually([&] { return program.shown_and_focused(); })) << program.log();
        } else {
            EXPECT_TRUE(eventually([&] { return !program.view().present; })) << program.log();
        }
        // Never a second toplevel (a menu turned into a window).
        EXPECT_LE(program.view().toplevels, 1);
    }

    // The host's own menu: its "show" entry brings the hidden window back.
    program.invoke("e2e_close_main");
    ASSERT_TRUE(eventually([&] { return !program.view().present; }));
    const std::string menu_path = menu_path_of(item);
    ASSERT_FALSE(menu_path.empty());
    const std::string layout = menu_layout(item, menu_path);
    const std::string show = menu_entry(layout, "显示主界面");
    ASSERT_FALSE(show.empty()) << layout;
    EXPECT_NE(layout.find("退出"), std::string::npos);
    // The stand-in of the Windows setting is one programs follow: no shell lines to copy.
    EXPECT_EQ(layout.find("复制 shell 命令"), std::string::npos);
    click_menu_entry(item, menu_path, show);
    EXPECT_TRUE(eventually([&] { return program.shown_and_focused(); })) << program.log();

    EXPECT_TRUE(desktop.lines("notify").empty());
    EXPECT_EQ(program.log().find("the user is told"), std::string::npos) << program.log();
}

// A desktop named by nobody (a bare compositor's session) leaves programs to their environment:
// the host's menu offers the shell lines for the core's ports. The compositor takes the
// clipboard only after input in one of the program's windows, so the item brings the window
// forward with the page's notice, whose button copies them.
TEST(WaylandE2E, WhereProgramsDoNotFollowTheSettingTheHostsMenuOffersTheShellLines) {
    WaylandApp program("shell-lines");
    // The desktop's own switch, on a session that names no desktop: it writes nothing.
    program.set_variable("VELQUARRINE_PROXY_STORE", "");
    Desktop desktop(program.root(), "desktop", {"--watcher"});
    ASSERT_TRUE(desktop.ready());
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(eventually([&] { return program.tray_shown() && !desktop.item().first.empty(); })) << program.log();
    const auto item = desktop.item();
    const std::string menu_path = menu_path_of(item);
    ASSERT_FALSE(menu_path.empty());
    const std::string copy = menu_entry(menu_layout(item, menu_path), "复制 shell 命令");
    ASSERT_FALSE(copy.empty()) << menu_layout(item, menu_path);
    ASSERT_TRUE(eventually([&] { return program.shown_and_focused(); }));
    program.invoke("e2e_close_main");
    ASSERT_TRUE(eventually([&] { return !program.view().present; }));
    click_menu_entry(item, menu_path, copy);
    EXPECT_TRUE(eventually([&] { return program.shown_and_focused(); })) << program.log();
    EXPECT_TRUE(program.page().wait_true(
        "[...document.querySelectorAll('[data-sonner-toast]')].some(t => t.innerText.includes("
        "'export http_proxy=http://127.0.0.1:4780 https_proxy=http://127.0.0.1:4780 all_proxy=socks5://127.0.0.1:4781') "
        "&& [...t.querySelectorAll('button')].some(b => b.innerText === 'Copy shell lines'))",
        60s))
        << program.log();
    EXPECT_EQ(program.log().find("copied to the clipboard"), std::string::npos);
}

TEST(WaylandE2E, ATrayHostThatComesAfterTheProgramGetsTheIcon) {
    WaylandApp program("late-tray");
    Desktop notices(program.root(), "notices", {"--notifications", "--actions"});
    ASSERT_TRUE(notices.ready());
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(eventually([&] { return program.shown_and_focused(); }));
    EXPECT_FALSE(program.tray_shown());

    Desktop panel(program.root(), "panel", {"--watcher"});
    ASSERT_TRUE(panel.ready());
    EXPECT_TRUE(eventually([&] { return program.tray_shown() && !panel.item().first.empty(); })) << program.log();

    program.invoke("e2e_close_main");
    EXPECT_TRUE(eventually([&] { return !program.view().present; }));
    call_item(panel.item(), "Activate");
    EXPECT_TRUE(eventually([&] { return program.shown_and_focused(); })) << program.log();
    EXPECT_TRUE(notices.lines("notify").empty());
}

// A launcher's token: sway issues one as a launcher asks; weston has no activation protocol, so
// its launch hands over a token no compositor issued (an old one, or one of another session).
std::string launcher_token() {
    if (!on_sway()) return "token-weston-never-issued";
    const std::string token = run({VELQ_ACTIVATION_TOKEN});
    return token.substr(0, token.find('\n'));
}

// Whatever the launcher hands over, a second launch shows the closed window anew, focused.
TEST(WaylandE2E, ASecondLaunchWithOrWithoutATokenShowsTheClosedWindowFocused) {
    WaylandApp program("second-launch");
    Desktop desktop(program.root(), "desktop", {"--notifications", "--actions"});
    ASSERT_TRUE(desktop.ready());
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(eventually([&] { return program.shown_and_focused(); })) << program.log();
    for (const bool with_token : {true, false}) {
        SCOPED_TRACE(with_token ? "with the launcher's token" : "without a token");
        program.invoke("e2e_close_main");
        ASSERT_TRUE(eventually([&] { return !program.view().present; })) << program.log();
        const std::string token = with_token ? launcher_token() : std::string();
        ASSERT_EQ(token.empty(), !with_token);
        program.set_variable("XDG_ACTIVATION_TOKEN", token);
        EXPECT_EQ(program.spawn({}, free_loopback_port())->wait(60s), 0);
        EXPECT_TRUE(eventually([&] { return program.shown_and_focused(); })) << program.log();
        EXPECT_EQ(program.view().toplevels, 1);
    }
    // Told once, at the first close.
    EXPECT_EQ(desktop.lines("notify").size(), 1u);
}

// The notice of a close without a tray is in the language the page starts in.
TEST(WaylandE2E, TheNoticeOfACloseWithoutATraySpeaksTheLocalesLanguage) {
    WaylandApp program("notice-language");
    program.set_variable("LANG", "zh_CN.UTF-8");
    Desktop desktop(program.root(), "desktop", {"--notifications", "--actions"});
    ASSERT_TRUE(desktop.ready());
    ASSERT_NO_FATAL_FAILURE(program.start());
    EXPECT_TRUE(program.page().wait_true("document.documentElement.lang === 'zh-CN'", 60s));
    program.invoke("e2e_close_main");
    ASSERT_TRUE(eventually([&] { return desktop.lines("notify").size() == 1; })) << program.log();
    const json told = desktop.lines("notify").front();
    EXPECT_EQ(told["summary"], "Velquarrine");
    EXPECT_EQ(told["body"], "Velquarrine 仍在运行。再次启动即可打开窗口。");
    EXPECT_EQ(told["actions"], (json{"open", "打开", "quit", "退出"}));
}

TEST(WaylandE2E, ASecondLaunchBringsTheWindowForwardFromAnotherWorkspace) {
    WaylandApp program("workspace");
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(eventually([&] { return program.shown_and_focused(); }));
    const std::string home = program.view().workspace;

    // With the launcher's token the compositor raises the window where it is.
    sway("workspace 7");
    ASSERT_TRUE(eventually([] { return focused_workspace() == "7"; }));
    const std::string token = run({VELQ_ACTIVATION_TOKEN});
    ASSERT_FALSE(token.empty());
    program.set_variable("XDG_ACTIVATION_TOKEN", token.substr(0, token.find('\n')));
    EXPECT_EQ(program.spawn({}, free_loopback_port())->wait(60s), 0);
    EXPECT_TRUE(eventually([&] { return focused_workspace() == home && program.shown_and_focused(); }))
        << program.log() << read_file(std::getenv("VELQ_COMPOSITOR_LOG"));

    // Without one the window is mapped anew, in front where the user is.
    sway("workspace 8");
    ASSERT_TRUE(eventually([] { return focused_workspace() == "8"; }));
    program.set_variable("XDG_ACTIVATION_TOKEN", "");
    EXPECT_EQ(program.spawn({}, free_loopback_port())->wait(60s), 0);
    EXPECT_TRUE(eventually([&] { return program.view().workspace == "8" && program.shown_and_focused(); }))
        << program.log();
    EXPECT_EQ(program.view().toplevels, 1);
}

// The page drawn at the new scale fills the window: a marker fixed to the page's bottom-right
// corner is in the screenshot's bottom-right corner, at the scale's size.
TEST(WaylandE2E, AScaleChangeLaysThePageOutAgainAtTheNewScale) {
    WaylandApp program("scale");
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(eventually([&] { return program.shown_and_focused(); }));
    ASSERT_EQ(program.eval(R"JS((() => {
      const m = document.createElement('div');
      m.id = 'scale-marker';
      m.style.cssText = 'position:fixed;right:0;bottom:0;width:40px;height:40px;background:#ff00ff;z-index:99999';
      document.body.appendChild(m);
      window.__kept = 'state';
      return true;
    })())JS"),
              true);
    // Large enough that the window's minimum fits at scale 2 too.
    sway("output HEADLESS-1 resolution 1920x1200");
    const QColor marker(255, 0, 255);
    for (const int scale : {2, 1, 2, 1}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        sway("output HEADLESS-1 scale " + std::to_string(scale));
        EXPECT_TRUE(eventually([&] {
            return program.window().value("pixelRatio", 0.0) == scale && program.eval("devicePixelRatio") == scale;
        })) << program.log();
        // 40 CSS pixels are 40 * scale on screen, from the output's corner.
        const fs::path file = screens() / ("wayland-scale-" + std::to_string(scale) + ".png");
        QImage shot;
        const int inner = 40 * scale - 2;
        const bool painted = eventually([&] {
            shot = screenshot(file);
            if (shot.isNull()) return false;
            const int w = shot.width(), h = shot.height();
            return shot.pixelColor(w - 1, h - 1) == marker && shot.pixelColor(w - inner, h - inner) == marker &&
                   shot.pixelColor(w - 40 * scale - 4, h - 40 * scale - 4) != marker &&
                   shot.pixelColor(w / 2, h / 2) != marker;
        });
        EXPECT_TRUE(painted) << file;
        EXPECT_EQ(program.eval("window.__kept"), "state");
    }
    sway("output HEADLESS-1 resolution 1280x800");
}

TEST(WaylandE2E, TheWindowNarrowsTo560PixelsAndThePageFits) {
    WaylandApp program("narrow");
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(eventually([&] { return program.shown_and_focused(); }));
    const std::string criteria = std::string("[app_id=\"") + VELQ_APP_ID + "\"] ";
    // 560 is the narrowest: a window whose minimum were wider would keep it at the
    // compositor's asking.
    for (const int width : {640, 560}) {
        SCOPED_TRACE(width);
        // Asked again until it holds: a configure the window answers late may undo the first.
        EXPECT_TRUE(eventually([&] {
            if (program.view().width != width) {
                sway(criteria + "floating enable, resize set width " + std::to_string(width) + " px height 600 px");
            }
            return program.view().width == width && program.eval("innerWidth") == width;
        })) << program.view().width;
        EXPECT_EQ(program.eval("document.documentElement.scrollWidth <= innerWidth"), true);
    }
}

TEST(WaylandE2E, LeavesScreenshotsOfBothThemes) {
    WaylandApp program("themes");
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(eventually([&] { return program.shown_and_focused(); }));
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        program.eval("localStorage.setItem('velquarrine:theme', '" + theme + "'); location.reload(); true");
        ASSERT_TRUE(
            program.page().wait_true("!!document.querySelector('[data-testid=login-card] #email') && "
                                     "document.documentElement.classList.contains('dark') === " +
                                         std::string(theme == "dark" ? "true" : "false"),
                                     60s));
        ASSERT_TRUE(
            program.page().wait_true("document.fonts.status === 'loaded' && "
                                     "Array.from(document.images).every(i => i.complete && i.naturalWidth > 0)",
                                     30s));
        // Loaded is not yet drawn: the logos (sized by their pictures) are decoded and a frame
        // is painted with them before the compositor's output is read.
        ASSERT_EQ(program.page().eval(
                      "Promise.all(Array.from(document.images).map(i => i.decode())).then(() => new "
                      "Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))))"),
                  true);
        const fs::path file = screens() / ("wayland-signin-" + theme + ".png");
        QImage shot;
        // The page's own colour reaches the screen (the corner is the theme's background), and so
        // does the sign-in page itself: the product name stands out at the top left, which the
        // loading screen a reload paints first does not have.
        const auto shows_sign_in = [](const QImage& image) {
            const int background = image.pixelColor(2, image.height() - 2).lightness();
            for (int y = 50; y < 80; ++y) {
                for (int x = 55; x < 180; ++x) {
                    if (std::abs(image.pixelColor(x, y).lightness() - background) > 100) return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(eventually([&] {
            shot = screenshot(file);
            return !shot.isNull() && (shot.pixelColor(2, shot.height() - 2).lightness() < 128) == (theme == "dark") &&
                   shows_sign_in(shot);
        })) << file;
    }
}

TEST(WaylandPackage, TheDebianPackageNeedsQtWaylandAndTheEntryAsksForStartupNotification) {
    const std::string cpack = read_file(std::string(VELQ_BUILD_DIR) + "/CPackConfig.cmake");
    std::smatch depends;
    ASSERT_TRUE(std::regex_search(cpack, depends, std::regex(R"re(CPACK_DEBIAN_PACKAGE_DEPENDS "([^"]*)")re")));
    EXPECT_NE(depends[1].str().find("qt6-wayland"), std::string::npos) << depends[1];
    std::ifstream entry(fs::path(VELQ_SOURCE_DIR) / "packaging" / "linux" / "desktop.in");
    ASSERT_TRUE(entry.good());
    std::string line;
    bool startup_notify = false;
    while (std::getline(entry, line)) startup_notify = startup_notify || line == "StartupNotify=true";
    EXPECT_TRUE(startup_notify);
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv); }
