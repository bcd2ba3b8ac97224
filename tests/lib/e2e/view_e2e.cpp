// The window's own process (velquarrine-view), first with the program's side of it played by
// this test, then under the program itself:
// the real page's calls reach the program's dispatch over the channel and its answers and
// events reach the page; a view killed while shown comes back with its page, one killed while
// hidden stays gone until the window is shown again, and a renderer that ends inside a view is
// replaced with the page loaded again; the program never starts the web engine itself, carries
// on when its view is killed, and a second launch shows the window through a new view. Driven
// through the view's DevTools port, under a virtual display. `--measure [rounds]` prints the
// figures of the window's process instead, each beside its floor (memory shown and hidden, the
// hidden figure also beside a program that never showed its window with what the released one
// holds beyond it, the program signed in and connected with its core, hidden and released, beside
// the tray floor plus the core, a second launch to the painted window with where its time goes
// beside the bare page's, a command's round trip).
// The measure and `--measure-soak [idle] [cycles] [kills]`, which runs the longer ones (all three
// unless named), take the core's fixed ports: idle CPU hidden beside the tray floor's over 30 s, 200 show/hide
// cycles (memory, open files and view processes left), and the view killed 20 times while shown
// and connected.
// `--measure-trip [rounds]` times the round trip alone.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../support/captured_run.hpp"
#include "../../support/unix_socket.hpp"
#include "framework/qt/acl.hpp"
#include "framework/view/remote_view.hpp"
#include "app_program.hpp"
#include "framework/runtime/clock.hpp"
#include "program.hpp"

namespace velq::e2e {
namespace {

namespace asio = boost::asio;
namespace vh = view_host;
using nlohmann::json;
using namespace std::chrono_literals;

// Waits for a state, never for a time: `limit` only bounds a failing test.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 60s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The parent of `pid` from /proc (the name in its stat line may hold spaces and parentheses);
// 0 once it is gone.
pid_t parent_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The web engine's renderers among the view's processes: forked by its zygote, they are the
// only ones that are not the view's own children.
std::vector<pid_t> renderers_of(pid_t view) {
    std::vector<pid_t> out;
    for (const auto& [pid, name] : descendants(view)) {
        const pid_t parent = parent_of(pid);
        if (parent != 0 && parent != view) out.push_back(pid);
    }
    return out;
}

class ViewProcess : public ::testing::Test {
protected:
    ViewProcess() : files_({.binary = VELQUARRINE_VIEW_BIN, .scratch = "velq-view-e2e", .log_name = "view.log"}) {
        thread_ = std::thread([this] { io_.run(); });
        port_ = free_loopback_port();
        vh::SupervisorOptions options;
        options.program = VELQUARRINE_VIEW_BIN;
        for (const auto& [name, value] : files_.env(port_)) options.environment.emplace_back(name, value);
        shell::PermissionSet set = shell::default_permission_set();
        vh::InvokeGate gate([set](const shell::Caller& caller, std::string_view command) {
            return shell::check_access(set, caller, command);
        });
        shell::RemoteViewSeams seams;
        // The program's one command here echoes its arguments; every other name is unknown.
        seams.dispatch = [this](const shell::CommandRequest& request) {
            ++dispatched_;
            if (request.name() == "velq_tell_then_echo") {
                // An event and a window message go out first, the answer right after them.
                view_->emit("velq-told", request.args().dump());
                view_->hide();
                asio::post(io_, [request] { request.responder().resolve(json{{"echo", request.args()}}); });
                return true;
            }
            if (request.name() != "velq_echo") return false;
            request.responder().resolve(json{{"echo", request.args()}, {"from", "program"}});
            return true;
        };
        view_ = std::make_unique<shell::RemoteView>(io_.get_executor(), clock_, options, std::move(gate),
                                                    std::move(seams));
    }

    ~ViewProcess() override {
        page_.reset();
        // Asked to quit, the view ends by itself; the kill it left armed then finds nothing.
        view_->shutdown();
        EXPECT_TRUE(eventually([&] { return view_->status().pid == 0; }));
        clock_.advance(24h);
        view_.reset();
        work_.reset();
        thread_.join();
    }

    vh::ViewStatus status() const { return view_->status(); }

    ::testing::AssertionResult running_with_new_pid(int before) {
        if (eventually([&] {
                const auto s = status();
                return s.state == vh::ViewState::Running && s.pid != 0 && s.pid != before;
            })) {
            return ::testing::AssertionSuccess();
        }
        const auto s = status();
        return ::testing::AssertionFailure() << "state " << vh::to_string(s.state) << " pid " << s.pid << " starts "
                                             << s.starts << " error " << s.error;
    }

    // The page of the view that runs now, its command channel in place.
    DevTools& page() {
        page_.reset();
        auto client = DevTools::connect(port_, kPagePrefix, 60s);
        EXPECT_TRUE(client.has_value()) << client.error();
        if (!client) throw std::runtime_error("no page");
        page_ = std::move(*client);
        EXPECT_TRUE(
            page_->wait_true("document.readyState === 'complete' && typeof window.velquarrine === 'object'", 60s));
        return *page_;
    }

    json echo(DevTools& page, int n) {
        auto value = page.eval("window.velquarrine.invoke('velq_echo', {n: " + std::to_string(n) +
                               "}).then(v => v, e => ({refused: String(e)}))");
        EXPECT_TRUE(value.has_value()) << value.error();
        return value.value_or(json());
    }

