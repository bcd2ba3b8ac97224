// Drives the program itself under a virtual display through the web engine's DevTools port:
// start-up and its states, the command dispatcher from the page, hide to tray, single instance,
// "--autostart", and quit from the tray with the exit clean-up of the system proxy.
// `velq_app_e2e --measure [rounds] [--minutes M]` prints the program's figures instead, each beside
// its floor: cold start to the sign-in page's first paint (a bare WebEngine page), sign-in to
// connected against the stand-in service and core (the core alone), CPU while nothing happens
// with each view shown and with the window hidden (the bare page shown), memory after 1 and M
// minutes connected on the dashboard and on the connect view (the bare page after as long), the
// page's command round trips, and what grows with the subscription: sign-in to the connect
// button, one get_proxy_selection's CPU and the connect view's idle CPU with 2,000 nodes beside
// the demo's four.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "app_info/app_version.hpp"
#include "framework/http/client.hpp"
#include "lib/app_context.hpp"
#include "app_program.hpp"
#include "../../support/eventually.hpp"
#include "../../support/standin_service.hpp"

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

constexpr const char* kSignInShown = "!window.__stale && !!document.querySelector('[data-testid=login-card] #email')";

TEST(AppE2E, StartsWithItsStatesPageAndTrayAndDispatchesCommands) {
    App program("start");
    ASSERT_NO_FATAL_FAILURE(program.start());

    EXPECT_EQ(program.invoke("e2e_states")["value"],
              (json{{"AppState", true}, {"AuthState", true}, {"PowerMonitor", true}}));
    EXPECT_TRUE(program.wait_visible(true));
    EXPECT_EQ(program.eval("location.href"), "velquarrine://localhost/index.html");
    EXPECT_EQ(program.eval("document.title"), "Velquarrine");
    EXPECT_EQ(program.eval("navigator.userAgent.startsWith('Velquarrine-Desktop/')"), true);
    // The window shows the product mark, not the toolkit's default icon.
    const auto mark = velq::lib::default_window_icon();
    const json icon = program.invoke("e2e_window")["value"]["icon"];
    EXPECT_EQ(icon["width"], mark.width);
    EXPECT_EQ(icon["height"], mark.height);
    // Pixels come back through the toolkit's premultiplied form: the alpha channel and the
    // opaque pixels are exact, the colour of a translucent one may move by a step.
    const auto pixels = icon["rgba"].get<std::vector<std::uint8_t>>();
    ASSERT_EQ(pixels.size(), mark.rgba.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const bool opaque = mark.rgba[i + 3] == 255;
        for (std::size_t c = 0; c < 4; ++c) {
            const bool exact = c == 3 || opaque;
            const int delta = std::abs(int(pixels[i + c]) - int(mark.rgba[i + c]));
            if (exact ? delta != 0 : delta > 8) ++differing;
        }
    }
    EXPECT_EQ(differing, 0u);

    // The web engine's processes inherit the program's malloc settings (none was set from
    // outside here).
    for (const char* setting :
         {"MALLOC_ARENA_MAX=2", "MALLOC_MMAP_THRESHOLD_=131072", "MALLOC_TRIM_THRESHOLD_=131072"}) {
        SCOPED_TRACE(setting);
        const std::string name = std::string(setting).substr(0, std::string(setting).find('='));
        if (std::getenv(name.c_str()) != nullptr) continue;
        int web_processes = 0;
        for (const auto& [pid, comm] : descendants(program.first().pid())) {
            if (!comm.starts_with(kWebEngineProcess)) continue;
            ++web_processes;
            const std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
            EXPECT_NE(environ.find(std::string(setting) + '\0'), std::string::npos) << comm << " " << pid;
        }
        EXPECT_GT(web_processes, 0);
    }

    EXPECT_EQ(program.invoke("get_update_platform"), (json{{"ok", true}, {"value", "unsupported"}}));
    EXPECT_EQ(program.invoke("get_update_platform", {{"any", 1}}), (json{{"ok", true}, {"value", "unsupported"}}));
    EXPECT_EQ(program.invoke("Get_update_platform"),
              (json{{"ok", false}, {"error", "Command Get_update_platform not found"}}));
    EXPECT_EQ(program.invoke("is_traffic_display_enabled"), (json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(program.invoke("check_for_update"),
              (json{{"ok", false}, {"error", "Updater does not have any endpoints set."}}));
    // The power monitor is registered and answers through the same check.
    json power = program.invoke("get_power_status");
    if (power["ok"] == true) {
        EXPECT_TRUE(power["value"].contains("state")) << power.dump();
    } else {
        EXPECT_EQ(power["error"].get<std::string>().rfind("Unable to read Windows power status: ", 0), 0u)
            << power.dump();
    }

    // A rejected set_system_proxy leaves the system proxy as it was.
    const std::string ours = R"({"flags": 3, "server": "127.0.0.1:4780", "bypass": "<local>"})";
    write_file(program.proxy_store(), ours);
    EXPECT_EQ(program.invoke("set_system_proxy"),
              (json{{"ok", false},
                    {"error",
                     "invalid args `enabled` for command `set_system_proxy`: command set_system_proxy missing "
                     "required key enabled"}}));
    EXPECT_EQ(program.invoke("tcp_ping", {{"host", "127.0.0.1"}, {"port", 70000}})["error"],
              "invalid args `port` for command `tcp_ping`: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(read_file(program.proxy_store().string()), ours);

    json tray = program.invoke("e2e_tray")["value"];
    EXPECT_EQ(tray["id"], "main-tray");
    EXPECT_EQ(tray["tooltip"], "Velquarrine");
    EXPECT_EQ(tray["menuOnLeftClick"], true);
    EXPECT_EQ(tray["icon"], std::string(VELQ_BUILD_DIR) + "/icons/tray/tray-icon-gray.png");
    json menu = tray["menu"];
    ASSERT_EQ(menu.size(), 7u);
    std::vector<std::string> ids, texts;
    for (const auto& entry : menu) {
        ids.push_back(entry["id"]);
        texts.push_back(entry["text"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"show", "", "toggle_proxy", "proxy_modes", "nodes", "", "quit"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"显示主界面", "", "连接（开启系统代理）", "模式", "节点", "", "退出"}));
    EXPECT_EQ(
        menu[3]["children"],
        (json{{{"kind", "check"}, {"id", "mode_rule"}, {"text", "智能模式"}, {"enabled", true}, {"checked", true}},
              {{"kind", "check"}, {"id", "mode_global"}, {"text", "全局模式"}, {"enabled", true}, {"checked", false}},
              {{"kind", "item"}, {"id", "mode_advanced"}, {"text", "高级模式"}, {"enabled", false}}}));
    // The core is not running, so the node list is closed.
    EXPECT_EQ(menu[4]["enabled"], false);

    EXPECT_EQ(count(program.log(), "launched via autostart"), 0u) << program.log();
}

// The program pointed at the stand-in account service through its relays.
class AccountApp : public App {
public:
    AccountApp(const std::string& name, const test::StandinService& service) : App(name) {
        std::string relays;
        for (const auto& r : service.relays()) relays += (relays.empty() ? "" : ",") + r;
        set_env("VELQUARRINE_RELAYS", relays);
        set_env("VELQUARRINE_RELAY_KEY", service.relay_key());
    }
};

TEST(AppE2E, DiscoversTheServiceFromThePageAndRefusesToOpenAFileAddress) {
    test::StandinService service;
    ASSERT_TRUE(service.started());
    AccountApp program("account", service);
    ASSERT_NO_FATAL_FAILURE(program.start());

    json answer = program.invoke("discover_and_bootstrap");
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["base"], service.base());
    EXPECT_EQ(answer["value"]["loggedIn"], false);
    EXPECT_EQ(answer["value"]["bootstrap"]["levelDesc"]["l1"], "Standard");
    EXPECT_EQ(program.invoke("me"), (json{{"ok", true}, {"value", nullptr}}));
    json update = program.invoke("fetch_pc_update", {{"curVersion", 3}});
    EXPECT_EQ(update["value"]["update"], true) << update.dump();
    EXPECT_EQ(service.log().back()["path"], "/v1/pc-update?curVersion=3");

    EXPECT_EQ(program.invoke("open_external", {{"url", "file:///etc/passwd"}}),
              (json{{"ok", false}, {"error", "cannot open URL: only http, https and mailto URLs are allowed"}}));
}

// The program with a stand-in for the desktop's URL opener first on its PATH, which writes the
// addresses it is given to a file beside it: nothing is opened and nothing leaves the machine.
class OpenerApp : public App {
public:
    explicit OpenerApp(const std::string& name) : App(name) {
        fs::create_directories(bin());
        const char* path = std::getenv("PATH");
        set_env("PATH", bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    }
    fs::path bin() const { return root() / "bin"; }
    fs::path opened() const { return bin() / "opened.txt"; }
    void opener(const std::string& script) {
        write_file(bin() / "xdg-open", script);
        fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    }
};

TEST(AppE2E, OpenExternalAnswersWhatTheOpenerDid) {
    OpenerApp program("opener");
    program.opener("#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened.txt\"\n");
    ASSERT_NO_FATAL_FAILURE(program.start());

    const std::string address = "https://127.0.0.1:9/download?v=1";
    EXPECT_EQ(program.invoke("open_external", {{"url", address}}), (json{{"ok", true}, {"value", nullptr}}));
    for (int i = 0; i < 1200 && read_file(program.opened().string()).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_file(program.opened().string()), address + "\n");

    // The opener cannot be started: the page learns it instead of a success.
    program.opener("#!/nonexistent/interpreter\n");
    EXPECT_EQ(program.invoke("open_external", {{"url", address}}),
              (json{{"ok", false}, {"error", "no application could open the URL"}}));
    EXPECT_EQ(read_file(program.opened().string()), address + "\n");
}

TEST(AppE2E, ClosingHidesToTrayAndASecondLaunchBringsTheWindowBack) {
    App program("single");
    TrayHost tray(program.root().string());
    ASSERT_EQ(tray.error(), "");
    ASSERT_NO_FATAL_FAILURE(program.start());

    program.invoke("e2e_close_main");
    EXPECT_TRUE(program.wait_visible(false));
    EXPECT_TRUE(program.first().running());
    EXPECT_NE(program.log().find("main window hidden; application remains in tray"), std::string::npos);

    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--autostart"}}) {
        auto second = program.spawn(args, free_loopback_port());
        auto code = second->wait(30s);
        ASSERT_TRUE(code.has_value()) << program.log();
        EXPECT_EQ(*code, 0);
        // The second launch's "--autostart" hides nothing.
        EXPECT_TRUE(program.wait_visible(true)) << program.log();
        EXPECT_TRUE(program.first().running());
        program.invoke("e2e_close_main");
        EXPECT_TRUE(program.wait_visible(false));
    }
    EXPECT_EQ(count(program.log(), "main window restored from tray"), 2u) << program.log();
    EXPECT_EQ(count(program.log(), "e2e: run event"), 0u);
}

// Hidden to the tray, the web view tells the page so, and the page's pollers rest: it asks the
// program nothing until the window is shown again, and then at once.
TEST(AppE2E, HiddenToTrayThePageAsksNothingUntilShownAgain) {
    App program("hidden");
    TrayHost tray(program.root().string());
    ASSERT_EQ(tray.error(), "");
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(program.page().wait_true(kSignInShown, 30s)) << program.log();
    // What the page sends the program, seen on the web channel's transport: the status commands
    // that the pollers ask every 2 seconds while shown.
    ASSERT_EQ(program.eval(R"JS((() => {
      const t = qt.webChannelTransport, send = t.send.bind(t);
      window.__polls = 0;
      window.__states = [];
      document.addEventListener('visibilitychange', () => window.__states.push(document.visibilityState));
      t.send = (message) => { if (String(message).includes('"get_app_config"')) window.__polls++; return send(message); };
      return document.visibilityState;
    })())JS"),
              "visible");
    ASSERT_TRUE(program.page().wait_true("window.__polls >= 2", 60s)) << "the pollers never asked";

    program.invoke("e2e_close_main");
    ASSERT_TRUE(program.page().wait_true("document.visibilityState === 'hidden'", 60s)) << program.log();
    const json hidden_at = program.eval("window.__polls");
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(program.eval("window.__polls"), hidden_at) << "asked while hidden";

    ASSERT_EQ(program.invoke("e2e_tray_click", {{"id", "show"}}), (json{{"ok", true}, {"value", true}}));
    EXPECT_TRUE(program.page().wait_true("window.__polls > " + hidden_at.dump(), 60s));
    EXPECT_EQ(program.eval("window.__states"), (json{"hidden", "visible"}));
}

