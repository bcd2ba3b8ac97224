#include "../support/core_fixture.hpp"
#include "lib/tray.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/fixed_env.hpp"
#include "../support/scoped_env.hpp"
#include "../support/scratch.hpp"
#include "auth/state/auth_state.hpp"
#include "commands/connect_flow.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/runtime.hpp"
#include "lib/contexts/contexts.hpp"
#include "lib/lib.hpp"
#include "lib/program_calls.hpp"
#include "lib/runtime_host.hpp"

namespace velq::lib {
namespace {

namespace fs = std::filesystem;
using shell::MenuEntry;
using shell::MenuKind;
using namespace std::chrono_literals;

// An application with its state registered and a tray model stored as create_tray stores it
// (the model is driven directly; there is no system tray in these tests).
class TrayTest : public ::testing::Test {
protected:
    TrayTest() {
        fs::create_directories(root_ / "data");
        set_runtime(&runtime_);
    }
    ~TrayTest() override {
        headless_.reset();
        set_runtime(nullptr);
    }

    void start(const std::string& settings_json = "") {
        if (!settings_json.empty()) {
            fs::create_directories(root_ / "data" / "mirvek-configs");
            std::ofstream(root_ / "data" / "mirvek-configs" / "configs.json") << settings_json;
        }
        headless_ = std::make_unique<shell::HeadlessApp>(shell::AppConfig{.identifier = "test.tray"},
                                                         std::vector<std::string>{},
                                                         [this](shell::Application app, shell::RunEvent event) {
                                                             run_events_.push_back(event.kind);
                                                             on_run_event_exit(app, event);
                                                         });
        auto app = headless_->app();
        config::register_runtime(app, runtime_);
        app.register_state(config::build_app_state(root_ / "data"));
        clash::testing::install_fake_seams(app, proxy_, clipboard_);
        const auto account = std::make_shared<auth::AuthState>();
        ASSERT_TRUE(install_account(app, {.state = account, .update = service_account(account)}));
        app.register_state(std::make_shared<power_monitor::PowerMonitor>(start_power_monitor(app)));
        shell::TrayConfig config;
        config.id = std::string(kTrayId);
        config.tooltip = std::string(kTrayTooltip);
        config.menu = initial_tray_menu(app);
        config.icon = load_tray_icon(app, false);
        tray_ = std::make_shared<shell::TrayIcon>(std::move(config));
        // The handler reaches the application through the fixture, as the real tray's does
        // through a weak reference: holding it would keep the application alive through its own state.
        tray_->set_menu_handler([this](const std::string& id) { handle_tray_menu_event(this->app(), id); });
        auto& state = app_state(app);
        state.tray_handle.set(tray_);
        state.tray_menu.set(tray_);
        app.listen("proxy-mode-error", [this](const shell::Event& e) {
            std::lock_guard lock(mutex_);
            mode_errors_.push_back(e.payload);
        });
    }

    shell::Application app() { return headless_->app(); }
    void set_connected(bool on) {
        auto& state = app_state(app());
        state.system_proxy_enabled.set(on);
    }
    void set_core_ready(bool ready) {
        auto& core = app_state(app()).core_state;
        core.lock()->status.ready = ready;
    }
    bool checked(std::string_view id) { return tray_->is_checked(id).value_or(false); }
    bool nodes_enabled() { return tray_->find_top("nodes")->enabled; }
    std::vector<std::string> mode_errors() {
        std::lock_guard lock(mutex_);
        return mode_errors_;
    }
    // Waits until the tasks the tray started have settled and their main-thread work ran; the
    // minute only ends a hang.
    void settle(std::function<bool()> done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            headless_->drain();
            std::this_thread::sleep_for(10ms);
        }
        headless_->drain();
    }
    // For checks that nothing changed: the runtime has one worker, so a task queued behind
    // the tray's refreshes runs after them (they read no profile here and never wait on I/O);
    // the rounds cover main thread -> runtime -> main thread hand-offs.
    void quiesce() {
        for (int round = 0; round < 2; ++round) {
            headless_->drain();
            runtime_.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
        }
        headless_->drain();
    }