    Program files_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
    std::thread thread_;
    rt::ManualClock clock_;
    int port_ = 0;
    std::atomic<int> dispatched_{0};
    std::unique_ptr<shell::RemoteView> view_;
    std::unique_ptr<DevTools> page_;
};

TEST_F(ViewProcess, ThePagesCallsAndTheProgramsEventsCrossTheChannel) {
    view_->show();
    ASSERT_TRUE(running_with_new_pid(0));
    EXPECT_TRUE(status().shown);
    DevTools& p = page();
    EXPECT_EQ(echo(p, 1), (json{{"echo", {{"n", 1}}}, {"from", "program"}}));
    // Unknown to the program: the page's promise settles with the program's text.
    auto unknown = p.eval("window.velquarrine.invoke('velq_nothing', {}).then(v => v, e => ({refused: String(e)}))");
    ASSERT_TRUE(unknown.has_value()) << unknown.error();
    EXPECT_EQ(*unknown, (json{{"refused", "Command velq_nothing not found"}}));

    ASSERT_TRUE(p.eval("window.velquarrine.listen('velq-ping', e => { window.__velqPing = e.payload; })"
                       ".then(() => true)")
                    .value_or(false));
    view_->emit("velq-ping", R"({"n":2})");
    EXPECT_TRUE(p.wait_true("window.__velqPing !== undefined && window.__velqPing.n === 2", 30s));
}

// While the view waits for a call's answer, what comes before the answer is kept for afterwards:
// the call settles, the event reaches the page and the window hides, in every one of a run of calls.
TEST_F(ViewProcess, WhatTheProgramSendsBeforeAnAnswerIsHandledAfterIt) {
    view_->show();
    ASSERT_TRUE(running_with_new_pid(0));
    DevTools& p = page();
    ASSERT_TRUE(p.eval("window.__velqTold = []; window.velquarrine.listen('velq-told', e => "
                       "{ window.__velqTold.push(e.payload.n); }).then(() => true)")
                    .value_or(false));
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("call " + std::to_string(n));
        view_->show();
        ASSERT_TRUE(eventually([&] { return status().shown; }));
        auto answer = p.eval("window.velquarrine.invoke('velq_tell_then_echo', {n: " + std::to_string(n) +
                             "}).then(v => v, e => ({refused: String(e)}))");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, (json{{"echo", {{"n", n}}}}));
        EXPECT_TRUE(p.wait_true("window.__velqTold.length === " + std::to_string(n) + " && window.__velqTold[" +
                                    std::to_string(n - 1) + "] === " + std::to_string(n),
                                30s));
        EXPECT_TRUE(eventually([&] { return !status().shown; }));
    }
    EXPECT_EQ(status().state, vh::ViewState::Running);
}

TEST_F(ViewProcess, AViewKilledWhileShownComesBackWithItsPage) {
    view_->show();
    ASSERT_TRUE(running_with_new_pid(0));
    EXPECT_EQ(echo(page(), 1)["from"], "program");
    const int first = status().pid;
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(running_with_new_pid(first));
    EXPECT_TRUE(status().shown);
    EXPECT_EQ(status().starts, 2);
    EXPECT_EQ(echo(page(), 2), (json{{"echo", {{"n", 2}}}, {"from", "program"}}));
}

TEST_F(ViewProcess, AViewKilledWhileHiddenIsNotStartedAgainUntilTheWindowIsShown) {
    view_->show();
    ASSERT_TRUE(running_with_new_pid(0));
    view_->hide();
    ASSERT_TRUE(eventually([&] { return !status().shown; }));
    const int first = status().pid;
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return status().state == vh::ViewState::Stopped && status().pid == 0; }));
    EXPECT_EQ(status().starts, 1);
    EXPECT_FALSE(status().shown);

    view_->show();
    ASSERT_TRUE(running_with_new_pid(first));
    EXPECT_EQ(status().starts, 2);
    EXPECT_EQ(echo(page(), 3)["from"], "program");
}

TEST_F(ViewProcess, ARendererThatEndsIsReplacedAndThePageLoadsAgainInTheSameView) {
    view_->show();
    ASSERT_TRUE(running_with_new_pid(0));
    DevTools& before = page();
    ASSERT_TRUE(before.eval("window.__velqMark = 'first load', true").value_or(false));
    const int view = status().pid;
    std::vector<pid_t> renderers;
    ASSERT_TRUE(eventually([&] { return !(renderers = renderers_of(view)).empty(); })) << [&] {
        std::string all;
        for (const auto& [pid, name] : descendants(view)) all += std::to_string(pid) + " " + name + "\n";
        return all;
    }();
    for (pid_t renderer : renderers) ASSERT_EQ(::kill(renderer, SIGKILL), 0);

    // A new document in the same view process: the mark of the first load is gone.
    ASSERT_TRUE(eventually([&] {
        auto client = DevTools::connect(port_, kPagePrefix, 5s);
        if (!client) return false;
        auto fresh = (*client)->eval(
            "document.readyState === 'complete' && window.__velqMark === undefined && "
            "typeof window.velquarrine === 'object'");
        return fresh.has_value() && *fresh == true;
    }));
    EXPECT_EQ(status().pid, view);
    EXPECT_EQ(status().starts, 1);
    EXPECT_EQ(echo(page(), 4)["from"], "program");
}

// The program's processes named as the view is (the kernel keeps 15 characters of a name).
std::vector<pid_t> views_of(pid_t program) {
    std::vector<pid_t> out;
    for (const auto& [pid, name] : descendants(program)) {
        if (name == "velquarrine-vie") out.push_back(pid);
    }
    return out;
}

// Web-engine processes the program started itself rather than through a view.
std::vector<pid_t> engine_children_of(pid_t program) {
    std::vector<pid_t> out;
    for (const auto& [pid, name] : descendants(program)) {
        if (name != "QtWebEngineProc") continue;
        if (parent_of(pid) == program) out.push_back(pid);
    }
    return out;
}

// The one view process of the program; 0 when there is not exactly one.
pid_t one_view_of(pid_t program) {
    std::vector<pid_t> views;
    return eventually([&] { return (views = views_of(program)).size() == 1; }) ? views.front() : 0;
}

class ProgramWithViewProcess : public ::testing::Test {
protected:
    explicit ProgramWithViewProcess(const std::string& name = "view") : app_(name, "velq-view-e2e") {}

    // The settings file the program starts with.
    void settings(const json& value) {
        const auto folder = app_.root() / "data" / "mirvek-configs";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "configs.json") << value.dump();
    }

    pid_t one_view() {
        std::vector<pid_t> views;
        EXPECT_TRUE(eventually([&] { return (views = views_of(app_.first().pid())).size() == 1; }))
            << views.size() << " view processes\n"
            << app_.log();
        return views.empty() ? 0 : views.front();
    }

    App app_;
};

TEST_F(ProgramWithViewProcess, TheProgramCarriesOnWhenItsViewIsKilledAndANewOneShowsThePage) {
    app_.start();
    EXPECT_TRUE(app_.wait_visible(true));
    EXPECT_EQ(app_.invoke("e2e_states")["value"]["AppState"], true);
    const pid_t first = one_view();
    EXPECT_TRUE(engine_children_of(app_.first().pid()).empty());

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        const auto views = views_of(app_.first().pid());
        return views.size() == 1 && views.front() != first;
    })) << app_.log();
    EXPECT_TRUE(app_.first().running());
    app_.connect();
    EXPECT_TRUE(app_.wait_visible(true));
    EXPECT_EQ(app_.invoke("e2e_states")["value"]["AppState"], true);
    EXPECT_TRUE(engine_children_of(app_.first().pid()).empty());
}

