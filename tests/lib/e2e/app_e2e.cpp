// Drives the program itself under a virtual display through the web engine's DevTools port:
// start-up and its states, the command dispatcher from the page, hide to tray, single instance,
// "--autostart", and quit from the tray with the exit clean-up of the system proxy.
// `velq_app_e2e --measure [rounds]` prints start-up, round-trip and memory figures instead.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/app_context.hpp"
#include "app_program.hpp"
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

    EXPECT_EQ(program.invoke("get_update_platform"), (json{{"ok", true}, {"value", "windows-amd64"}}));
    EXPECT_EQ(program.invoke("get_update_platform", {{"any", 1}}), (json{{"ok", true}, {"value", "windows-amd64"}}));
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
        EXPECT_EQ(power["error"].get<std::string>().rfind("Unable to read Windows power status: ", 0), 0u) << power.dump();
    }

    // A rejected set_system_proxy leaves the system proxy as it was.
    const std::string ours = R"({"flags": 3, "server": "127.0.0.1:4780", "bypass": "<local>"})";
    write_file(program.proxy_store(), ours);
    EXPECT_EQ(program.invoke("set_system_proxy"),
              (json{{"ok", false},
                    {"error", "invalid args `enabled` for command `set_system_proxy`: command set_system_proxy missing "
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
    EXPECT_EQ(menu[3]["children"],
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

TEST(AppE2E, DiscoversTheServiceFromThePageAndOpensThePanelWithoutTheChannel) {
    test::StandinService service;
    ASSERT_TRUE(service.started());
    AccountApp program("account", service);
    ASSERT_NO_FATAL_FAILURE(program.start());

    json answer = program.invoke("discover_and_bootstrap");
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["base"], service.base());
    EXPECT_EQ(answer["value"]["loggedIn"], false);
    EXPECT_EQ(answer["value"]["bootstrap"]["levelDesc"]["1"], "Standard");
    EXPECT_EQ(program.invoke("me"), (json{{"ok", true}, {"value", nullptr}}));
    json update = program.invoke("fetch_pc_update", {{"curVersion", 3}});
    EXPECT_EQ(update["value"]["update"], true) << update.dump();
    EXPECT_EQ(service.log().back()["path"], "/v1/pc-update?curVersion=3");

    // An http base: the panel opens, its guard keeps it on about:blank, and its page has no
    // command channel.
    EXPECT_EQ(program.invoke("open_panel", {{"path", "user"}}), (json{{"ok", true}, {"value", nullptr}}));
    // The engine lists the refused address as the page's, but the document stays about:blank.
    auto panel = DevTools::connect(program.port(), "http://127.0.0.1/user", 20s);
    ASSERT_TRUE(panel.has_value()) << panel.error();
    EXPECT_EQ((*panel)->eval("location.href").value_or(json()), "about:blank");
    EXPECT_EQ((*panel)->eval("typeof qt").value_or(json()), "undefined");
    EXPECT_EQ((*panel)->eval("typeof window.velquarrine").value_or(json()), "undefined");
    EXPECT_EQ(program.invoke("open_panel", {{"path", "other"}}), (json{{"ok", true}, {"value", nullptr}}));
    const std::string log = program.log();
    EXPECT_EQ(count(log, "open_panel: 0 cookies found, path=user"), 1u) << log;
    EXPECT_EQ(count(log, "path=other"), 0u) << "an open panel is only brought forward";
    EXPECT_GE(count(log, "open_panel: blocked non-HTTPS navigation"), 1u) << log;

    EXPECT_EQ(program.invoke("open_external", {{"url", "file:///etc/passwd"}}),
              (json{{"ok", false}, {"error", "cannot open URL: only http, https and mailto URLs are allowed"}}));
}

TEST(AppE2E, ClosingHidesToTrayAndASecondLaunchBringsTheWindowBack) {
    App program("single");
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

TEST(AppE2E, AutostartKeepsTheWindowHiddenAndSaysSoOnce) {
    App program("autostart");
    ASSERT_NO_FATAL_FAILURE(program.start({"--autostart"}));
    EXPECT_TRUE(program.wait_visible(false));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(program.invoke("e2e_window")["value"]["visible"], false);
    EXPECT_EQ(count(program.log(), "launched via autostart, window hidden"), 1u) << program.log();
    EXPECT_EQ(program.invoke("e2e_states")["value"]["AppState"], true);
}

TEST(AppE2E, AutostartMatchesOnlyTheExactArgument) {
    App program("autostart-case");
    ASSERT_NO_FATAL_FAILURE(program.start({"--Autostart", "--autostart=1"}));
    EXPECT_TRUE(program.wait_visible(true));
    EXPECT_EQ(count(program.log(), "launched via autostart"), 0u) << program.log();
}

TEST(AppE2E, QuitFromTheTrayClearsOurProxyAndExitsWithZero) {
    App program("quit-ours");
    ASSERT_NO_FATAL_FAILURE(program.start());
    // As a connect leaves it: on, pointing at the program's HTTP port.
    write_file(program.proxy_store(),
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
    if (v.empty()) return {};
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.99)};
}

// Times `n` invokes in the page one after the other; answers milliseconds each.
std::vector<double> round_trips(DevTools& page, const std::string& name, int n) {
    auto value = page.eval("(async () => { const t = []; for (let i = 0; i < " + std::to_string(n) +
                           "; i++) { const s = performance.now(); await window.velquarrine.invoke('" + name +
                           "'); t.push(performance.now() - s); } return t; })()");
    if (!value || !value->is_array()) return {};
    return value->get<std::vector<double>>();
}

int measure(int rounds) {
    for (int round = 1; round <= rounds; ++round) {
        App program("measure" + std::to_string(round));
        auto launch = timed_launch(program);
        if (!launch) {
            std::fprintf(stderr, "measure: %s\n", launch.error().c_str());
            return 1;
        }
        DevTools& page = *launch->page;
        page.wait_true("window.velquarrine.invoke('e2e_tray').then(t => t !== null)", 30s);
        round_trips(page, "get_update_platform", 50);  // warm-up
        auto sync = stats(round_trips(page, "get_update_platform", 1000));
        auto task = stats(round_trips(page, "is_traffic_display_enabled", 1000));
        std::this_thread::sleep_for(2s);
        Footprint memory = footprint(launch->child->pid());
        const Memory web = memory.children_total();
        const int web_processes = static_cast<int>(memory.children.size());
        std::printf("round %d: cold start to the page's first load event: %.0f ms\n", round, launch->load_ms);
        std::printf("round %d: round trip get_update_platform (answered at once): median %.3f ms, p99 %.3f ms\n",
                    round, sync.median, sync.p99);
        std::printf("round %d: round trip is_traffic_display_enabled (task on the runtime): median %.3f ms, p99 %.3f ms\n",
                    round, task.median, task.p99);
        std::printf("round %d: memory MiB rss/pss: program %ld/%ld; %d web-engine processes %ld/%ld; total %ld/%ld\n",
                    round, memory.program.rss_kib / 1024, memory.program.pss_kib / 1024, web_processes, web.rss_kib / 1024,
                    web.pss_kib / 1024, (memory.program.rss_kib + web.rss_kib) / 1024,
                    (memory.program.pss_kib + web.pss_kib) / 1024);
        std::fflush(stdout);
        launch->child->kill_group();
        launch->child->wait(10s);
    }
    return 0;
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv, velq::e2e::measure); }