    // Both before the runtime: the variable is set before its threads start.
    test::ScratchDir root_;
    test::ScopedEnv resources_{"VELQUARRINE_RESOURCE_DIR", VELQ_SOURCE_DIR};
    rt::Runtime runtime_{{.workers = 1}};
    std::unique_ptr<shell::HeadlessApp> headless_;
    std::shared_ptr<clash::testing::FakeSystemProxy> proxy_ = clash::testing::fake_proxy();
    std::shared_ptr<clash::testing::FakeClipboard> clipboard_ = std::make_shared<clash::testing::FakeClipboard>();
    std::shared_ptr<shell::TrayIcon> tray_;
    std::mutex mutex_;
    std::vector<std::string> mode_errors_;
    std::vector<shell::RunEventKind> run_events_;
};

TEST_F(TrayTest, MenuAsCreatedHasTheIdsLabelsAndOrder) {
    const std::vector<MenuEntry> expected = {
        MenuEntry::item("show", "显示主界面"),
        MenuEntry::separator(),
        MenuEntry::item("toggle_proxy", "连接（开启系统代理）"),
        MenuEntry::submenu("proxy_modes", "模式",
                           {MenuEntry::check("mode_rule", "智能模式", true),
                            MenuEntry::check("mode_global", "全局模式", false),
                            MenuEntry::item("mode_advanced", "高级模式", false)}),
        MenuEntry::submenu("nodes", "节点", {}),
        MenuEntry::separator(),
        MenuEntry::item("quit", "退出"),
    };
    EXPECT_EQ(build_tray_menu(false, "smart"), expected);

    auto connected = build_tray_menu(true, "global");
    EXPECT_EQ(connected[2].text, "断开连接（关闭系统代理）");
    EXPECT_FALSE(connected[3].children[0].checked);
    EXPECT_TRUE(connected[3].children[1].checked);
    auto advanced = build_tray_menu(false, "advanced");
    EXPECT_FALSE(advanced[3].children[0].checked);
    EXPECT_FALSE(advanced[3].children[1].checked);
    EXPECT_EQ(advanced[3].children[2].kind, MenuKind::Item);
}

// Where the session's programs do not follow the setting written, the tray copies the lines
// that point a shell's programs at the core, as the page's notice does.
TEST_F(TrayTest, ASessionWhoseProgramsDoNotFollowTheSettingGetsTheCopyItem) {
    struct Case {
        const char* session;
        bool sets_system;
        bool outside_input;
        std::optional<std::string> refusal;
        std::vector<std::string> copied;
        // What the page is told: the notice asked for again, where only its button can copy.
        std::vector<std::string> page;
    };
    const std::string lines =
        "export http_proxy=http://127.0.0.1:4780 https_proxy=http://127.0.0.1:4780 all_proxy=socks5://127.0.0.1:4781";
    const std::string asked = nlohmann::json{
        {"asked", true},
        {"http", "127.0.0.1:4780"},
        {"socks", "127.0.0.1:4781"},
        {"lines", lines}}.dump();
    const std::vector<Case> cases = {
        {"programs follow the setting", true, true, std::nullopt, {}, {}},
        {"programs do not follow it", false, true, std::nullopt, {lines}, {}},
        {"the clipboard refuses", false, true, "no clipboard: the program shows no windows", {}, {}},
        {"a compositor that takes the clipboard only after input in a window", false, false, std::nullopt, {}, {asked}},
    };
    // Outlive every application of the loop (the last goes with the fixture).
    std::vector<std::string> told;
    std::mutex told_mutex;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        headless_.reset();
        proxy_ = clash::testing::fake_proxy();
        proxy_->sets_system = c.sets_system;
        clipboard_ = std::make_shared<clash::testing::FakeClipboard>();
        clipboard_->refusal = c.refusal;
        clipboard_->outside_input = c.outside_input;
        start();
        {
            std::lock_guard lock(told_mutex);
            told.clear();
        }
        app().listen("system-proxy-manual", [&](const shell::Event& e) {
            std::lock_guard lock(told_mutex);
            told.push_back(e.payload);
        });
        const auto item = tray_->find_top(kCopyProxyLinesId);
        ASSERT_EQ(item.has_value(), !c.sets_system);
        // Beside the toggle: the shell lines are what connect means on this desktop.
        EXPECT_EQ(tray_->menu()[3].id, c.sets_system ? "proxy_modes" : std::string(kCopyProxyLinesId));
        if (item) {
            EXPECT_EQ(item->text, "复制 shell 命令");
            EXPECT_TRUE(tray_->click(kCopyProxyLinesId));
        }
        EXPECT_EQ(clipboard_->copied(), c.copied);
        settle([&] {
            std::lock_guard lock(told_mutex);
            return told.size() >= c.page.size();
        });
        quiesce();
        {
            std::lock_guard lock(told_mutex);
            EXPECT_EQ(told, c.page);
        }
        // A refused copy changes nothing else.
        EXPECT_TRUE(mode_errors().empty());
    }
}

TEST_F(TrayTest, FreshStartIsGrayWithConnectLabelAndTheSavedModeMarked) {
    start();  // no settings file: smart
    EXPECT_EQ(tray_->icon().path, tray_icon_path(VELQ_SOURCE_DIR, false).string());
    EXPECT_EQ(tray_->icon().width, 32);
    EXPECT_EQ(tray_->tooltip(), "Velquarrine");
    EXPECT_TRUE(checked("mode_rule"));
    EXPECT_FALSE(checked("mode_global"));
}