TEST_F(ProgramWithViewProcess, ASecondLaunchShowsTheWindowThroughANewViewOnTheLastView) {
    settings({{"windowReleaseDelay", 0}});
    app_.start();
    const pid_t first = one_view();
    // The page keeps its view in its address's fragment, as it does when the user switches.
    EXPECT_EQ(app_.eval("history.replaceState(null, '', '#/settings'); location.hash"), "#/settings");
    // Closed, the window hides and, released at once, its process ends.
    app_.fire("e2e_close_main");
    app_.drop_page();
    ASSERT_TRUE(eventually([&] { return views_of(app_.first().pid()).empty(); })) << app_.log();
    EXPECT_TRUE(app_.first().running());

    auto second = app_.spawn({}, free_loopback_port());
    EXPECT_EQ(second->wait(60s), 0);
    const pid_t next = one_view();
    EXPECT_NE(next, first);
    app_.connect();
    EXPECT_TRUE(app_.wait_visible(true));
    EXPECT_NE(app_.log().find("released 0 s after it is hidden"), std::string::npos);
    // The new view loaded its page on the view the last one showed (signed out, the page itself
    // then shows the sign-in and says so in its address).
    EXPECT_NE(app_.log().find("the page opens on #/settings"), std::string::npos) << app_.log();
}

TEST_F(ProgramWithViewProcess, AnAutostartStartsNoViewUntilASecondLaunchShowsTheWindow) {
    const int port = free_loopback_port();
    auto first = app_.spawn({"--autostart"}, port);
    ASSERT_TRUE(eventually([&] {
        return app_.log().find("launched via autostart, window hidden") != std::string::npos;
    })) << app_.log();
    EXPECT_TRUE(views_of(first->pid()).empty());
    EXPECT_EQ(app_.log().find("view process "), std::string::npos) << app_.log();
    auto second = app_.spawn({}, free_loopback_port());
    EXPECT_EQ(second->wait(60s), 0) << app_.log();
    auto page = DevTools::connect(port, kPagePrefix, 60s);
    ASSERT_TRUE(page.has_value()) << page.error() << "\n" << app_.log();
    ASSERT_TRUE(
        (*page)->wait_true("document.readyState === 'complete' && typeof window.velquarrine === 'object' && "
                           "window.velquarrine.invoke('e2e_window').then(w => w.visible)",
                           60s))
        << app_.log();
    // The view that shows the window is the first one the program started.
    const std::string log = app_.log();
    int started = 0;
    for (auto at = log.find("view process "); at != std::string::npos; at = log.find("view process ", at + 1)) {
        if (log.compare(log.find(' ', at + 13), 8, " started") == 0) ++started;
    }
    EXPECT_EQ(started, 1) << log;
    page->reset();
    first->kill_group();
}

// A session bus of its own with the stand-in desktop's tray host on it, where the program's tray
// item and its tooltip can be read with gdbus.
class TrayHostOnBus {
public:
    explicit TrayHostOnBus(const std::filesystem::path& folder)
        : folder_(folder), address_("unix:path=" + (folder / "bus").string()) {
        std::filesystem::create_directories(folder);
        bus_ = std::make_unique<Child>("/usr/bin/dbus-daemon",
                                       std::vector<std::string>{"--session", "--nofork", "--address=" + address_},
                                       std::map<std::string, std::string>{}, folder.string(),
                                       (folder / "bus.out").string());
        if (!eventually([&] { return test::socket_accepts(folder / "bus"); })) return;
        desktop_ = std::make_unique<Child>(VELQ_DESKTOP_STANDIN,
                                           std::vector<std::string>{(folder / "desktop.jsonl").string(), "--watcher"},
                                           environment(), folder.string(), (folder / "desktop.out").string());
        ready_ = eventually([&] { return !lines("ready").empty(); });
    }

    bool ready() const { return ready_; }
    std::map<std::string, std::string> environment() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

    // The tooltip of the tray item registered last, as gdbus prints the property; "" before one is.
    std::string tooltip() const {
        const auto items = lines("item");
        if (items.empty()) return "";
        const std::string service = items.back()["service"];
        const auto slash = service.find('/');
        const std::string name = service.substr(0, slash);
        const std::string path = slash == std::string::npos ? "/StatusNotifierItem" : service.substr(slash);
        return test::run_captured({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address_, "gdbus", "call", "--session",
                                   "--dest", name, "--object-path", path, "--method",
                                   "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "ToolTip"},
                                  environ, test::StdErr::dropped, 30s)
            .out;
    }

private:
    std::vector<json> lines(const std::string& event) const {
        std::vector<json> out;
        std::ifstream in(folder_ / "desktop.jsonl");
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == event) out.push_back(j);
        }
        return out;
    }

    std::filesystem::path folder_;
    std::string address_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> desktop_;
    bool ready_ = false;
};