TEST(AppE2E, ThePagesWindowCommandsMinimiseRestoreAndHideTheMainWindow) {
    App program("window");
    TrayHost tray(program.root().string());
    ASSERT_EQ(tray.error(), "");
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(program.wait_visible(true));

    struct Step {
        std::string command;
        json args;
        json answer;
        bool visible;
        bool minimized;
    };
    const json done = {{"ok", true}, {"value", nullptr}};
    const std::vector<Step> steps = {
        {"handle_window_event", {{"event", "miniWindow"}}, done, true, true},
        {"set_minimized", {{"enabled", false}}, done, true, false},
        {"set_minimized", {{"enabled", true}}, done, true, true},
        {"set_minimized", {{"enabled", false}}, done, true, false},
        // Not one of the page's two events: refused, the window stays as it is.
        {"handle_window_event",
         {{"event", "maximize"}},
         {{"ok", false}, {"error", "unknown window event: maximize"}},
         true,
         false},
        {"handle_window_event", {{"event", "closeWindow"}}, done, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command + " " + step.args.dump());
        EXPECT_EQ(program.invoke(step.command, step.args), step.answer);
        const json want = {{"visible", step.visible}, {"minimized", step.minimized}};
        auto state = [](const json& v) { return json{{"visible", v["visible"]}, {"minimized", v["minimized"]}}; };
        EXPECT_EQ(state(program.value_when("e2e_window", [&](json v) { return state(v) == want; })), want);
    }
    // Closing from the page hides to the tray as the close button does: the program runs on.
    EXPECT_TRUE(program.first().running());
    EXPECT_EQ(count(program.log(), "main window hidden; application remains in tray"), 1u) << program.log();
}

