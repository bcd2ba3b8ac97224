// The window's own process (velquarrine-view), first with the program's side of it played by
// this test, then under the program itself (VELQUARRINE_VIEW_PROCESS=1):
// the real page's calls reach the program's dispatch over the channel and its answers and
// events reach the page; a view killed while shown comes back with its page, one killed while
// hidden stays gone until the window is shown again, and a renderer that ends inside a view is
// replaced with the page loaded again; the program never starts the web engine itself, carries
// on when its view is killed, and a second launch shows the window through a new view. Driven
// through the view's DevTools port, under a virtual display. `--measure [rounds]` prints the
// figures of the window's process instead, each beside its floor (memory shown and hidden, a
// second launch to the painted window, a command's round trip).
#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
            if (request.name() != "velq_echo") return false;
            request.responder().resolve(json{{"echo", request.args()}, {"from", "program"}});
            return true;
        };
        view_ = std::make_unique<shell::RemoteView>(io_.get_executor(), clock_, options, std::move(gate),
                                                    std::move(seams));
    }

    ~ViewProcess() override {
        page_.reset();
        view_->shutdown();
        clock_.advance(24h);
        EXPECT_TRUE(eventually([&] { return view_->status().pid == 0; }));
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

class ProgramWithViewProcess : public ::testing::Test {
protected:
    explicit ProgramWithViewProcess(const std::string& name = "view") : app_(name, "velq-view-e2e") {
        app_.set_variable("VELQUARRINE_VIEW_PROCESS", "1");
    }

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

TEST_F(ProgramWithViewProcess, ASecondLaunchShowsTheWindowThroughANewView) {
    settings({{"windowReleaseDelay", 0}});
    app_.start();
    const pid_t first = one_view();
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

// ---------------------------------------------------------------- measurement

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

struct Round {
    double bare_paint_ms = -1;
    double bare_mib = -1;
    double tray_mib = -1;
    double inproc_shown_mib = -1, inproc_hidden_mib = -1, inproc_trip_ms = -1;
    double view_shown_mib = -1, view_hidden_mib = -1, view_trip_ms = -1, reopen_paint_ms = -1;
};

// Settled for a moment before memory is read: what start-up and the hide leave behind.
void settle() { std::this_thread::sleep_for(5s); }

std::expected<void, std::string> floors(Round& r, int round) {
    BarePage bare(VELQ_BARE_PAGE_BIN);
    if (auto launched = bare.launch(); !launched) return launched;
    r.bare_paint_ms = first_paint_after(bare.page(), bare.spawned());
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
    tray.kill_group();
    std::filesystem::remove_all(folder);
    return {};
}

std::expected<void, std::string> program_round(Round& r, int round, bool apart) {
    App app((apart ? "measure-apart-" : "measure-inproc-") + std::to_string(round), "velq-view-e2e");
    if (apart) {
        app.set_variable("VELQUARRINE_VIEW_PROCESS", "1");
        // Released as soon as it is hidden: the figure the release delay leads to.
        const auto folder = app.root() / "data" / "mirvek-configs";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "configs.json") << R"({"windowReleaseDelay":0})";
    }
    app.start();
    if (::testing::Test::HasFailure()) return std::unexpected("the program did not start:\n" + app.log());
    if (!app.wait_visible(true)) return std::unexpected(std::string("the window did not show"));
    const double trip = median(round_trips(app.page(), "get_update_platform", 300));
    settle();
    const double shown = mib(tree_pss(app.first().pid()));
    app.fire("e2e_close_main");
    app.drop_page();
    if (apart && !eventually([&] { return views_of(app.first().pid()).empty(); }))
        return std::unexpected(std::string("the view did not end"));
    settle();
    const double hidden = mib(tree_pss(app.first().pid()));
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
    return {};
}

int measure(int rounds) {
    std::vector<Round> all;
    for (int round = 1; round <= rounds; ++round) {
        Round r;
        for (auto step : {floors(r, round), program_round(r, round, false), program_round(r, round, true)}) {
            if (!step) return std::fprintf(stderr, "measure: %s\n", step.error().c_str()), 1;
        }
        std::printf(
            "round %d: PSS MiB shown / hidden: in-process program %.1f / %.1f, program with the view process %.1f / "
            "%.1f (released at once) | floors: Qt tray icon %.1f, bare page %.1f\n",
            round, r.inproc_shown_mib, r.inproc_hidden_mib, r.view_shown_mib, r.view_hidden_mib, r.tray_mib,
            r.bare_mib);
        std::printf(
            "round %d: second launch to the new view's first paint %.0f ms | floor, the bare page's cold first paint "
            "%.0f ms\n",
            round, r.reopen_paint_ms, r.bare_paint_ms);
        std::printf(
            "round %d: round trip get_update_platform, median: in-process %.3f ms, through the channel %.3f ms\n",
            round, r.inproc_trip_ms, r.view_trip_ms);
        std::fflush(stdout);
        all.push_back(r);
    }
    auto med = [&](double Round::*field) {
        std::vector<double> v;
        for (const auto& r : all) v.push_back(r.*field);
        return median(v);
    };
    std::printf(
        "median of %d rounds: hidden PSS %.1f MiB (in-process %.1f; tray floor %.1f); shown %.1f MiB "
        "(in-process %.1f); reopen to paint %.0f ms (bare page %.0f ms); round trip %.3f ms (in-process "
        "%.3f ms)\n",
        rounds, med(&Round::view_hidden_mib), med(&Round::inproc_hidden_mib), med(&Round::tray_mib),
        med(&Round::view_shown_mib), med(&Round::inproc_shown_mib), med(&Round::reopen_paint_ms),
        med(&Round::bare_paint_ms), med(&Round::view_trip_ms), med(&Round::inproc_trip_ms));
    return 0;
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv, velq::e2e::measure); }