// The program installed in a folder of its own beside a window program that ends at once, as a
// broken installation would have it: three failed starts in a row and no more, the tray says
// why, a second launch tries three times again, and once mended a view starts and the tray's
// tooltip is its own again.
TEST_F(ProgramWithViewProcess, AViewThatEndsAtStartThreeTimesIsNotStartedAgainAndTheTraySaysSo) {
    const auto install = app_.root() / "install";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(VELQUARRINE_BIN, install / "velquarrine");
    const auto starts = app_.root() / "view-starts";
    std::ofstream(install / "velquarrine-view") << "#!/bin/sh\necho start >> '" << starts.string() << "'\nexit 3\n";
    for (const char* name : {"velquarrine", "velquarrine-view"}) {
        std::filesystem::permissions(install / name, std::filesystem::perms::owner_all);
    }
    auto start_count = [&] {
        const std::string text = read_file(starts.string());
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    TrayHostOnBus host(app_.root() / "desktop");
    ASSERT_TRUE(host.ready());
    auto env = app_.env(free_loopback_port());
    env.merge(host.environment());
    env["VELQUARRINE_RESOURCE_DIR"] = VELQ_BUILD_DIR;  // the tray's icons
    auto launch = [&] {
        return std::make_unique<Child>((install / "velquarrine").string(), std::vector<std::string>{}, env,
                                       (app_.root() / "cwd").string(), app_.output().string());
    };
    const std::string said = "the window could not be started: its process ended at start 3 times in a row";
    auto program = launch();
    ASSERT_TRUE(eventually([&] { return host.tooltip().find(said) != std::string::npos; })) << host.tooltip() << "\n"
                                                                                            << app_.log();
    EXPECT_EQ(start_count(), 3);
    EXPECT_NE(host.tooltip().find("Velquarrine: "), std::string::npos) << host.tooltip();
    EXPECT_TRUE(program->running());

    auto second = launch();
    EXPECT_EQ(second->wait(60s), 0) << app_.log();
    ASSERT_TRUE(eventually([&] { return start_count() == 6 && host.tooltip().find(said) != std::string::npos; }))
        << start_count() << " starts\n"
        << host.tooltip() << "\n"
        << app_.log();
    EXPECT_TRUE(program->running());

    // Mended, the next launch's view starts and the tray's tooltip is its own again.
    std::ofstream(install / "velquarrine-view", std::ios::trunc)
        << "#!/bin/sh\nexec '" << VELQUARRINE_VIEW_BIN << "' \"$@\"\n";
    auto third = launch();
    EXPECT_EQ(third->wait(60s), 0) << app_.log();
    EXPECT_TRUE(eventually([&] { return host.tooltip().find("'Velquarrine'") != std::string::npos; }))
        << host.tooltip() << "\n"
        << app_.log();
    EXPECT_EQ(views_of(program->pid()).size(), 1u);
}

// ---------------------------------------------------------------- measurement

pid_t core_of(pid_t program) {
    for (const auto& [pid, name] : descendants(program)) {
        if (name == "mihomo") return pid;
    }
    return 0;
}

// The program started and shown, its window's process released `delay` seconds after it is
// hidden (the in-process build has none to release); connected, the stand-in core runs on the
// program's fixed ports (so the soak and the measure run in a network namespace of their own)
// and the proxy store points at it.
std::expected<void, std::string> start_apart(App& app, int delay, bool connected) {
    const auto data = app.root() / "data";
    std::filesystem::create_directories(data / "mirvek-configs");
    std::ofstream(data / "mirvek-configs" / "configs.json") << json{{"windowReleaseDelay", delay}}.dump();
    if (connected) {
        std::filesystem::create_directories(data / "clash-configs");
        // One node nobody reaches: nothing goes through it here.
        std::ofstream(data / "clash-configs" / "config.yaml")
            << "port: 4780\nsocks-port: 4781\nmode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:4788\n"
               "secret: \"soak\"\nproxies:\n  - {name: \"node a\", type: http, server: 127.0.0.1, port: 9}\n"
               "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"node a\"]}\nrules:\n  - MATCH,Proxy\n";
    }
    app.start();
    if (::testing::Test::HasFailure()) return std::unexpected("the program did not start:\n" + app.log());
    if (!app.wait_visible(true)) return std::unexpected(std::string("the window did not show"));
    if (!connected) return {};
    app.invoke("e2e_sign_in");
    const json answer = app.invoke("set_system_proxy", {{"enabled", true}});
    if (answer != json{{"ok", true}, {"value", nullptr}} || !app.store_points_at_core() ||
        core_of(app.first().pid()) == 0)
        return std::unexpected("not connected: " + answer.dump() + "\n" + app.log());
    return {};
}

// Hidden by its close button; true once the view process has ended.
bool hide_and_release(App& app) {
    app.fire("e2e_close_main");
    app.drop_page();
    return eventually([&] { return views_of(app.first().pid()).empty(); });
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// PSS of a process and every process below it.
long tree_pss(pid_t pid) {
    const Footprint f = footprint(pid);
    return f.program.pss_kib + f.children_total().pss_kib;
}

// What one process holds resident, by what it maps: "heap", "anonymous" (other private memory:
// thread stacks, malloc's other heaps), "stack", or a file by name (the program's own code, each
// library). PSS splits each shared page among every process on the machine that maps it, so
// programs running alongside lower it; RSS and the private pages beside it do not move with them.
struct Mapped {
    long rss_kib = 0;
    long pss_kib = 0;
    long private_kib = 0;  // pages no other process maps
};

std::map<std::string, Mapped> mapped(pid_t pid) {
    std::map<std::string, Mapped> out;
    std::istringstream smaps(read_file("/proc/" + std::to_string(pid) + "/smaps"));
    Mapped* current = nullptr;
    for (std::string line; std::getline(smaps, line);) {
        const auto colon = line.find(':');
        const auto dash = line.find('-');
        // A mapping's header starts with its address range; its figures are "Name:  value kB".
        if (dash != std::string::npos && dash < (colon == std::string::npos ? line.size() : colon) &&
            std::isxdigit(static_cast<unsigned char>(line[0]))) {
            std::istringstream header(line);
            std::string range, perms, offset, device, inode, path;
            header >> range >> perms >> offset >> device >> inode;
            std::getline(header >> std::ws, path);
            std::string name = path.empty() ? "anonymous" : path;
            if (name == "[heap]") name = "heap";
            else if (name == "[stack]") name = "stack";
            else if (name.front() == '/') name = std::filesystem::path(name).filename().string();
            current = &out[name];
            continue;
        }
        if (current == nullptr || colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const long kib = std::atol(line.c_str() + colon + 1);
        if (key == "Rss") current->rss_kib += kib;
        else if (key == "Pss") current->pss_kib += kib;
        else if (key == "Private_Clean" || key == "Private_Dirty") current->private_kib += kib;
    }
    return out;
}

Mapped total(const std::map<std::string, Mapped>& by_name) {
    Mapped sum;
    for (const auto& [name, m] : by_name) {
        sum.rss_kib += m.rss_kib;
        sum.pss_kib += m.pss_kib;
        sum.private_kib += m.private_kib;
    }
    return sum;
}

std::string figures(const Mapped& m) {
    char text[96];
    std::snprintf(text, sizeof text, "PSS %.1f, RSS %.1f, private %.1f", static_cast<double>(m.pss_kib) / 1024,
                  static_cast<double>(m.rss_kib) / 1024, static_cast<double>(m.private_kib) / 1024);
    return text;
}

// Where `after` holds more resident than `before`: the total, then the largest growths.
std::string resident_beyond(const std::map<std::string, Mapped>& after, const std::map<std::string, Mapped>& before) {
    std::vector<std::pair<long, std::string>> grown;
    for (const auto& [name, m] : after) {
        const auto it = before.find(name);
        const long more = m.rss_kib - (it == before.end() ? 0 : it->second.rss_kib);
        if (more > 0) grown.emplace_back(more, name + (it == before.end() ? " (new)" : ""));
    }
    for (const auto& [name, m] : before) {
        if (!after.contains(name)) grown.emplace_back(-m.rss_kib, name + " (gone)");
    }
    std::sort(grown.begin(), grown.end(), std::greater<>());
    std::string out = "RSS " + std::to_string(total(after).rss_kib - total(before).rss_kib) + " KiB";
    for (std::size_t i = 0; i < grown.size() && i < 8; ++i) {
        out += (i == 0 ? ": " : ", ") + grown[i].second + " " + std::to_string(grown[i].first);
    }
    return out;
}

struct Round {
    double bare_paint_ms = -1;
    double bare_mib = -1;
    double tray_mib = -1;
    double inproc_shown_mib = -1, inproc_hidden_mib = -1, inproc_trip_ms = -1;
    double view_shown_mib = -1, view_hidden_mib = -1, view_trip_ms = -1, reopen_paint_ms = -1;
    // A program started hidden that never showed its window: what the release should come back to.
    double never_mib = -1;
    Mapped tray, hidden, never;
    std::map<std::string, Mapped> hidden_by_name, never_by_name;
    std::string beyond_never;
    // Signed in and connected, hidden and released: the program and its core, the goal's terms.
    Mapped connected, core;
    std::string connected_beyond_never;
    // The whole tree's over the tray floor's and the core's: PSS, the goal's terms, and RSS, which
    // other processes mapping the same libraries do not move.
    double ratio(long Mapped::*of) const {
        return static_cast<double>(connected.*of + core.*of) / static_cast<double>(tray.*of + core.*of);
    }
    std::string reopen_breakdown, bare_breakdown;
};

// Settled for a moment before memory is read: what start-up and the hide leave behind.
void settle() { std::this_thread::sleep_for(5s); }

// Where a launch's time goes, each mark in ms after `spawned`: the lines of `log` (the program's
// and its view's) from then on, and the page's own marks: its navigation's start (the load asked
// for), the document's arrival, the renderer taking it up (domLoading), its parse, load and first
// paint.
std::string launch_timeline(DevTools& page, const std::string& log, std::chrono::system_clock::time_point spawned) {
    const double start_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(spawned.time_since_epoch()).count()) /
        1000.0;
    std::vector<std::pair<double, std::string>> marks;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::tm t{};
        int micro = 0;
        if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                        &t.tm_sec, &micro) != 7)
            continue;
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        const double at = static_cast<double>(::timegm(&t)) * 1000.0 + micro / 1000.0 - start_ms;
        if (at < 0) continue;
        const auto text = line.find(' ');
        marks.emplace_back(at, line.substr(text + 1, 110));
    }
    auto found = page.eval(R"js((() => {
        const o = performance.timeOrigin, out = [[o, "page: navigation start"]];
        const n = performance.getEntriesByType("navigation")[0];
        if (n) for (const k of ["responseEnd", "domInteractive", "domContentLoadedEventEnd", "loadEventEnd"])
            out.push([o + n[k], "page: " + k]);
        out.push([performance.timing.domLoading, "page: domLoading"]);
        for (const e of performance.getEntriesByType("paint")) out.push([o + e.startTime, "page: " + e.name]);
        return out;
    })())js");
    if (found && found->is_array()) {
        for (const auto& m : *found) marks.emplace_back(m[0].get<double>() - start_ms, m[1].get<std::string>());
    }
    std::stable_sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    char at[32];
    for (const auto& [ms, what] : marks) {
        std::snprintf(at, sizeof at, "  %7.1f ", ms);
        out += at + what + "\n";
    }
    return out;
}