// A desktop without a tray (stock GNOME): closing, by the window's button or from the page,
// hides the window as with a tray (a minimised window cannot be brought back on Wayland), the
// first close says so once, and a second launch shows the window again.
TEST(AppE2E, WithoutATrayClosingHidesTheWindowAndSaysSoOnce) {
    ASSERT_FALSE(tray_host_ready());
    App program("no-tray");
    ASSERT_NO_FATAL_FAILURE(program.start());
    EXPECT_NE(program.log().find("no system tray on this desktop"), std::string::npos) << program.log();
    const json hidden = {{"visible", false}, {"minimized", false}};
    auto state = [](const json& v) { return json{{"visible", v["visible"]}, {"minimized", v["minimized"]}}; };

    program.invoke("e2e_close_main");
    EXPECT_EQ(state(program.value_when("e2e_window", [&](json v) { return state(v) == hidden; })), hidden);
    auto second = program.spawn({}, free_loopback_port());
    ASSERT_EQ(second->wait(30s), 0) << program.log();
    EXPECT_EQ(state(program.value_when("e2e_window", [&](json v) { return v["visible"] == true; })),
              (json{{"visible", true}, {"minimized", false}}));

    EXPECT_EQ(program.invoke("handle_window_event", {{"event", "closeWindow"}}),
              (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(state(program.value_when("e2e_window", [&](json v) { return state(v) == hidden; })), hidden);
    EXPECT_TRUE(program.first().running());
    EXPECT_EQ(count(program.log(), "main window hidden"), 2u) << program.log();
    EXPECT_EQ(count(program.log(), "no system tray; the user is told that a new launch opens the window"), 1u)
        << program.log();
    EXPECT_EQ(count(program.log(), "minimised"), 0u) << program.log();
}

TEST(AppE2E, RelaunchFromThePageRunsTheExitCleanUpAndComesBackWithTheSameArguments) {
    App program("relaunch");
    program.launch({"--autostart"});
    // Hidden, it has no page: a second launch shows it, and its arguments stay the first's.
    ASSERT_TRUE(test::eventually([&] { return count(program.log(), "launched via autostart, window hidden") == 1; }))
        << program.log();
    ASSERT_EQ(program.spawn({}, free_loopback_port())->wait(60s), 0) << program.log();
    ASSERT_NO_FATAL_FAILURE(program.connect());
    write_file(program.proxy_store(), R"({"flags": 3, "server": "127.0.0.1:4780", "bypass": "<local>"})");

    auto code = program.end_with("relaunch");
    ASSERT_TRUE(code.has_value()) << program.log();
    EXPECT_EQ(*code, 0);
    // The new instance got "--autostart" again, so its window stays hidden too, until a launch
    // shows it.
    ASSERT_TRUE(test::eventually([&] { return count(program.log(), "launched via autostart, window hidden") == 2; }))
        << program.log();
    ASSERT_EQ(program.spawn({}, free_loopback_port())->wait(60s), 0) << program.log();
    ASSERT_NO_FATAL_FAILURE(program.connect());
    EXPECT_EQ(program.invoke("e2e_states")["value"]["AppState"], true);

    const std::string log = program.log();
    EXPECT_EQ(count(log, "launched via autostart, window hidden"), 2u) << log;
    EXPECT_EQ(count(log, "e2e: run event exit-requested 0\n"), 1u) << log;
    // The old instance cleared its own system proxy on the way out.
    json store = json::parse(read_file(program.proxy_store().string()), nullptr, false);
    ASSERT_TRUE(store.is_object()) << read_file(program.proxy_store().string());
    EXPECT_EQ(store["flags"].get<int>() & 2, 0) << store.dump();
}

// A hidden start opens no window, so the window's process does not start until it is shown.
TEST(AppE2E, AutostartKeepsTheWindowHiddenAndSaysSoOnce) {
    App program("autostart");
    program.launch({"--autostart"});
    ASSERT_TRUE(test::eventually([&] { return count(program.log(), "launched via autostart, window hidden") == 1; }))
        << program.log();
    EXPECT_TRUE(program.first().running());
    EXPECT_EQ(count(program.log(), "view process "), 0u) << program.log();

    auto second = program.spawn({}, free_loopback_port());
    ASSERT_EQ(second->wait(60s), 0) << program.log();
    ASSERT_NO_FATAL_FAILURE(program.connect());
    EXPECT_TRUE(program.wait_visible(true));
    EXPECT_EQ(count(program.log(), "launched via autostart, window hidden"), 1u) << program.log();
    EXPECT_EQ(program.invoke("e2e_states")["value"]["AppState"], true);
}

// "--help" and "--version" print their text and exit 0 before anything else: no display is
// needed (the one named here does not exist) and the running instance is not handed the launch.
// Any other argument, "--autostart" spelled otherwise included, is refused in one line with 2.
TEST(AppE2E, HelpAndVersionAnswerWithoutADisplayAndLeaveTheRunningInstanceAlone) {
    App program("command-line");
    ASSERT_NO_FATAL_FAILURE(program.start());
    program.invoke("e2e_close_main");
    ASSERT_TRUE(program.wait_visible(false));

    const std::string version = "velquarrine " + std::string(app_info::APP_VERSION) + "\n";
    const std::string usage = "Usage: velquarrine [--autostart]\n";
    const auto refused = [](const std::string& what) {
        return "velquarrine: " + what + "; see 'velquarrine --help'\n";
    };
    const struct {
        std::vector<std::string> args;
        int code;
        std::string output;  // the whole output, or its first line for the usage
    } cases[] = {
        {{"--help"}, 0, usage},
        {{"-h"}, 0, usage},
        {{"--autostart", "--help", "--bogus"}, 0, usage},
        {{"--version"}, 0, version},
        {{"--version", "--help"}, 0, version},
        {{"--bogus"}, 2, refused("unrecognized option '--bogus'")},
        {{"--bogus", "--help"}, 2, refused("unrecognized option '--bogus'")},
        {{"--Autostart"}, 2, refused("unrecognized option '--Autostart'")},
        {{"--autostart=1"}, 2, refused("unrecognized option '--autostart=1'")},
        {{"-x"}, 2, refused("unrecognized option '-x'")},
        {{"file.txt"}, 2, refused("unexpected argument 'file.txt'")},
        {{"--", "--help"}, 2, refused("unexpected argument '--help'")},
    };
    std::map<std::string, std::string> env = program.env(free_loopback_port());
    env["DISPLAY"] = ":97";
    env["WAYLAND_DISPLAY"] = "";
    env["QT_QPA_PLATFORM"] = "xcb";
    int n = 0;
    for (const auto& c : cases) {
        std::string label;
        for (const auto& arg : c.args) label += arg + " ";
        SCOPED_TRACE(label);
        const fs::path output = program.root() / ("launch-" + std::to_string(n++) + ".txt");
        Child launch(VELQUARRINE_BIN, c.args, env, program.root().string(), output.string());
        const auto code = launch.wait(30s);
        const std::string printed = read_file(output.string());
        ASSERT_TRUE(code.has_value()) << printed;
        EXPECT_EQ(*code, c.code) << printed;
        if (c.output == usage) {
            EXPECT_EQ(printed.substr(0, usage.size()), usage) << printed;
            EXPECT_NE(printed.find("  -h, --help"), std::string::npos) << printed;
            EXPECT_NE(printed.find("      --version"), std::string::npos) << printed;
        } else {
            EXPECT_EQ(printed, c.output);
        }
    }
    // The running instance heard of none of them: its window is still hidden.
    EXPECT_EQ(program.invoke("e2e_window")["value"]["visible"], false);
    EXPECT_EQ(count(program.log(), "main window restored"), 0u) << program.log();
    EXPECT_TRUE(program.first().running());
}

// The manual page belongs to this build: its version and date are version.json's, it describes
// every option that "--help" lists and every variable of the README's environment table.
TEST(AppE2E, TheManualPageListsTheOptionsAndEnvironmentOfThisRelease) {
    const std::string source = VELQ_SOURCE_DIR;
    const std::string page = read_file(source + "/packaging/linux/velquarrine.1");
    const json release = json::parse(read_file(source + "/version.json"));
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.substr(0, page.find('\n')), ".TH VELQUARRINE 1 \"" + release["date"].get<std::string>() +
                                                   "\" \"Velquarrine " + release["version"].get<std::string>() +
                                                   "\" \"User Commands\"");
    const auto section = [&page](const std::string& name) {
        const auto from = page.find("\n.SH " + name + "\n");
        if (from == std::string::npos) return std::string();
        return page.substr(from, page.find("\n.SH ", from + 1) - from);
    };
    const std::string options = section("OPTIONS");
    const std::string environment = section("ENVIRONMENT");
    ASSERT_FALSE(options.empty());
    ASSERT_FALSE(environment.empty());

    const fs::path scratch = fs::temp_directory_path() / per_process("velq-manual");
    fs::create_directories(scratch);
    Child help(VELQUARRINE_BIN, {"--help"}, {}, scratch.string(), (scratch / "help.txt").string());
    ASSERT_EQ(help.wait(30s), 0);
    const std::string usage = read_file((scratch / "help.txt").string());
    fs::remove_all(scratch);
    std::istringstream lines(usage);
    int listed = 0;
    for (std::string line; std::getline(lines, line);) {
        // An option line: "  -h, --help  ..." or "      --version  ...".
        if (!line.starts_with("  -") && !line.starts_with("      --")) continue;
        std::istringstream words(line);
        for (std::string word; words >> word && word.starts_with("-");) {
            if (word.ends_with(",")) word.pop_back();
            std::string escaped;
            for (char c : word) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(options.find(escaped), std::string::npos) << word << " is not in the manual's options";
            ++listed;
        }
    }
    EXPECT_EQ(listed, 4) << usage;  // --autostart, -h, --help, --version

    const std::string readme = read_file(source + "/README.md");
    const auto table = readme.find("\n## Environment\n");
    ASSERT_NE(table, std::string::npos);
    const std::string variables = readme.substr(table, readme.find("\n## ", table + 1) - table);
    int named = 0;
    for (auto at = variables.find("`VELQUARRINE_"); at != std::string::npos;
         at = variables.find("`VELQUARRINE_", at + 1)) {
        const std::string name = variables.substr(at + 1, variables.find('`', at + 1) - at - 1);
        EXPECT_NE(environment.find(name), std::string::npos) << name << " is not in the manual's environment";
        ++named;
    }
    EXPECT_GE(named, 10);
}

// Everything the program keeps goes into its data folder: after a run that showed the page and
// quit, the data home holds that folder alone.
TEST(AppE2E, ARunKeepsEverythingInItsDataFolder) {
    App program("data-home");
    const fs::path data_home = program.root() / "share";
    const fs::path cache_home = program.root() / "cache";
    fs::create_directories(data_home);
    fs::create_directories(cache_home);
    program.set_variable("VELQUARRINE_DATA_DIR", "");
    program.set_variable("XDG_DATA_HOME", data_home.string());
    program.set_variable("XDG_CACHE_HOME", cache_home.string());
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_TRUE(program.page().wait_true(kSignInShown, 30s)) << program.log();
    auto code = program.end_with("e2e_tray_click", {{"id", "quit"}});
    ASSERT_TRUE(code.has_value()) << program.log();
    EXPECT_EQ(*code, 0);

    const auto listing = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            names.push_back(entry.path().lexically_relative(folder).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::string identifier = "com.velquarrine.desktop";
    const auto in_data_home = listing(data_home);
    std::vector<std::string> outside;
    for (const auto& name : in_data_home) {
        if (name != identifier && !name.starts_with(identifier + "/")) outside.push_back(name);
    }
    EXPECT_EQ(outside, std::vector<std::string>{});
    // The page's storage is in the data folder, and nothing of the engine's own default there.
    EXPECT_TRUE(fs::is_directory(data_home / identifier / "webview")) << testing::PrintToString(in_data_home);
    EXPECT_FALSE(fs::exists(data_home / identifier / "QtWebEngine"));
    // The cache home is for caches, the GL drivers' shader caches among them; the program's own
    // and its web engine's cache is in the data folder too.
    std::vector<std::string> ours_in_cache;
    for (const auto& name : listing(cache_home)) {
        if (name.find("elquarrine") != std::string::npos || name.find("QtWebEngine") != std::string::npos) {
            ours_in_cache.push_back(name);
        }
    }
    EXPECT_EQ(ours_in_cache, std::vector<std::string>{});
}

TEST(AppE2E, QuitFromTheTrayClearsOurProxyAndExitsWithZero) {
    App program("quit-ours");
    ASSERT_NO_FATAL_FAILURE(program.start());
    // As a connect leaves it: on, pointing at the program's HTTP port.
    write_file(
        program.proxy_store(),
        R"({"flags": 3, "server": "127.0.0.1:4780", "bypass": "127.*;localhost;<local>", "autoConfigUrl": null, "autoDiscoveryFlags": 0})");
    auto code = program.end_with("e2e_tray_click", {{"id", "quit"}});
    ASSERT_TRUE(code.has_value()) << program.log();
    EXPECT_EQ(*code, 0);
    const std::string log = program.log();
    EXPECT_EQ(count(log, "e2e: run event exit-requested 0\n"), 1u) << log;
    EXPECT_EQ(count(log, "e2e: run event exit 0\n"), 1u) << log;
    EXPECT_LT(log.find("exit-requested 0"), log.find("e2e: run event exit 0"));
    json store = json::parse(read_file(program.proxy_store().string()), nullptr, false);
    ASSERT_TRUE(store.is_object()) << read_file(program.proxy_store().string());
    EXPECT_EQ(store["flags"].get<int>() & 2, 0) << store.dump();
}

TEST(AppE2E, QuitLeavesAForeignProxyUntouched) {
    App program("quit-foreign");
    ASSERT_NO_FATAL_FAILURE(program.start());
    const std::string foreign = R"({"flags": 3, "server": "10.1.2.3:8080", "bypass": "<local>"})";
    write_file(program.proxy_store(), foreign);
    auto code = program.end_with("e2e_tray_click", {{"id", "quit"}});
    ASSERT_TRUE(code.has_value()) << program.log();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(read_file(program.proxy_store().string()), foreign);
    EXPECT_EQ(count(program.log(), "e2e: run event"), 2u) << program.log();
}

// ---------------------------------------------------------------- measurement

struct Stats {
    double median = 0;
    double p99 = 0;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {-1, -1};
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.99)};
}