TEST_F(TrayTest, RefreshFollowsConnectionCoreReadinessAndMode) {
    start(R"({"proxyMode": "global"})");
    EXPECT_TRUE(checked("mode_global"));

    set_connected(true);
    refresh_tray(app());
    EXPECT_EQ(tray_->icon().path, tray_icon_path(VELQ_SOURCE_DIR, true).string());
    EXPECT_EQ(tray_->find_top("toggle_proxy")->text, "断开连接（关闭系统代理）");
    EXPECT_FALSE(nodes_enabled());  // core not ready

    set_core_ready(true);
    refresh_tray(app());
    EXPECT_TRUE(nodes_enabled());

    set_connected(false);
    refresh_tray(app());
    EXPECT_EQ(tray_->icon().path, tray_icon_path(VELQ_SOURCE_DIR, false).string());
    EXPECT_EQ(tray_->find_top("toggle_proxy")->text, "连接（开启系统代理）");

    // Advanced mode keeps the node list closed even with a ready core.
    std::ofstream(root_ / "data" / "mirvek-configs" / "configs.json") << R"({"proxyMode": "advanced"})";
    refresh_tray(app());
    EXPECT_FALSE(nodes_enabled());
    refresh_tray_nodes(app(), "advanced");
    quiesce();
    EXPECT_FALSE(checked("mode_rule"));
    EXPECT_FALSE(checked("mode_global"));
    EXPECT_FALSE(nodes_enabled());
    refresh_tray_nodes(app(), "smart");
    settle([this] { return checked("mode_rule"); });
    EXPECT_TRUE(checked("mode_rule"));
    EXPECT_TRUE(nodes_enabled());
}

TEST_F(TrayTest, ModeChecksLeaveExactlyOneMarkForSmartAndGlobal) {
    start();
    struct Case {
        std::string mode;
        bool rule;
        bool global;
    };
    for (const auto& c : std::vector<Case>{{"global", false, true},
                                           {"smart", true, false},
                                           {"advanced", false, false},
                                           {"Smart", false, false},
                                           {"global", false, true}}) {
        ASSERT_TRUE(sync_mode_checks(*tray_, c.mode).has_value());
        EXPECT_EQ(checked("mode_rule"), c.rule) << c.mode;
        EXPECT_EQ(checked("mode_global"), c.global) << c.mode;
    }
    // A menu without the modes submenu is left alone.
    shell::TrayIcon bare(shell::TrayConfig{.id = "t", .menu = {MenuEntry::item("quit", "退出")}});
    EXPECT_TRUE(sync_mode_checks(bare, "smart").has_value());
}

TEST_F(TrayTest, FailedModeChangeMovesTheMarkBackAndReportsTheFlowsError) {
    start();
    // What the flow answers here (no core configuration): the event must carry exactly that.
    auto direct = runtime_.block_on(set_proxy_mode_flow(app(), records::ProxyMode::Global));
    ASSERT_FALSE(direct.has_value());

    EXPECT_TRUE(tray_->click("mode_global"));
    settle([this] { return !mode_errors().empty(); });
    ASSERT_EQ(mode_errors().size(), 1u);
    EXPECT_EQ(mode_errors()[0], nlohmann::json(direct.error()).dump());
    // The click marked global at once; only the refresh after the failure moves the mark back.
    EXPECT_TRUE(checked("mode_rule"));
    EXPECT_FALSE(checked("mode_global"));

    // The advanced item is disabled and ignored.
    EXPECT_FALSE(tray_->click("mode_advanced"));
}

TEST_F(TrayTest, FailedToggleReportsTheFlowsErrorAndRefreshesTheTray) {
    start();
    auto direct = runtime_.block_on(commands::set_system_proxy_flow(app(), true));
    ASSERT_FALSE(direct.has_value());

    // A tray that shows the wrong state: only a refresh puts label and icon right again.
    tray_->set_icon(load_tray_icon(app(), true));
    ASSERT_TRUE(tray_->set_text("toggle_proxy", std::string(toggle_label(true))).has_value());
    EXPECT_TRUE(tray_->click("toggle_proxy"));
    settle([this] { return !mode_errors().empty(); });
    ASSERT_EQ(mode_errors().size(), 1u);
    EXPECT_EQ(mode_errors()[0], nlohmann::json(direct.error()).dump());
    EXPECT_EQ(tray_->find_top("toggle_proxy")->text, "连接（开启系统代理）");
    EXPECT_EQ(tray_->icon().path, load_tray_icon(app(), false).path);
}