std::expected<void, std::string> floors(Round& r, int round) {
    BarePage bare(VELQ_BARE_PAGE_BIN);
    if (auto launched = bare.launch(); !launched) return launched;
    r.bare_paint_ms = first_paint_after(bare.page(), bare.spawned());
    r.bare_breakdown = launch_timeline(bare.page(), {}, bare.spawned());
    settle();
    r.bare_mib = mib(tree_pss(bare.child().pid()));
    bare.stop();

    const auto folder = std::filesystem::temp_directory_path() /
                        per_process("velq-tray-floor-" + std::to_string(round));
    std::filesystem::create_directories(folder);
    Child tray(VELQ_TRAY_FLOOR_BIN, {}, {}, folder.string(), (folder / "tray.log").string());
    if (!eventually([&] { return read_file((folder / "tray.log").string()).find("ready") != std::string::npos; }))
        return std::unexpected(std::string("the tray floor did not start"));
    settle();
    r.tray_mib = mib(tree_pss(tray.pid()));
    r.tray = total(mapped(tray.pid()));
    tray.kill_group();
    std::filesystem::remove_all(folder);
    return {};
}

std::expected<void, std::string> program_round(Round& r, int round, bool apart) {
    App app((apart ? "measure-apart-" : "measure-inproc-") + std::to_string(round), "velq-view-e2e", App::Hooks::On,
            apart ? VELQUARRINE_BIN : VELQUARRINE_INPROCESS_BIN);
    // Released as soon as it is hidden: the figure the release delay leads to.
    if (auto started = start_apart(app, 0, false); !started) return started;
    (void)round_trip_means(app.page(), "get_update_platform", 5, 20);  // warm-up, as --measure-trip
    const double trip = median(round_trip_means(app.page(), "get_update_platform", 30, 20));
    settle();
    const double shown = mib(tree_pss(app.first().pid()));
    if (!hide_and_release(app) && apart) return std::unexpected(std::string("the view did not end"));
    settle();
    const double hidden = mib(tree_pss(app.first().pid()));
    if (apart) {
        // Nothing of the view stays below the program once it is released.
        std::string left;
        for (const auto& [pid, name] : descendants(app.first().pid())) left += " " + name;
        if (!left.empty()) return std::unexpected("processes left below the program after the release:" + left);
        r.hidden_by_name = mapped(app.first().pid());
        r.hidden = total(r.hidden_by_name);
    }
    if (!apart) {
        r.inproc_trip_ms = trip;
        r.inproc_shown_mib = shown;
        r.inproc_hidden_mib = hidden;
        return {};
    }
    r.view_trip_ms = trip;
    r.view_shown_mib = shown;
    r.view_hidden_mib = hidden;
    // A second launch: from its spawn to the first paint of the page in the new view.
    const auto spawned = std::chrono::system_clock::now();
    auto second = app.spawn({}, free_loopback_port());
    auto page = DevTools::connect(app.port(), kPagePrefix, 60s);
    if (!page) return std::unexpected("no page after a second launch: " + page.error());
    if (!(*page)->wait_true("document.readyState === 'complete'", 60s))
        return std::unexpected(std::string("the page did not load"));
    r.reopen_paint_ms = first_paint_after(**page, spawned);
    (void)second->wait(30s);
    r.reopen_breakdown = launch_timeline(**page, app.log(), spawned);
    return {};
}