double epoch_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Where a cold start's time went, from the spawn: until the web engine began the page's navigation
// (the process and the engine starting), and until the page's document was parsed (its own HTML
// and inline scripts); what follows until the paint is the page's own script and drawing.
struct StartSplit {
    double navigation_ms = -1;
    double interactive_ms = -1;
};

// A round whose timing could not be read counts in neither median.
struct StartSplits {
    std::vector<double> navigation_ms, interactive_ms;
    void add(const StartSplit& s) {
        if (s.navigation_ms < 0) return;
        navigation_ms.push_back(s.navigation_ms);
        interactive_ms.push_back(s.interactive_ms);
    }
};

StartSplit start_split(DevTools& page, std::chrono::system_clock::time_point spawned) {
    const json got = page.eval(
                             "(() => { const n = performance.getEntriesByType('navigation')[0]; "
                             "return n ? [performance.timeOrigin, n.domInteractive] : null; })()")
                         .value_or(json());
    if (!got.is_array() || got.size() != 2 || !got[0].is_number() || !got[1].is_number()) return {};
    const double origin = got[0].get<double>() - epoch_ms(spawned);
    return {origin, origin + got[1].get<double>()};
}

// Put into the page as soon as the driver reaches it: the time (the page's clock, epoch ms) at
// which the first frame with the sign-in card was presented, as the web engine reports paints
// (the first contentful or a larger contentful paint no earlier than the card's insertion), the
// same clock the bare page's first contentful paint is read by. `late` when the card was
// already there.
constexpr const char* kSignInPaintProbe = R"JS((() => {
  if (window.__signInPaint) return true;
  const t = window.__signInPaint = { at: null, late: false, inserted: null };
  const card = () => document.querySelector('[data-testid=login-card]');
  if (card()) { t.late = true; return true; }
  const paints = [];
  const settle = () => {
    if (t.inserted === null || t.at !== null) return;
    const after = paints.filter((p) => p >= t.inserted);
    if (after.length > 0) t.at = performance.timeOrigin + Math.min(...after);
  };
  const seen = (list) => {
    for (const e of list.getEntries()) {
      if (e.entryType === 'paint' && e.name !== 'first-contentful-paint') continue;
      paints.push(e.entryType === 'largest-contentful-paint' ? (e.renderTime || e.startTime) : e.startTime);
    }
    settle();
  };
  new PerformanceObserver(seen).observe({ type: 'paint', buffered: true });
  new PerformanceObserver(seen).observe({ type: 'largest-contentful-paint', buffered: true });
  const watch = new MutationObserver(() => {
    if (!card()) return;
    watch.disconnect();
    t.inserted = performance.now();
    settle();
  });
  watch.observe(document, { subtree: true, childList: true });
  return true;
})())JS";

// Put into the page before the sign-in, times by the page's clock (epoch ms): the form sent,
// the connect button first pressable (and pressed then, as by a user who waits for it), and the
// button showing connected.
constexpr const char* kConnectProbe = R"JS((() => {
  const now = () => performance.timeOrigin + performance.now();
  const b = window.__bench = { pressed: null, ready: null, connected: null };
  document.addEventListener('submit', () => { if (b.pressed === null) b.pressed = now(); }, true);
  const check = () => {
    const button = document.querySelector('[data-testid=connect-button]');
    if (!button || b.pressed === null) return;
    if (b.ready === null && !button.disabled && button.dataset.state === 'disconnected') {
      b.ready = now();
      button.click();
    } else if (b.ready !== null && b.connected === null && button.dataset.state === 'connected') {
      b.connected = now();
    }
  };
  new MutationObserver(check).observe(document.body,
    { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state', 'disabled'] });
  return true;
})())JS";

struct SignIn {
    double to_ready_ms = -1;      // sign-in pressed until the connect button can be pressed
    double to_connected_ms = -1;  // connect pressed until connected and the proxy store set
    double total() const { return to_ready_ms + to_connected_ms; }
};

// Clicks like a user: the engine's own mouse events at the middle of `selector`.
std::expected<void, std::string> click(DevTools& page, const std::string& selector) {
    auto at = page.eval("(() => { const r = document.querySelector(" + json(selector).dump() +
                        ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    if (!at || !at->is_array()) return std::unexpected("no " + selector);
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        auto sent =
            page.call("Input.dispatchMouseEvent",
                      {{"type", type}, {"x", (*at)[0]}, {"y", (*at)[1]}, {"button", "left"}, {"clickCount", 1}});
        if (!sent) return std::unexpected(sent.error());
    }
    return {};
}

std::expected<void, std::string> type_into(DevTools& page, const std::string& selector, const std::string& text) {
    if (page.eval("document.querySelector(" + json(selector).dump() + ").focus(); true").value_or(json()) != true)
        return std::unexpected("cannot focus " + selector);
    auto typed = page.call("Input.insertText", {{"text", text}});
    if (!typed) return std::unexpected(typed.error());
    return {};
}

// From pressing sign-in on the sign-in page (the introduction already seen) to the connect
// view showing connected with the proxy store pointing at the core.
std::expected<SignIn, std::string> sign_in_to_connected(App& program, DevTools& page,
                                                        const test::StandinService& service) {
    page.eval("localStorage.setItem('velquarrine:onboarded', 'true'); window.__stale = true; location.reload(); true");
    if (!page.wait_true(kSignInShown, 30s)) return std::unexpected("the sign-in page did not come back");
    if (page.eval(kConnectProbe).value_or(json()) != true) return std::unexpected("probe not installed");
    if (auto typed = type_into(page, "#email", service.email()); !typed) return std::unexpected(typed.error());
    if (auto typed = type_into(page, "#password", service.password()); !typed) return std::unexpected(typed.error());
    if (auto pressed = click(page, "[data-testid=login-card] button[type=submit]"); !pressed)
        return std::unexpected(pressed.error());
    if (!page.wait_true("window.__bench.connected !== null", 60s)) {
        return std::unexpected("not connected: " +
                               page.eval("JSON.stringify({bench: window.__bench, error: "
                                         "document.querySelector('[data-testid=login-error]')?.textContent})")
                                   .value_or(json("eval failed"))
                                   .dump());
    }
    // The connect command answers after the store is written, so the button's change is the later.
    if (!program.store_points_at_core()) return std::unexpected("connected, but the proxy store is not the core's");
    const json b = page.eval("window.__bench").value_or(json());
    if (!b.is_object() || !b["pressed"].is_number()) return std::unexpected("no times: " + b.dump());
    return SignIn{b["ready"].get<double>() - b["pressed"].get<double>(),
                  b["connected"].get<double>() - b["ready"].get<double>()};
}

// The stand-in core alone with the configuration the program wrote: spawn until its controller
// answers. The part of the sign-in the program cannot do faster than the core.
double core_alone_ms(const fs::path& config, const fs::path& scratch) {
    YAML::Node yaml;
    try {
        yaml = YAML::LoadFile(config.string());
    } catch (const std::exception&) {
        return -1;
    }
    const std::string controller = yaml["external-controller"].as<std::string>("127.0.0.1:4788");
    const std::string secret = yaml["secret"].as<std::string>("");
    auto client = http::Client::build({.timeout = 1s});
    if (!client) return -1;
    http::Request probe;
    probe.url = "http://" + controller + "/version";
    probe.headers = {{"Authorization", "Bearer " + secret}};
    // The program's core is gone and its ports are free again.
    for (int i = 0; i < 200 && client->request(probe); ++i) std::this_thread::sleep_for(50ms);

    const auto t0 = std::chrono::steady_clock::now();
    Child core(std::string(VELQ_BUILD_DIR) + "/binaries/mihomo",
               {"-d", config.parent_path().string(), "-f", config.string()}, {}, scratch.string(),
               (scratch / "core-alone.log").string());
    for (int i = 0; i < 6000; ++i) {
        auto answer = client->request(probe);
        if (answer && answer->status == 200)
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!core.running()) return -1;
        std::this_thread::sleep_for(2ms);
    }
    return -1;
}