TEST_F(TrayTest, QuitExitsWithZeroAndTheExitHandlerRunsTwice) {
    start();
    set_connected(true);
    EXPECT_TRUE(tray_->click("quit"));
    settle([this] { return headless_->exit_code().has_value(); });
    EXPECT_EQ(headless_->exit_code(), 0);
    EXPECT_EQ(run_events_,
              (std::vector<shell::RunEventKind>{shell::RunEventKind::ExitRequested, shell::RunEventKind::Exit}));
    auto& state = app_state(app());
    EXPECT_TRUE(state.core_state.shutting_down.load());
    EXPECT_FALSE(state.system_proxy_enabled.get());
}

TEST_F(TrayTest, RefreshesBeforeTheTrayExistsChangeNothing) {
    start();
    auto& state = app_state(app());
    state.tray_handle.set(nullptr);
    state.tray_menu.set(nullptr);
    auto before = tray_->revision();
    refresh_tray(app());
    refresh_tray_nodes(app(), "global");
    on_core_state_event(app());
    quiesce();
    EXPECT_EQ(tray_->revision(), before);
}

TEST(TrayIcon, MissingIconNamesThePath) {
    const test::ScratchDir root("velq-tray");
    fs::create_directories(root / "empty");
    // Before the application's thread starts.
    test::ScopedEnv no_resources("VELQUARRINE_RESOURCE_DIR", (root / "empty").string());
    shell::HeadlessApp headless(shell::AppConfig{.identifier = "test.tray"});
    auto icon = try_load_tray_icon(headless.app(), true);
    ASSERT_FALSE(icon.has_value());
    const std::string prefix = "failed to load tray icon at " +
                               (root / "empty" / "icons" / "tray" / "tray-icon-blue.png").string() + ": ";
    EXPECT_EQ(icon.error().substr(0, prefix.size()), prefix);
    EXPECT_GT(icon.error().size(), prefix.size());
}

// A session manager restores the program with the toolkit's "-session <id>": a launch like any
// other. The rest of the command line is read end to end by the program's own test.
// The notice of a close without a tray speaks the language the page starts in: the locale's.
TEST(RunningNotice, SpeaksTheLanguageOfTheLocalesMessages) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string body;
        std::vector<std::pair<std::string, std::string>> actions;
    };
    const std::string zh = "Velquarrine 仍在运行。再次启动即可打开窗口。";
    const std::string en = "Velquarrine is still running. Launch it again to open its window.";
    const std::vector<std::pair<std::string, std::string>> zh_actions{{"open", "打开"}, {"quit", "退出"}};
    const std::vector<std::pair<std::string, std::string>> en_actions{{"open", "Open"}, {"quit", "Quit"}};
    const std::vector<Case> cases = {
        {{{"LANG", "zh_CN.UTF-8"}}, zh, zh_actions},
        {{{"LANG", "zh_TW.UTF-8"}}, zh, zh_actions},
        {{{"LANG", "en_US.UTF-8"}}, en, en_actions},
        {{{"LANG", "de_DE.UTF-8"}}, en, en_actions},
        {{}, en, en_actions},
        // The messages' own setting before the general one, and LC_ALL before both.
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, zh, zh_actions},
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "C"}}, en, en_actions},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, zh, zh_actions},
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", ""}}, zh, zh_actions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.env));
        const shell::DesktopNotice notice = running_notice(program_language(test::env_of(c.env)));
        EXPECT_EQ(notice.title, "Velquarrine");
        EXPECT_EQ(notice.body, c.body);
        EXPECT_EQ(notice.actions, c.actions);
    }
}

TEST(ShellStart, ASessionRestoreIsALaunchAndItsIdIsNoArgument) {
    using Action = CommandLine::Action;
    const struct {
        std::vector<std::string> args;
        Action action;
        std::string error;
    } cases[] = {
        {{"-session", "10d3f1a_1700000000_1234"}, Action::Run, ""},
        {{"--autostart", "--session", "--help"}, Action::Run, ""},
        {{"-session", "x", "--version"}, Action::Version, ""},
        {{"-session"}, Action::Refuse, "velquarrine: missing value of option '-session'; see 'velquarrine --help'"},
        {{"-session=x"}, Action::Refuse, "velquarrine: unrecognized option '-session=x'; see 'velquarrine --help'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const CommandLine line = read_command_line(c.args);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.error, c.error);
    }
}

TEST(ShellStart, AutostartFlagMatchesExactlyOneWholeArgument) {
    EXPECT_TRUE(has_autostart_flag({"/usr/bin/velquarrine", "--autostart"}));
    EXPECT_TRUE(has_autostart_flag({"x", "--other", "--autostart"}));
    EXPECT_FALSE(has_autostart_flag({"x", "--Autostart"}));
    EXPECT_FALSE(has_autostart_flag({"x", "--autostart=1"}));
    EXPECT_FALSE(has_autostart_flag({"x", " --autostart"}));
    EXPECT_FALSE(has_autostart_flag({"x", "-autostart"}));
    EXPECT_FALSE(has_autostart_flag({}));
}

}  // namespace
}  // namespace velq::lib