// The program started hidden, as a login start does, and settled as long as the released one.
std::expected<void, std::string> never_shown_round(Round& r, int round) {
    App app("measure-never-" + std::to_string(round), "velq-view-e2e", App::Hooks::On, VELQUARRINE_BIN);
    app.launch({"--autostart"});
    if (!eventually([&] { return app.log().find("launched via autostart") != std::string::npos; }))
        return std::unexpected("the hidden start did not come up:\n" + app.log());
    settle();
    settle();
    if (!descendants(app.first().pid()).empty()) return std::unexpected(std::string("a hidden start started a view"));
    r.never_mib = mib(tree_pss(app.first().pid()));
    r.never_by_name = mapped(app.first().pid());
    r.never = total(r.never_by_name);
    r.beyond_never = resident_beyond(r.hidden_by_name, r.never_by_name);
    return {};
}

// Signed in and connected, then hidden with the view released at once and settled as the
// never-shown one: the program's tree is the program and its core alone.
std::expected<void, std::string> connected_round(Round& r, int round) {
    App app("measure-connected-" + std::to_string(round), "velq-view-e2e");
    if (auto started = start_apart(app, 0, true); !started) return started;
    if (!hide_and_release(app)) return std::unexpected("the view did not end:\n" + app.log());
    settle();
    settle();
    const pid_t program = app.first().pid(), core = core_of(program);
    if (core == 0 || descendants(program).size() != 1)
        return std::unexpected(std::string("the program's tree is not the program and its core"));
    const auto by_name = mapped(program);
    r.connected = total(by_name);
    r.core = total(mapped(core));
    r.connected_beyond_never = resident_beyond(by_name, r.never_by_name);
    return {};
}

int measure(int rounds) {
    std::vector<Round> all;
    for (int round = 1; round <= rounds; ++round) {
        Round r;
        for (auto step : {floors(r, round), program_round(r, round, false), program_round(r, round, true),
                          never_shown_round(r, round), connected_round(r, round)}) {
            if (!step) return std::fprintf(stderr, "measure: %s\n", step.error().c_str()), 1;
        }
        std::printf(
            "round %d: PSS MiB shown / hidden: in-process program %.1f / %.1f, program with the view process %.1f / "
            "%.1f (released at once), never shown %.1f | floors: Qt tray icon %.1f, bare page %.1f\n",
            round, r.inproc_shown_mib, r.inproc_hidden_mib, r.view_shown_mib, r.view_hidden_mib, r.never_mib,
            r.tray_mib, r.bare_mib);
        std::printf("round %d: MiB, released: %s | never shown: %s | tray floor: %s\n", round,
                    figures(r.hidden).c_str(), figures(r.never).c_str(), figures(r.tray).c_str());
        std::printf("round %d: the released program beyond the never-shown one, KiB: %s\n", round,
                    r.beyond_never.c_str());
        std::printf(
            "round %d: signed in and connected, hidden and released: the tree (program + core) PSS %.1f MiB, RSS "
            "%.1f | the program: %s | the core: %s | to the tray floor + the core: PSS %.2f (goal 1.5), RSS %.2f\n",
            round, mib(r.connected.pss_kib + r.core.pss_kib), mib(r.connected.rss_kib + r.core.rss_kib),
            figures(r.connected).c_str(), figures(r.core).c_str(), r.ratio(&Mapped::pss_kib),
            r.ratio(&Mapped::rss_kib));
        std::printf("round %d: the connected program beyond the never-shown one, KiB: %s\n", round,
                    r.connected_beyond_never.c_str());
        std::printf(
            "round %d: second launch to the new view's first paint %.0f ms | floor, the bare page's cold first paint "
            "%.0f ms\n",
            round, r.reopen_paint_ms, r.bare_paint_ms);
        std::printf("round %d: the reopen, ms after the second launch:\n%s", round, r.reopen_breakdown.c_str());
        std::printf("round %d: the bare page, ms after its launch:\n%s", round, r.bare_breakdown.c_str());
        std::printf(
            "round %d: round trip get_update_platform, median of 30 means of 20: in-process %.3f ms, through the channel %.3f ms\n",
            round, r.inproc_trip_ms, r.view_trip_ms);
        std::fflush(stdout);
        all.push_back(r);
    }
    auto med = [&](auto of) {
        std::vector<double> v;
        for (const auto& r : all) v.push_back(of(r));
        return median(v);
    };
    auto field = [](double Round::*f) { return [f](const Round& r) { return r.*f; }; };
    auto rss = [](Mapped Round::*f) { return [f](const Round& r) { return mib((r.*f).rss_kib); }; };
    auto pss = [](Mapped Round::*f) { return [f](const Round& r) { return mib((r.*f).pss_kib); }; };
    std::printf(
        "median of %d rounds: hidden PSS %.1f MiB (never shown %.1f; in-process %.1f; tray floor %.1f); hidden RSS "
        "%.1f MiB (never shown %.1f; tray floor %.1f); shown %.1f MiB (in-process %.1f); reopen to paint %.0f ms "
        "(bare page %.0f ms); round trip %.3f ms (in-process %.3f ms)\n",
        rounds, med(field(&Round::view_hidden_mib)), med(field(&Round::never_mib)),
        med(field(&Round::inproc_hidden_mib)), med(field(&Round::tray_mib)), med(rss(&Round::hidden)),
        med(rss(&Round::never)), med(rss(&Round::tray)), med(field(&Round::view_shown_mib)),
        med(field(&Round::inproc_shown_mib)), med(field(&Round::reopen_paint_ms)), med(field(&Round::bare_paint_ms)),
        med(field(&Round::view_trip_ms)), med(field(&Round::inproc_trip_ms)));
    std::printf(
        "median of %d rounds, signed in and connected, hidden and released: the tree PSS %.1f MiB (RSS %.1f; the "
        "program %.1f / %.1f, the core %.1f / %.1f) | the tray floor + the core %.1f MiB PSS (RSS %.1f) | ratio "
        "PSS %.2f (goal 1.5), RSS %.2f\n",
        rounds, med([](const Round& r) { return mib(r.connected.pss_kib + r.core.pss_kib); }),
        med([](const Round& r) { return mib(r.connected.rss_kib + r.core.rss_kib); }), med(pss(&Round::connected)),
        med(rss(&Round::connected)), med(pss(&Round::core)), med(rss(&Round::core)),
        med([](const Round& r) { return mib(r.tray.pss_kib + r.core.pss_kib); }),
        med([](const Round& r) { return mib(r.tray.rss_kib + r.core.rss_kib); }),
        med([](const Round& r) { return r.ratio(&Mapped::pss_kib); }),
        med([](const Round& r) { return r.ratio(&Mapped::rss_kib); }));
    return 0;
}

// ---------------------------------------------------------------- soak