// Ends the program with its core, which may live in a process group of its own.
void end_program(Child& program) {
    std::vector<pid_t> cores;
    for (const auto& [pid, name] : descendants(program.pid()))
        if (name == "mihomo") cores.push_back(pid);
    program.kill_group();
    for (pid_t pid : cores) ::kill(pid, SIGKILL);
}

long mib(long kib) { return (kib + 512) / 1024; }

Memory plus(Memory a, Memory b) { return {a.rss_kib + b.rss_kib, a.pss_kib + b.pss_kib}; }

// The program (or bare page) and its web-engine processes, summed; its own process and each
// web-engine process by kind (zygote, renderer, GPU...), to see where a difference lies; and its core.
struct Held {
    Memory memory;
    // Pages written by these processes and no other (Private_Dirty, KiB): their own heaps and
    // data. Unlike PSS, or clean private pages, not moved by other programs that come and go on
    // the machine and share the same libraries.
    long written_kib = 0;
    int web_processes = 0;
    Memory core;
    Memory main;
    long main_written_kib = 0;
    std::map<std::string, Memory> web_by_kind;
    std::map<std::string, long> web_written_by_kind;
};

// A web-engine process's kind: its "--type=" argument, where a renderer forked from a zygote
// keeps the zygote's, so a zygote's child counts as a renderer.
std::string web_kind(pid_t pid, pid_t root) {
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const auto at = cmdline.find("--type=");
    if (at == std::string::npos) return "other";
    const auto from = at + 7;
    const std::string type = cmdline.substr(from, cmdline.find(' ', from) - from);
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    pid_t parent = 0;
    char state = 0;
    if (close != std::string::npos) std::istringstream(stat.substr(close + 1)) >> state >> parent;
    if (type == "zygote" && parent != root) return "renderer";
    return type;
}

long written_of(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    long kib = 0;
    while (std::getline(in, line))
        if (line.starts_with("Private_Dirty:")) kib += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    return kib;
}

Held held_now(pid_t pid) {
    Held held;
    held.main = memory_of(pid);
    held.memory = held.main;
    held.written_kib = held.main_written_kib = written_of(pid);
    for (const auto& [child, name] : descendants(pid)) {
        const Memory m = memory_of(child);
        if (name == "mihomo") {
            held.core = plus(held.core, m);
        } else if (name.starts_with(kWebEngineProcess)) {
            held.memory = plus(held.memory, m);
            const long written = written_of(child);
            held.written_kib += written;
            ++held.web_processes;
            const std::string kind_name = web_kind(child, pid);
            Memory& kind = held.web_by_kind[kind_name];
            kind = plus(kind, m);
            held.web_written_by_kind[kind_name] += written;
        }
    }
    return held;
}

// "main 120 (60), renderer 60 (40), zygote 10 (2)": PSS MiB of each part, and in brackets what
// it wrote itself (private dirty), the figure other programs sharing its libraries do not move.
std::string split_of(const Held& held) {
    auto part = [](const std::string& name, long pss_kib, long written_kib) {
        return name + " " + std::to_string((pss_kib + 512) / 1024) + " (" + std::to_string((written_kib + 512) / 1024) +
               ")";
    };
    std::string out = part("main", held.main.pss_kib, held.main_written_kib);
    for (const auto& [kind, m] : held.web_by_kind) {
        const auto written = held.web_written_by_kind.find(kind);
        out += ", " + part(kind, m.pss_kib, written == held.web_written_by_kind.end() ? 0 : written->second);
    }
    return out;
}

// CPU time (user and system, clock ticks) of one process; -1 once it has gone.
long long cpu_ticks(pid_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;  // state .. cmajflt
    long long utime = 0, stime = 0;
    if (!(rest >> utime >> stime)) return -1;
    return utime + stime;
}

// Context switches (voluntary and not) of each live thread of one process: how often its
// threads woke, a figure that other work on the machine does not inflate.
std::map<std::string, long long> switches(pid_t pid) {
    std::map<std::string, long long> by_thread;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream status(read_file((task.path() / "status").string()));
        long long sum = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                sum += std::atoll(line.substr(line.find(':') + 1).c_str());
            }
        }
        by_thread[task.path().filename().string()] = sum;
    }
    return by_thread;
}

// The switches between two readings: threads seen in both by their growth, threads started
// meanwhile whole; threads that ended meanwhile are lost.
long long switches_between(const std::map<std::string, long long>& before,
                           const std::map<std::string, long long>& after) {
    long long sum = 0;
    for (const auto& [tid, count] : after) {
        auto was = before.find(tid);
        sum += was == before.end() ? count : std::max(0LL, count - was->second);
    }
    return sum;
}

// Percent of one core, and wakeups a second, split by process kind.
struct Cpu {
    double main = 0;  // the program's (or bare page's) own process
    double web = 0;   // its web-engine processes
    double core = 0;  // the core
    double total() const { return main + web + core; }
    double main_wakeups = 0, web_wakeups = 0, core_wakeups = 0;
    double seconds = 0;  // how long it was read
};

// What `pid` and its descendants spend while `work` runs (the work itself being nothing but
// waiting, or things done to the program).
template <class Work>
Cpu cpu_during(pid_t pid, Work work) {
    struct Seen {
        std::string name;
        long long ticks;
        std::map<std::string, long long> switches;
    };
    auto sample = [pid] {
        std::map<pid_t, Seen> m;
        m[pid] = {"", cpu_ticks(pid), switches(pid)};
        for (const auto& [child, name] : descendants(pid)) m[child] = {name, cpu_ticks(child), switches(child)};
        return m;
    };
    const auto before = sample();
    const auto t0 = std::chrono::steady_clock::now();
    work();
    const auto after = sample();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double per_tick = 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    Cpu cpu;
    for (const auto& [p, seen] : after) {
        if (seen.ticks < 0) continue;
        const auto was = before.find(p);
        const long long spent = seen.ticks - (was != before.end() && was->second.ticks >= 0 ? was->second.ticks : 0);
        const bool web = p != pid && seen.name.starts_with(kWebEngineProcess);
        const bool core = p != pid && seen.name == "mihomo";
        double& bucket = web ? cpu.web : core ? cpu.core : cpu.main;
        bucket += static_cast<double>(spent) * per_tick;
        const long long woke = switches_between(was != before.end() ? was->second.switches
                                                                    : std::map<std::string, long long>{},
                                                seen.switches);
        double& wakeups = web ? cpu.web_wakeups : core ? cpu.core_wakeups : cpu.main_wakeups;
        wakeups += static_cast<double>(woke) / seconds;
    }
    cpu.seconds = seconds;
    return cpu;
}

// What `pid` and its descendants spend over `span` while nothing is done to them.
Cpu cpu_over(pid_t pid, std::chrono::seconds span) {
    return cpu_during(pid, [span] { std::this_thread::sleep_for(span); });
}

void print_cpu(const std::string& what, const Cpu& cpu) {
    std::printf(
        "CPU, %s: %.1f %% of one core (main %.1f %%, web engine %.1f %%, core %.1f %%); wakeups/s main %.0f, web "
        "engine %.0f, core %.0f\n",
        what.c_str(), cpu.total(), cpu.main, cpu.web, cpu.core, cpu.main_wakeups, cpu.web_wakeups, cpu.core_wakeups);
    std::fflush(stdout);
}

// Opens a view from the sidebar as a user does, and waits until it shows.
std::expected<void, std::string> open_view(DevTools& page, const std::string& view) {
    const std::string shown = "!!document.querySelector('[data-testid=view-" + view + "]')";
    page.eval(
        "(() => { const ids = ['connect', 'announcements', 'proxies', 'settings', 'logs', 'dashboard']; "
        "[...document.querySelectorAll('[data-testid=sidebar] nav button')][ids.indexOf('" +
        view + "')].click(); return true; })()");
    if (!page.wait_true(shown, 60s)) return std::unexpected("the view " + view + " did not open");
    return {};
}

// Idle CPU of the connected program with each view shown and with the window hidden, `span`
// each, after a few seconds to settle; the bare page shown, as long, is the floor.
std::expected<void, std::string> idle_cpu(Child& child, DevTools& page, std::chrono::seconds span) {
    BarePage bare(VELQ_BARE_PAGE_BIN);
    if (auto launched = bare.launch(); !launched) return std::unexpected(launched.error());
    if (!bare.page().wait_true("document.readyState === 'complete'", 30s))
        return std::unexpected("bare page not loaded");
    std::this_thread::sleep_for(3s);
    print_cpu("a bare Qt WebEngine page shown, the floor", cpu_over(bare.child().pid(), span));
    bare.stop();

    // The routing view shows only in advanced mode; the smart mode's sidebar opens connect for it.
    for (const char* view : {"connect", "dashboard", "announcements", "settings", "logs"}) {
        if (auto opened = open_view(page, view); !opened) return opened;
        std::this_thread::sleep_for(3s);
        print_cpu(std::string("connected, the ") + view + " view shown, nothing happening",
                  cpu_over(child.pid(), span));
    }
    // Hidden as by the close button, shown again from the tray.
    page.eval("window.velquarrine.invoke('e2e_close_main').then(() => true)");
    if (!page.wait_true("window.velquarrine.invoke('e2e_window').then(w => w.visible === false)", 60s))
        return std::unexpected("the window did not hide");
    std::this_thread::sleep_for(3s);
    print_cpu("connected, the window hidden to the tray", cpu_over(child.pid(), span));
    page.eval("window.velquarrine.invoke('e2e_tray_click', {id: 'show'}).then(() => true)");
    if (!page.wait_true("window.velquarrine.invoke('e2e_window').then(w => w.visible === true)", 60s))
        return std::unexpected("the window did not come back");
    return {};
}

// The connect view shown, connected, nothing happening: its poll of the selection every 5 s is
// what grows with the subscription's nodes. Read over at least three polls.
std::expected<Cpu, std::string> connect_view_idle(Child& child, DevTools& page, std::chrono::seconds span) {
    if (auto opened = open_view(page, "connect"); !opened) return std::unexpected(opened.error());
    std::this_thread::sleep_for(3s);
    const Cpu cpu = cpu_over(child.pid(), std::max(span, std::chrono::seconds(15)));
    // A core that stopped meanwhile leaves nothing to poll: the reading would be of another state.
    if (page.eval("window.velquarrine.invoke('is_running')").value_or(json()) != true)
        return std::unexpected("the core no longer runs after the idle reading");
    return cpu;
}

// What one get_proxy_selection costs, connected: `calls` one after the other, the CPU of each
// process kind spread over them, in microseconds a call.
struct CallCost {
    double median_ms = -1;
    double main_us = -1, web_us = -1, core_us = -1;
};

std::expected<CallCost, std::string> call_cost(Child& child, DevTools& page, const std::string& name, int calls) {
    round_trips(page, name, std::max(1, calls / 20));  // warm-up
    std::vector<double> times;
    const Cpu cpu = cpu_during(child.pid(), [&] { times = round_trips(page, name, calls); });
    if (times.empty()) return std::unexpected("no round trips of " + name);
    const double us_a_call = cpu.seconds * 1e4 / static_cast<double>(times.size());  // % -> us
    return CallCost{stats(times).median, cpu.main * us_a_call, cpu.web * us_a_call, cpu.core * us_a_call};
}

// The selection the page is shown: how many nodes it lists.
std::size_t selection_nodes(DevTools& page) {
    const json n =
        page.eval("window.velquarrine.invoke('get_proxy_selection').then(s => s.nodes.length)").value_or(json());
    return n.is_number() ? n.get<std::size_t>() : 0;
}

// The figures that grow with the subscription, for one size of it.
struct SizeFigures {
    std::size_t nodes = 0;
    std::vector<double> to_button_ms;
    std::optional<CallCost> selection;
    // get_proxies: the core's /proxies answer fetched, read and handed to the page whole, the
    // floor of any command built from it.
    std::optional<CallCost> core_answer;
    std::optional<Cpu> connect_idle;
};

// get_proxy_selection's cost and its floor, get_proxies', for one size.
std::expected<void, std::string> selection_costs(Child& child, DevTools& page, SizeFigures& size, int calls) {
    auto selection = call_cost(child, page, "get_proxy_selection", calls);
    if (!selection) return std::unexpected(selection.error());
    size.selection = *selection;
    auto core_answer = call_cost(child, page, "get_proxies", calls);
    if (!core_answer) return std::unexpected(core_answer.error());
    size.core_answer = *core_answer;
    return {};
}

struct MemoryAt {
    double minutes = 0;
    std::string view;
    Held program;
    Held bare;
};

// PSS KiB of one process by mapping: a file's name, "[heap]", "[stack]", or "anonymous".
std::map<std::string, long> pss_by_mapping(pid_t pid) {
    std::map<std::string, long> out;
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps"));
    std::string line;
    std::string current = "anonymous";
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        const auto dash = line.find('-');
        if (dash != std::string::npos && dash < space && std::isxdigit(static_cast<unsigned char>(line[0]))) {
            // "start-end perms offset dev inode   name": the name is the sixth field, if any.
            std::istringstream fields(line);
            std::string skip;
            for (int i = 0; i < 5; ++i) fields >> skip;
            std::string name;
            std::getline(fields >> std::ws, name);
            current = name.empty() ? "anonymous" : name;
        } else if (line.starts_with("Pss:")) {
            out[current] += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    return out;
}

// The program's own process and its renderer, by mapping, to see what grows while held.
struct Mappings {
    std::map<std::string, long> main;
    std::map<std::string, long> renderer;
};

Mappings mappings_of(pid_t pid) {
    Mappings m{pss_by_mapping(pid), {}};
    for (const auto& [child, name] : descendants(pid))
        if (name.starts_with(kWebEngineProcess) && web_kind(child, pid) == "renderer")
            for (const auto& [mapping, kib] : pss_by_mapping(child)) m.renderer[mapping] += kib;
    return m;
}

// "anonymous +3.1, libQt6WebEngineCore.so.6 +0.4": the mappings whose PSS moved by 256 KiB or more.
std::string moved(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
    std::map<std::string, long> delta;
    for (const auto& [name, kib] : after) delta[name] += kib;
    for (const auto& [name, kib] : before) delta[name] -= kib;
    std::string out;
    char buf[64];
    for (const auto& [name, kib] : delta) {
        if (std::labs(kib) < 256) continue;
        std::snprintf(buf, sizeof buf, " %+.1f", static_cast<double>(kib) / 1024);
        out += (out.empty() ? "" : ", ") + fs::path(name).filename().string() + buf;
    }
    return out.empty() ? "none" : out;
}

// "wqy-microhei.ttc 1.5, DejaVuSans.ttf 0.1": the font files among the mappings, PSS MiB.
std::string fonts_in(const std::map<std::string, long>& mappings) {
    std::string out;
    char buf[32];
    for (const auto& [name, kib] : mappings) {
        const std::string ext = fs::path(name).extension().string();
        if (ext != ".ttf" && ext != ".ttc" && ext != ".otf") continue;
        std::snprintf(buf, sizeof buf, " %.1f", static_cast<double>(kib) / 1024);
        out += (out.empty() ? "" : ", ") + fs::path(name).filename().string() + buf;
    }
    return out.empty() ? "none" : out;
}

// The page's own counts, from the engine: JS heap, DOM nodes, listeners, documents, layout
// objects. Read as they stand, with no forced collection: a collection here would shrink the heap
// and free nodes of views left earlier, and every later memory reading would follow it. The
// engine counts nodes, listeners and layout objects until its collector frees them, so a view
// left just before still shows in them until it collects by itself; `collect` forces that
// collection first, for a reading taken after the run's last memory reading.
std::string page_metrics(DevTools& page, bool collect = false) {
    if (collect) {
        if (!page.call("HeapProfiler.enable") || !page.call("HeapProfiler.collectGarbage")) return "no metrics";
        page.call("HeapProfiler.disable");
    }
    if (!page.call("Performance.enable")) return "no metrics";
    auto answer = page.call("Performance.getMetrics");
    // Off again, so neither page keeps the domain's counters running between readings.
    page.call("Performance.disable");
    if (!answer || !(*answer)["metrics"].is_array()) return "no metrics";
    std::map<std::string, double> m;
    for (const auto& metric : (*answer)["metrics"])
        m[metric["name"].get<std::string>()] = metric["value"].get<double>();
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "JS heap used %.1f of %.1f MiB, %.0f DOM nodes, %.0f listeners, %.0f documents, %.0f layout objects",
                  m["JSHeapUsedSize"] / 1048576, m["JSHeapTotalSize"] / 1048576, m["Nodes"], m["JSEventListeners"],
                  m["Documents"], m["LayoutObjects"]);
    return buf;
}