// CPU ticks of a process: its own (utime + stime) and those of its children it has reaped
// (cutime + cstime), the 14th to the 17th fields of its stat line; -1 once it is gone.
long long cpu_ticks(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long sum = 0;
    for (int at = 3; at <= 17 && rest >> field; ++at) {
        if (at >= 14) sum += std::stoll(field);
    }
    return sum;
}

// The ticks of a process tree by command name, "" for its root; a process that ended inside the
// tree is counted by the parent that reaped it.
std::map<std::string, long long> tree_ticks(pid_t root) {
    std::map<std::string, long long> out{{"", std::max(0LL, cpu_ticks(root))}};
    for (const auto& [pid, name] : descendants(root)) out[name] += std::max(0LL, cpu_ticks(pid));
    return out;
}

// Each thread of a process ("name tid") with its ticks (utime + stime) and context switches:
// what ran and how often it woke.
std::map<std::string, std::pair<long long, long long>> threads_of(pid_t pid) {
    std::map<std::string, std::pair<long long, long long>> out;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string stat = read_file(it->path().string() + "/stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        long long ticks = 0;
        for (int at = 3; at <= 15 && rest >> field; ++at) {
            if (at >= 14) ticks += std::stoll(field);
        }
        long long switches = 0;
        std::istringstream status(read_file(it->path().string() + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos)
                switches += std::stoll(line.substr(line.find(':') + 1));
        }
        out[stat.substr(open + 1, close - open - 1) + " " + it->path().filename().string()] = {ticks, switches};
    }
    return out;
}

// What each thread did between two readings, for those that woke at all.
std::string threads_between(const std::map<std::string, std::pair<long long, long long>>& before,
                            const std::map<std::string, std::pair<long long, long long>>& after) {
    std::string out;
    for (const auto& [thread, now] : after) {
        const auto then = before.find(thread);
        const auto was = then == before.end() ? std::pair<long long, long long>{0, 0} : then->second;
        if (now.second == was.second && now.first == was.first) continue;
        out += "; " + thread + ": " + std::to_string(now.first - was.first) + " ticks, " +
               std::to_string(now.second - was.second) + " switches";
    }
    return out.empty() ? "; none" : out;
}

long long total(const std::map<std::string, long long>& ticks) {
    long long sum = 0;
    for (const auto& [name, n] : ticks) sum += n;
    return sum;
}

double percent_of_core(long long ticks, std::chrono::seconds span) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK) * span.count());
}

int open_files(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// Idle CPU of the program's whole tree (the core included), hidden with its view released,
// beside the Qt tray floor's over the same span, both docked in one tray host.
std::expected<void, std::string> soak_idle(std::chrono::seconds span) {
    App app("soak-idle", "velq-view-e2e");
    TrayHost host(app.root().string());
    if (!host.error().empty()) return std::unexpected(host.error());
    if (auto started = start_apart(app, 0, true); !started) return started;
    if (!hide_and_release(app)) return std::unexpected("the view did not end:\n" + app.log());
    const auto folder = app.root() / "tray-floor";
    std::filesystem::create_directories(folder);
    Child tray(VELQ_TRAY_FLOOR_BIN, {}, {}, folder.string(), (folder / "tray.log").string());
    if (!eventually([&] { return read_file((folder / "tray.log").string()).find("ready") != std::string::npos; }))
        return std::unexpected(std::string("the tray floor did not start"));
    settle();
    const pid_t program = app.first().pid();
    const auto program_before = tree_ticks(program);
    const auto threads_before = threads_of(program);
    const auto tray_before = tree_ticks(tray.pid());
    const auto tray_threads_before = threads_of(tray.pid());
    std::this_thread::sleep_for(span);
    const auto program_after = tree_ticks(program);
    const auto threads_after = threads_of(program);
    const auto tray_after = tree_ticks(tray.pid());
    const auto tray_threads_after = threads_of(tray.pid());
    auto part = [&](const std::string& name) {
        const auto a = program_after.find(name), b = program_before.find(name);
        return (a == program_after.end() ? 0 : a->second) - (b == program_before.end() ? 0 : b->second);
    };
    std::printf(
        "idle CPU over %lld s, hidden with the view released, connected: program's tree %.3f %% of a core (the "
        "program %.3f %%, the core %.3f %%, %zu processes) | floor, Qt tray icon %.3f %% | one tick is %.3f %%\n",
        static_cast<long long>(span.count()), percent_of_core(total(program_after) - total(program_before), span),
        percent_of_core(part(""), span), percent_of_core(part("mihomo"), span), descendants(program).size() + 1,
        percent_of_core(total(tray_after) - total(tray_before), span), percent_of_core(1, span));
    std::printf("idle CPU, the program's threads that woke%s\n",
                threads_between(threads_before, threads_after).c_str());
    std::printf("idle CPU, the tray floor's threads that woke%s\n",
                threads_between(tray_threads_before, tray_threads_after).c_str());
    std::fflush(stdout);
    tray.kill_group();
    return {};
}

// A process's memory in KiB: PSS, and what no other process shares and a leak would grow
// (PSS of files mapped by others, such as the libraries, moves as those come and go): its
// private dirty pages, and the PSS of its heap and of its anonymous mappings.
struct OwnMemory {
    long pss = 0, private_dirty = 0, heap = 0, anonymous = 0;
};
OwnMemory own_memory(pid_t pid) {
    std::istringstream smaps(read_file("/proc/" + std::to_string(pid) + "/smaps"));
    OwnMemory m;
    enum { Other, Heap, Anonymous } kind = Other;
    for (std::string line; std::getline(smaps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            std::istringstream head(line);
            std::string range, perms, offset, device, inode, path;
            head >> range >> perms >> offset >> device >> inode >> path;
            kind = path == "[heap]" ? Heap : path.empty() ? Anonymous : Other;
        } else if (line.starts_with("Pss:")) {
            const long kib = std::stol(line.substr(4));
            m.pss += kib;
            if (kind == Heap) m.heap += kib;
            if (kind == Anonymous) m.anonymous += kib;
        } else if (line.starts_with("Private_Dirty:")) {
            m.private_dirty += std::stol(line.substr(14));
        }
    }
    return m;
}

// Shown by a second launch and hidden by the close button `cycles` times, the view released
// after a second each time: the program's memory and open files after the 10th cycle and every
// 50th, and the view processes left.
std::expected<void, std::string> soak_cycles(int cycles) {
    App app("soak-cycles", "velq-view-e2e");
    if (auto started = start_apart(app, 1, false); !started) return started;
    const pid_t program = app.first().pid();
    std::string series;
    OwnMemory at_10, last;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        if (cycle > 1) {
            auto second = app.spawn({}, free_loopback_port());
            if (second->wait(60s) != 0) return std::unexpected("cycle " + std::to_string(cycle) + ": second launch");
            app.connect();
            if (::testing::Test::HasFailure() || !app.wait_visible(true))
                return std::unexpected("cycle " + std::to_string(cycle) + ": no shown page\n" + app.log());
        }
        if (!hide_and_release(app))
            return std::unexpected("cycle " + std::to_string(cycle) + ": the view did not end\n" + app.log());
        if (cycle == 10 || cycle % 50 == 0 || cycle == cycles) {
            settle();
            last = own_memory(program);
            if (cycle == 10) at_10 = last;
            char line[200];
            std::snprintf(line, sizeof line, "%s%d: PSS %.1f, private dirty %.1f (heap %.1f, anonymous %.1f), %d files",
                          series.empty() ? "" : "; ", cycle, mib(last.pss), mib(last.private_dirty), mib(last.heap),
                          mib(last.anonymous), open_files(program));
            series += line;
        }
    }
    std::printf(
        "%d show/hide cycles (released 1 s after each hide): the program from cycle 10 to %d: PSS %+.1f MiB, private "
        "dirty %+.1f MiB; after cycle, MiB: %s | view processes left %zu, web-engine processes %d; program running: "
        "%s\n",
        cycles, cycles, mib(last.pss - at_10.pss), mib(last.private_dirty - at_10.private_dirty), series.c_str(),
        views_of(program).size(), footprint(program).children_named(kWebEngineProcess).second,
        app.first().running() ? "yes" : "no");
    std::fflush(stdout);
    return {};
}