// Holds the program connected on `view`, with a fresh bare page beside it, and reads both after
// 1 minute and after `minutes`; with no minutes (the smoke run), once at once. With `last` (no
// memory reading follows), both pages are then read once more after a forced collection.
std::expected<std::vector<MemoryAt>, std::string> memory_on(Child& program, DevTools& page, const std::string& view,
                                                            double minutes, bool last) {
    if (auto opened = open_view(page, view); !opened) return std::unexpected(opened.error());
    BarePage bare(VELQ_BARE_PAGE_BIN);
    if (auto launched = bare.launch(); !launched) return std::unexpected(launched.error());
    if (!bare.page().wait_true("document.readyState === 'complete'", 30s))
        return std::unexpected("bare page not loaded");
    std::printf("holding the program connected on the %s view, and a bare page, for %g min\n", view.c_str(), minutes);
    std::fflush(stdout);
    std::vector<MemoryAt> out;
    std::optional<Mappings> first;
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<double> times = minutes > 0 ? std::vector<double>{1.0, minutes} : std::vector<double>{0.0};
    for (double at : times) {
        if (!out.empty() && at <= out.back().minutes) continue;
        std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(at * 60)));
        if (!program.running()) return std::unexpected("the program ended while held");
        if (page.eval("!!document.querySelector('[data-testid=view-" + view + "]')").value_or(json()) != true)
            return std::unexpected("the " + view + " view is no longer shown");
        out.push_back({at, view, held_now(program.pid()), held_now(bare.child().pid())});
        const MemoryAt& m = out.back();
        std::printf(
            "  after %g min: PSS (RSS) MiB program and %d web-engine processes %ld (%ld); bare page and %d: %ld "
            "(%ld)\n",
            at, m.program.web_processes, (m.program.memory.pss_kib + 512) / 1024,
            (m.program.memory.rss_kib + 512) / 1024, m.bare.web_processes, (m.bare.memory.pss_kib + 512) / 1024,
            (m.bare.memory.rss_kib + 512) / 1024);
        std::printf("    PSS (written) MiB by process: program %s; bare page %s\n", split_of(m.program).c_str(),
                    split_of(m.bare).c_str());
        std::printf("    written (private dirty) MiB, all processes: program %ld; bare page %ld\n",
                    (m.program.written_kib + 512) / 1024, (m.bare.written_kib + 512) / 1024);
        Mappings now = mappings_of(program.pid());
        std::printf("    the page: program %s; bare page %s\n", page_metrics(page).c_str(),
                    page_metrics(bare.page()).c_str());
        std::printf("    font files the renderer maps, PSS MiB: program %s; bare page %s\n",
                    fonts_in(now.renderer).c_str(), fonts_in(mappings_of(bare.child().pid()).renderer).c_str());
        if (first) {
            std::printf("    PSS MiB moved since the first reading: main %s; renderer %s\n",
                        moved(first->main, now.main).c_str(), moved(first->renderer, now.renderer).c_str());
        } else {
            first = std::move(now);
        }
        std::fflush(stdout);
    }
    if (last) {
        std::printf("  after a forced collection, past the last memory reading: program %s; bare page %s\n",
                    page_metrics(page, true).c_str(), page_metrics(bare.page(), true).c_str());
        std::fflush(stdout);
    }
    return out;
}

// Calls of get_proxy_selection read for its cost: each may take tens of ms with a big subscription.
constexpr int kSelectionCalls = 100;

void print_call_cost(int round, const SizeFigures& size) {
    for (const auto& [name, cost] : {std::pair{"get_proxy_selection", *size.selection},
                                     std::pair{"get_proxies (the core's answer whole)", *size.core_answer}}) {
        std::printf(
            "round %d: round trip %s with %zu nodes, connected: median %.3f ms; CPU a call: main %.0f us, web engine "
            "%.0f us, core %.0f us\n",
            round, name, size.nodes, cost.median_ms, cost.main_us, cost.web_us, cost.core_us);
    }
}

// Waits until no core answers on the program's controller port, so the next program's core can
// take it.
void wait_for_no_core() {
    auto client = http::Client::build({.timeout = 1s});
    if (!client) return;
    http::Request probe;
    probe.url = "http://127.0.0.1:4788/version";
    for (int i = 0; i < 200 && client->request(probe); ++i) std::this_thread::sleep_for(50ms);
}

// Signs in to `service`'s subscription in a fresh program: sign-in pressed to the connect
// button; in the `last` round also one get_proxy_selection's cost and the connect view's idle CPU.
std::expected<void, std::string> size_round(const test::StandinService& service, const std::string& name, int round,
                                            bool last, std::chrono::seconds span, SizeFigures& size) {
    wait_for_no_core();
    AccountApp program(name + std::to_string(round), service);
    auto launch = timed_launch(program);
    if (!launch) return std::unexpected(launch.error());
    DevTools& page = *launch->page;
    if (!page.wait_true(kSignInShown, 30s)) return std::unexpected("no sign-in page\n" + program.log());
    page.wait_true("window.velquarrine.invoke('e2e_tray').then(t => t !== null)", 30s);
    auto signed_in = sign_in_to_connected(program, page, service);
    if (!signed_in) return std::unexpected(signed_in.error() + "\n" + program.log());
    size.to_button_ms.push_back(signed_in->to_ready_ms);
    size.nodes = selection_nodes(page);
    std::printf(
        "%zu-node subscription, round %d: sign-in pressed to connected: %.0f ms (to the connect button %.0f ms, "
        "connect pressed to connected %.0f ms)\n",
        size.nodes, round, signed_in->total(), signed_in->to_ready_ms, signed_in->to_connected_ms);
    std::fflush(stdout);
    if (last) {
        std::this_thread::sleep_for(10s);  // what the connect leaves running has ended
        if (auto costs = selection_costs(*launch->child, page, size, kSelectionCalls); !costs)
            return std::unexpected(costs.error());
        print_call_cost(round, size);
        auto idle = connect_view_idle(*launch->child, page, span);
        if (!idle) return std::unexpected(idle.error() + "\n" + program.log());
        size.connect_idle = *idle;
        print_cpu(std::to_string(size.nodes) +
                      "-node subscription, connected, the connect view shown, nothing happening",
                  *idle);
    }
    launch->page.reset();
    end_program(*launch->child);
    return {};
}

struct Sizes {
    SizeFigures small, big;
};

// The demo's subscription and one of 2,000 nodes, each signed in to `rounds` times, taking turns
// at going first, so that whatever else loads the machine meanwhile falls on both alike.
std::expected<Sizes, std::string> subscription_sizes(int rounds, std::chrono::seconds span) {
    test::StandinService small_service;
    // The service's four served nodes and this many more.
    test::StandinService big_service(R"({"bulkNodes": 1996})");
    if (!small_service.started() || !big_service.started())
        return std::unexpected("the stand-in services for the two sizes did not start");
    Sizes sizes;
    for (int round = 1; round <= rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool big = (turn == 0) == (round % 2 == 0);
            auto done = size_round(big ? big_service : small_service, big ? "measure-big" : "measure-small", round,
                                   round == rounds, span, big ? sizes.big : sizes.small);
            if (!done) return std::unexpected(done.error());
        }
    }
    return sizes;
}

int measure(const MeasureFlags& flags) {
    test::StandinService service;
    if (!service.started()) return std::fprintf(stderr, "measure: the stand-in service did not start\n"), 1;
    BarePage bare(VELQ_BARE_PAGE_BIN);
    std::vector<double> paint_ms, bare_paint_ms, ready_ms, connected_ms, total_ms, core_ms;
    StartSplits splits, bare_splits;
    std::vector<MemoryAt> memory;
    // Each idle CPU reading; the smoke run (no minutes) only proves the figures come out.
    const std::chrono::seconds span = flags.idle_seconds > 0 ? std::chrono::seconds(flags.idle_seconds)
                                      : flags.minutes > 0    ? 30s
                                                             : 3s;
    auto fail = [](const std::string& what) {
        std::fprintf(stderr, "measure: %s\n", what.c_str());
        return 1;
    };
    for (int round = 1; round <= flags.rounds; ++round) {
        AccountApp program("measure" + std::to_string(round), service);
        // The idle reading with the window hidden needs a tray to hide it to.
        TrayHost tray(program.root().string());
        if (!tray.error().empty()) return fail(tray.error());
        auto launch = timed_launch(program, kSignInPaintProbe);
        if (!launch) return fail(launch.error());
        DevTools& page = *launch->page;
        if (!page.wait_true(kSignInShown, 30s)) return fail("no sign-in page\n" + program.log());
        if (!page.wait_true("window.__signInPaint.at !== null || window.__signInPaint.late", 60s))
            return fail("the sign-in page's first frame was not seen");
        const json painted = page.eval("window.__signInPaint.at").value_or(json());
        if (!painted.is_number()) return fail("the driver reached the page after the sign-in page was drawn");
        paint_ms.push_back(painted.get<double>() - epoch_ms(launch->spawned));
        const StartSplit split = start_split(page, launch->spawned);
        splits.add(split);
        std::printf(
            "round %d: cold start to the page's navigation: %.0f ms; to its document parsed: %.0f ms; to its first load "
            "event: %.0f ms; to the sign-in page's first paint: %.0f ms\n",
            round, split.navigation_ms, split.interactive_ms, launch->load_ms, paint_ms.back());

        page.wait_true("window.velquarrine.invoke('e2e_tray').then(t => t !== null)", 30s);
        round_trips(page, "get_update_platform", 50);  // warm-up
        auto sync = stats(round_trips(page, "get_update_platform", 1000));
        auto task = stats(round_trips(page, "is_traffic_display_enabled", 1000));
        std::printf("round %d: round trip get_update_platform (answered at once): median %.3f ms, p99 %.3f ms\n", round,
                    sync.median, sync.p99);
        std::printf(
            "round %d: round trip is_traffic_display_enabled (task on the runtime): median %.3f ms, p99 %.3f ms\n",
            round, task.median, task.p99);
        std::this_thread::sleep_for(2s);
        const Footprint signed_out = footprint(launch->child->pid());
        const auto [web, web_n] = signed_out.children_named(kWebEngineProcess);
        std::printf(
            "round %d: memory on the sign-in page, PSS (RSS) MiB: program %ld (%ld); %d web-engine processes %ld "
            "(%ld)\n",
            round, mib(signed_out.program.pss_kib), mib(signed_out.program.rss_kib), web_n, mib(web.pss_kib),
            mib(web.rss_kib));

        auto signed_in = sign_in_to_connected(program, page, service);
        if (!signed_in) return fail(signed_in.error() + "\n" + program.log());
        ready_ms.push_back(signed_in->to_ready_ms);
        connected_ms.push_back(signed_in->to_connected_ms);
        total_ms.push_back(signed_in->total());
        std::printf(
            "round %d: sign-in pressed to connected: %.0f ms (to the connect button %.0f ms, connect pressed to "
            "connected %.0f ms)\n",
            round, signed_in->total(), signed_in->to_ready_ms, signed_in->to_connected_ms);

        // Before any other view is opened: what fetching the views ahead costs the page.
        std::this_thread::sleep_for(5s);
        const Held connected = held_now(launch->child->pid());
        std::printf(
            "round %d: memory connected, no other view opened yet, PSS (RSS) MiB: program and %d web-engine "
            "processes %ld (%ld), written (private dirty) %ld; %s; the page: %s\n",
            round, connected.web_processes, mib(connected.memory.pss_kib), mib(connected.memory.rss_kib),
            mib(connected.written_kib), split_of(connected).c_str(), page_metrics(page).c_str());

        if (round == flags.rounds) {
            // What one call of each command the pollers send costs, connected, beside a command the
            // program answers at once: one call after the other, with the time and the CPU of the
            // program's processes spread over the calls.
            std::this_thread::sleep_for(10s);  // what the connect leaves running has ended
            for (const char* name : {"get_update_platform", "is_running", "get_app_config", "is_auto_launch_enabled"}) {
                round_trips(page, name, 50);  // warm-up
                std::vector<double> times;
                const Cpu cpu = cpu_during(launch->child->pid(), [&] { times = round_trips(page, name, 2000); });
                if (times.empty()) return fail(std::string("no round trips of ") + name);
                const auto t = stats(times);
                const double us_a_call = cpu.seconds * 1e4 / static_cast<double>(times.size());  // % -> us
                std::printf(
                    "round %d: round trip %s, connected: median %.3f ms, p99 %.3f ms; CPU a call: main %.0f us, web "
                    "engine %.0f us, core %.0f us\n",
                    round, name, t.median, t.p99, cpu.main * us_a_call, cpu.web * us_a_call, cpu.core * us_a_call);
            }
            std::fflush(stdout);
            if (auto idle = idle_cpu(*launch->child, page, span); !idle)
                return fail(idle.error() + "\n" + program.log());
            const std::vector<std::string> views = {"dashboard", "connect"};
            for (const std::string& view : views) {
                auto held = memory_on(*launch->child, page, view, flags.minutes, view == views.back());
                if (!held) return fail(held.error() + "\n" + program.log());
                memory.insert(memory.end(), held->begin(), held->end());
            }
        }
        std::fflush(stdout);

        // Kept past the program's end, whose scratch folder goes with it.
        const fs::path scratch = fs::temp_directory_path() / per_process("velq-core-alone");
        fs::create_directories(scratch);
        std::error_code ec;
        fs::copy_file(program.core_config(), scratch / "config.yaml", fs::copy_options::overwrite_existing, ec);
        launch->page.reset();
        end_program(*launch->child);
        core_ms.push_back(ec ? -1 : core_alone_ms(scratch / "config.yaml", scratch));
        fs::remove_all(scratch, ec);
        if (core_ms.back() < 0) return fail("the stand-in core alone did not answer");
        std::printf("round %d: the stand-in core alone, spawn to its controller answering: %.0f ms\n", round,
                    core_ms.back());

        if (auto launched = bare.launch(); !launched) return fail(launched.error());
        bare_paint_ms.push_back(first_paint_after(bare.page(), bare.spawned()));
        const StartSplit bare_split = start_split(bare.page(), bare.spawned());
        bare_splits.add(bare_split);
        bare.stop();
        std::printf(
            "round %d: bare Qt WebEngine page, spawn to its navigation: %.0f ms; to its document parsed: %.0f ms; to "
            "first paint: %.0f ms\n",
            round, bare_split.navigation_ms, bare_split.interactive_ms, bare_paint_ms.back());
        std::fflush(stdout);
    }

    // The comparison of the sizes rests on more rounds than the rest: a sign-in's time varies by a
    // readiness probe's pause from one round to the next. The connect view's reading spans whole
    // minutes, as the tray's node list is read every 60 s: a reading that held one such read for
    // one size and none for the other would compare unlike things. The smoke run keeps it short.
    const bool measuring = flags.minutes > 0 || flags.idle_seconds > 0;
    const std::chrono::seconds connect_span = measuring ? std::max(60s, (span + 59s) / 60s * 60s) : 15s;
    auto sizes = subscription_sizes(measuring ? std::max(flags.rounds, 5) : flags.rounds, connect_span);
    if (!sizes) return fail(sizes.error());
    const SizeFigures& small = sizes->small;
    const SizeFigures& big = sizes->big;

    std::printf("\nmedian of %d rounds, each beside its floor:\n", flags.rounds);
    std::printf(
        "cold start to the sign-in page's first paint: %.0f ms | floor, a bare Qt WebEngine page's first paint: %.0f ms\n",
        stats(paint_ms).median, stats(bare_paint_ms).median);
    std::printf(
        "  of which to the page's navigation: %.0f ms, to its document parsed: %.0f ms | floor: %.0f ms, %.0f ms\n",
        stats(splits.navigation_ms).median, stats(splits.interactive_ms).median,
        stats(bare_splits.navigation_ms).median, stats(bare_splits.interactive_ms).median);
    std::printf(
        "sign-in pressed to connected: %.0f ms (to the connect button %.0f ms, connect pressed to connected %.0f ms) | "
        "floor, the stand-in core alone from spawn to its controller answering: %.0f ms\n",
        stats(total_ms).median, stats(ready_ms).median, stats(connected_ms).median, stats(core_ms).median);
    {
        const double small_ms = stats(small.to_button_ms).median, big_ms = stats(big.to_button_ms).median;
        std::printf(
            "sign-in pressed to the connect button, median of %zu rounds each, the sizes taking turns, %zu nodes: "
            "%.0f ms | %zu nodes: %.0f ms (%.2fx; goal at most 1.5x)\n",
            big.to_button_ms.size(), big.nodes, big_ms, small.nodes, small_ms, big_ms / small_ms);
        const CallCost& b = big.selection.value();
        const CallCost& s = small.selection.value();
        std::printf(
            "CPU of one get_proxy_selection call, %zu nodes: main %.1f ms (goal at most 20 beyond the core's answer; "
            "get_proxies, the core's answer whole: main %.1f ms), web engine %.1f ms, core %.1f ms; round trip %.1f ms "
            "| %zu nodes: main %.2f ms, web engine %.2f ms, core %.2f ms; round trip %.2f ms\n",
            big.nodes, b.main_us / 1000, big.core_answer->main_us / 1000, b.web_us / 1000, b.core_us / 1000,
            b.median_ms, small.nodes, s.main_us / 1000, s.web_us / 1000, s.core_us / 1000, s.median_ms);
        const auto share = [](const Cpu& cpu) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%.2f %% (main %.2f, web engine %.2f, core %.2f)", cpu.total(), cpu.main,
                          cpu.web, cpu.core);
            return std::string(buf);
        };
        std::printf(
            "CPU, connected, the connect view shown, nothing happening, %zu nodes: %s | %zu nodes: %s (%.2fx; "
            "goal at most 2x)\n",
            big.nodes, share(big.connect_idle.value()).c_str(), small.nodes, share(small.connect_idle.value()).c_str(),
            big.connect_idle->total() / small.connect_idle->total());
    }
    for (const MemoryAt& m : memory) {
        std::printf(
            "memory after %g min connected on the %s view, PSS (RSS) MiB: program and %d web-engine processes %ld "
            "(%ld) | floor, a bare page and %d web-engine processes after as long: %ld (%ld); the core, not counted: "
            "%ld (%ld); written (private dirty) MiB: program %ld | bare page %ld\n",
            m.minutes, m.view.c_str(), m.program.web_processes, mib(m.program.memory.pss_kib),
            mib(m.program.memory.rss_kib), m.bare.web_processes, mib(m.bare.memory.pss_kib), mib(m.bare.memory.rss_kib),
            mib(m.program.core.pss_kib), mib(m.program.core.rss_kib), mib(m.program.written_kib),
            mib(m.bare.written_kib));
    }
    return 0;
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv, velq::e2e::measure); }