// Whether the connection made at the start is as it was: the program and the same core run, the
// core says it runs, the tray says connected and the proxy store was never written again.
std::string connection_fault(App& app, pid_t core, std::filesystem::file_time_type stored) {
    if (!app.first().running()) return "the program ended";
    if (core_of(app.first().pid()) != core) return "the core is not the one connected";
    if (app.invoke("is_running")["value"] != true) return "the core does not say it runs";
    if (app.invoke("e2e_tray")["value"]["menu"][2]["text"] != "断开连接（关闭系统代理）")
        return "the tray says disconnected";
    std::error_code ec;
    if (!app.store_points_at_core() || std::filesystem::last_write_time(app.proxy_store(), ec) != stored)
        return "the proxy store was written again";
    return "";
}

// The view killed `kills` times while the window is shown and connected.
std::expected<void, std::string> soak_kills(int kills) {
    App app("soak-kills", "velq-view-e2e");
    if (auto started = start_apart(app, 60, true); !started) return started;
    const pid_t core = core_of(app.first().pid());
    const auto stored = std::filesystem::last_write_time(app.proxy_store());
    int back = 0, alive = 0, kept = 0;
    for (int n = 1; n <= kills; ++n) {
        const pid_t view = one_view_of(app.first().pid());
        if (view == 0 || ::kill(view, SIGKILL) != 0) return std::unexpected("kill " + std::to_string(n) + ": no view");
        app.drop_page();
        const bool replaced = eventually([&] {
            const auto views = views_of(app.first().pid());
            return views.size() == 1 && views.front() != view;
        });
        if (app.first().running()) ++alive;
        if (!replaced) return std::unexpected("kill " + std::to_string(n) + ": no new view\n" + app.log());
        app.connect();
        if (::testing::Test::HasFailure() || !app.wait_visible(true))
            return std::unexpected("kill " + std::to_string(n) + ": no shown page\n" + app.log());
        ++back;
        if (const std::string fault = connection_fault(app, core, stored); fault.empty()) {
            ++kept;
        } else {
            std::printf("kill %d: %s\n", n, fault.c_str());
        }
    }
    std::printf(
        "the view killed %d times while shown and connected: program alive after %d, a new view with its page after "
        "%d, the connection as it was after %d\n",
        kills, alive, back, kept);
    std::fflush(stdout);
    return {};
}

// `--measure-trip [rounds]`: the round trip alone, in-process and through the channel, of a
// command answered at once and of one that runs as a task on the runtime (most of them).
int measure_trip(int rounds) {
    const std::vector<std::string> commands = {"get_update_platform", "is_traffic_display_enabled"};
    std::map<std::pair<std::string, bool>, std::vector<double>> trips;
    for (int round = 1; round <= rounds; ++round) {
        for (const bool through_view : {false, true}) {
            App app("trip-" + std::to_string(round) + (through_view ? "-apart" : "-inproc"), "velq-view-e2e",
                    App::Hooks::On, through_view ? VELQUARRINE_BIN : VELQUARRINE_INPROCESS_BIN);
            app.start();
            if (::testing::Test::HasFailure() || !app.wait_visible(true))
                return std::fprintf(stderr, "measure-trip: the program did not show\n%s", app.log().c_str()), 1;
            for (const auto& command : commands) {
                (void)round_trip_means(app.page(), command, 5, 20);  // warm-up
                const double trip = median(round_trip_means(app.page(), command, 30, 20));
                trips[{command, through_view}].push_back(trip);
                std::printf("round %d: round trip %s %s %.3f ms\n", round, command.c_str(),
                            through_view ? "through the channel" : "in-process", trip);
            }
            std::fflush(stdout);
        }
    }
    for (const auto& command : commands) {
        std::printf("median of %d rounds: round trip %s %.3f ms (in-process %.3f ms)\n", rounds, command.c_str(),
                    median(trips[{command, true}]), median(trips[{command, false}]));
    }
    return 0;
}

int soak(int argc, char** argv) {
    std::vector<std::string> parts(argv, argv + argc);
    if (parts.empty()) parts = {"idle", "cycles", "kills"};
    for (const auto& part : parts) {
        std::expected<void, std::string> done;
        if (part == "idle") {
            done = soak_idle(30s);
        } else if (part == "cycles") {
            done = soak_cycles(200);
        } else if (part == "kills") {
            done = soak_kills(20);
        } else {
            return std::fprintf(stderr, "usage: velq_view_e2e --measure-soak [idle] [cycles] [kills]\n"), 2;
        }
        if (!done) return std::fprintf(stderr, "measure-soak %s: %s\n", part.c_str(), done.error().c_str()), 1;
    }
    return 0;
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--measure-soak") return velq::e2e::soak(argc - 2, argv + 2);
    if (argc >= 2 && std::string(argv[1]) == "--measure-trip")
        return velq::e2e::measure_trip(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3);
    return velq::e2e::run_driver(argc, argv, velq::e2e::measure);
}
