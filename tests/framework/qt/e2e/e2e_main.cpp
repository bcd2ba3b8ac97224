// Drives the demo program through the web engine's DevTools port: page from the application
// scheme, command round trips, events, storage across restarts, single instance, exit.
// `velq_shell_e2e --measure` prints start-up time and memory instead of running the tests.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child.hpp"
#include "devtools.hpp"

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPagePrefix = "velquarrine://localhost/";
constexpr const char* kUserAgent = "Velquarrine-Desktop/9.8.7-e2e";

// One demo program with its own data folder, identifier and DevTools port.
class Demo {
public:
    explicit Demo(const std::string& name) {
        root_ = fs::temp_directory_path() / ("velq-shell-e2e-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "config");
        identifier_ = "app.velquarrine.e2e-" + name + "-" + std::to_string(::getpid());
    }
    ~Demo() {
        first_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::map<std::string, std::string> env(int port) const {
        return {{"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"},
                {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(port)},
                {"VELQUARRINE_DATA_DIR", (root_ / "data").string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"VELQ_DEMO_IDENTIFIER", identifier_},
                {"VELQ_DEMO_USER_AGENT", kUserAgent},
                {"VELQUARRINE_LOG", "debug"}};
    }

    std::unique_ptr<Child> spawn(const std::vector<std::string>& args, const fs::path& cwd, int port) {
        return std::make_unique<Child>(VELQ_SHELL_DEMO, args, env(port), cwd.string(), output().string());
    }

    // Starts the first instance and connects to its page.
    void start() {
        port_ = free_loopback_port();
        first_ = spawn({}, root_, port_);
        connect();
    }

    void connect() {
        auto client = DevTools::connect(port_, kPagePrefix, 60s);
        ASSERT_TRUE(client.has_value()) << client.error() << "\n" << read_file(output().string());
        page_ = std::move(*client);
        ASSERT_TRUE(page_->wait_true("document.readyState === 'complete' && typeof window.velquarrine === 'object'", 30s))
            << read_file(output().string());
    }

    json eval(const std::string& expression) {
        auto value = page_->eval(expression);
        EXPECT_TRUE(value.has_value()) << expression << " -> " << value.error();
        return value ? *value : json();
    }

    // Runs an invoke and reports {ok, value} or {ok:false, error} so that rejections are visible.
    json invoke(const std::string& name, const json& args = json::object()) {
        return eval("window.velquarrine.invoke(" + json(name).dump() + ", " + args.dump() +
                    ").then(v => ({ok: true, value: v}), e => ({ok: false, error: e}))");
    }

    // Starts a command without waiting for its answer (for commands that end the process).
    void fire(const std::string& name, const json& args = json::object()) {
        EXPECT_EQ(eval("setTimeout(() => window.velquarrine.invoke(" + json(name).dump() + ", " + args.dump() +
                       "), 100); true"),
                  true);
    }

    fs::path output() const { return root_ / "demo.log"; }
    const fs::path& root() const { return root_; }
    Child& first() { return *first_; }
    DevTools& page() { return *page_; }
    int port() const { return port_; }
    void drop_page() { page_.reset(); }

private:
    fs::path root_;
    std::string identifier_;
    int port_ = 0;
    std::unique_ptr<Child> first_;
    std::unique_ptr<DevTools> page_;
};

TEST(ShellE2E, PageFromAppSchemeAndCommandRoundTrips) {
    Demo demo("invoke");
    ASSERT_NO_FATAL_FAILURE(demo.start());

    EXPECT_EQ(demo.eval("location.href"), "velquarrine://localhost/index.html");
    EXPECT_EQ(demo.eval("document.title"), "Velquarrine");
    EXPECT_EQ(demo.eval("navigator.userAgent"), kUserAgent);

    json args = {{"a", 1}, {"nested", {{"list", {1, "two", nullptr}}}}, {"text", "héllo ✓"}};
    EXPECT_EQ(demo.invoke("echo", args), (json{{"ok", true}, {"value", args}}));
    EXPECT_EQ(demo.invoke("slow"), (json{{"ok", true}, {"value", "late"}}));
    // Rejections carry the program's text as a plain string.
    EXPECT_EQ(demo.invoke("fail"), (json{{"ok", false}, {"error", "failure text"}}));
    EXPECT_EQ(demo.invoke("no_such_command"), (json{{"ok", false}, {"error", "Command no_such_command not found"}}));
    EXPECT_EQ(demo.invoke("Echo"), (json{{"ok", false}, {"error", "Command Echo not found"}}));
    EXPECT_EQ(demo.invoke("drop"), (json{{"ok", false}, {"error", "command drop ended without an answer"}}));
    EXPECT_EQ(demo.invoke("typed", {{"enabled", true}, {"port", 70000}}),
              (json{{"ok", false},
                    {"error", "command typed: invalid key `port`: expected an integer from 0 to 65535, got number 70000"}}));
    EXPECT_EQ(demo.invoke("typed", {{"port", 80}}),
              (json{{"ok", false}, {"error", "command typed: missing required key `enabled`"}}));

    // Many calls at once each get their own answer.
    EXPECT_EQ(demo.eval("Promise.all([...Array(50).keys()].map(i => window.velquarrine.invoke('echo', {i})))"
                        ".then(r => r.every((v, i) => v.i === i))"),
              true);

    // The page cannot replace the bridge, and the channel object stays private.
    EXPECT_EQ(demo.eval("(() => { try { window.velquarrine = null; } catch (e) {} "
                        "return typeof window.velquarrine.invoke === 'function' && typeof QWebChannel === 'undefined'; })()"),
              true);
    // A frame of the page gets no channel.
    EXPECT_EQ(demo.eval("new Promise(r => { const f = document.createElement('iframe'); f.src = 'about:blank';"
                        " f.onload = () => r(typeof f.contentWindow.velquarrine === 'undefined' &&"
                        " typeof f.contentWindow.qt === 'undefined'); document.body.appendChild(f); })"),
              true);
}

TEST(ShellE2E, EmittedEventsReachPageAndProgramListenersUntilUnlisten) {
    Demo demo("events");
    ASSERT_NO_FATAL_FAILURE(demo.start());

    demo.eval("window.__got = []; window.velquarrine.listen('tick', e => window.__got.push(e))"
              ".then(un => { window.__unlisten = un; return true; })");
    demo.eval("window.__other = 0; window.velquarrine.listen('tock', () => window.__other++).then(() => true)");
    EXPECT_EQ(demo.invoke("emit", {{"event", "tick"}, {"payload", {{"n", 1}}}})["ok"], true);
    ASSERT_TRUE(demo.page().wait_true("window.__got.length === 1", 5s));
    EXPECT_EQ(demo.eval("window.__got[0].event"), "tick");
    EXPECT_EQ(demo.eval("window.__got[0].payload"), (json{{"n", 1}}));
    EXPECT_EQ(demo.eval("window.__other"), 0);

    demo.eval("window.__unlisten(); true");
    EXPECT_EQ(demo.invoke("emit", {{"event", "tick"}, {"payload", 2}})["ok"], true);
    EXPECT_EQ(demo.invoke("emit", {{"event", "tock"}, {"payload", nullptr}})["ok"], true);
    ASSERT_TRUE(demo.page().wait_true("window.__other === 1", 5s));
    EXPECT_EQ(demo.eval("window.__got.length"), 1);

    // The program's own listener saw both "tick" events in order.
    json seen;
    for (int i = 0; i < 100; ++i) {
        seen = demo.invoke("program_events")["value"];
        if (seen.size() == 2) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(seen, (json{{{"name", "tick"}, {"payload", {{"n", 1}}}}, {{"name", "tick"}, {"payload", 2}}}));
}

TEST(ShellE2E, LocalStorageSurvivesRestartOfTheProcessAndExitRaisesBothRunEvents) {
    Demo demo("storage");
    ASSERT_NO_FATAL_FAILURE(demo.start());
    demo.eval("localStorage.setItem('velquarrine:theme', 'dark'); true");
    demo.fire("exit", {{"code", 3}});
    demo.drop_page();
    auto code = demo.first().wait(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 3);
    std::string log = read_file(demo.output().string());
    EXPECT_NE(log.find("demo: exit-requested 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("demo: exit 3\n"), std::string::npos) << log;
    EXPECT_LT(log.find("exit-requested 3"), log.find("demo: exit 3"));

    ASSERT_NO_FATAL_FAILURE(demo.start());
    EXPECT_EQ(demo.eval("localStorage.getItem('velquarrine:theme')"), "dark");

    // restart(): this process ends with 0 after both run events, a new one starts with the
    // same arguments and finds the storage (it stays in the process group, so teardown ends it).
    demo.fire("restart");
    demo.drop_page();
    code = demo.first().wait(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    ASSERT_NO_FATAL_FAILURE(demo.connect());
    EXPECT_EQ(demo.eval("localStorage.getItem('velquarrine:theme')"), "dark");
    EXPECT_EQ(demo.invoke("window_state")["value"]["visible"], true);
    log = read_file(demo.output().string());
    EXPECT_EQ(log.find("restart:"), std::string::npos) << log;
}

TEST(ShellE2E, SecondLaunchHandsOverArgumentsAndEnds) {
    Demo demo("single");
    ASSERT_NO_FATAL_FAILURE(demo.start());

    // Closing the main window asks the program, which hides it.
    demo.invoke("close_main");
    bool hidden = false;
    for (int i = 0; i < 100 && !hidden; ++i) {
        hidden = demo.invoke("window_state")["value"]["visible"] == false;
        if (!hidden) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(hidden);
    EXPECT_TRUE(demo.first().running());

    fs::path cwd = demo.root() / "elsewhere";
    fs::create_directories(cwd);
    auto second = demo.spawn({"--flag", "two words", ""}, cwd, free_loopback_port());
    auto code = second->wait(30s);
    ASSERT_TRUE(code.has_value()) << read_file(demo.output().string());
    EXPECT_EQ(*code, 0);

    json handed;
    for (int i = 0; i < 100; ++i) {
        handed = demo.invoke("second_instances")["value"];
        if (handed.size() == 1) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(handed, (json{{{"args", {"--flag", "two words", ""}}, {"cwd", fs::canonical(cwd).string()}}}));
    EXPECT_EQ(demo.invoke("window_state")["value"]["visible"], true);
    EXPECT_TRUE(demo.first().running());
}

TEST(ShellE2E, TrayQuitExitsWithCodeZero) {
    Demo demo("tray");
    ASSERT_NO_FATAL_FAILURE(demo.start());
    EXPECT_EQ(demo.invoke("tray_click", {{"id", "nope"}})["value"], false);
    demo.fire("tray_click", {{"id", "quit"}});
    demo.drop_page();
    auto code = demo.first().wait(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

// With a tray host on the display the real tray icon mirrors the model.
TEST(ShellE2E, RealTrayFollowsModelChangesAndQuits) {
    const char* trayer = "/usr/bin/trayer";
    if (::access(trayer, X_OK) != 0) GTEST_SKIP() << "trayer is not installed";
    Demo demo("realtray");
    Child host(trayer, {"--edge", "top", "--width", "10"}, {}, demo.root().string(), (demo.root() / "trayer.log").string());
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(host.running()) << read_file((demo.root() / "trayer.log").string());

    ASSERT_NO_FATAL_FAILURE(demo.start());
    EXPECT_NE(read_file(demo.output().string()).find("tray icon 'main-tray' shown in the system tray"), std::string::npos)
        << read_file(demo.output().string());
    EXPECT_EQ(demo.invoke("tray_update"), (json{{"ok", true}, {"value", 4}}));
    EXPECT_EQ(demo.invoke("echo", {{"still", "alive"}})["ok"], true);
    demo.fire("tray_click", {{"id", "quit"}});
    demo.drop_page();
    auto code = demo.first().wait(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

// ---------------------------------------------------------------- measurement

int measure(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        Demo demo("measure" + std::to_string(round));
        int port = free_loopback_port();
        auto wall_start = std::chrono::system_clock::now();
        auto steady_start = std::chrono::steady_clock::now();
        auto child = demo.spawn({}, demo.root(), port);
        auto page = DevTools::connect(port, kPagePrefix, 60s);
        if (!page) {
            std::fprintf(stderr, "measure: %s\n", page.error().c_str());
            return 1;
        }
        (*page)->wait_true("document.readyState === 'complete' && performance.timing.loadEventEnd > 0", 30s);
        auto load_end = (*page)->eval("performance.timing.loadEventEnd");
        double since_spawn = 0;
        if (load_end && load_end->is_number()) {
            auto start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_start.time_since_epoch()).count();
            since_spawn = load_end->get<double>() - static_cast<double>(start_ms);
        }
        auto seen_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steady_start).count();
        std::this_thread::sleep_for(2s);
        Memory main = memory_of(child->pid());
        long rss = main.rss_kib, pss = main.pss_kib;
        std::string kids;
        int web_processes = 0;
        for (const auto& [pid, name] : descendants(child->pid())) {
            Memory m = memory_of(pid);
            rss += m.rss_kib;
            pss += m.pss_kib;
            if (name.find("QtWebEngine") != std::string::npos) ++web_processes;
            kids += " " + name + "(" + std::to_string(m.rss_kib / 1024) + "/" + std::to_string(m.pss_kib / 1024) + ")";
        }
        std::printf("round %d: start to page load event %.0f ms (seen by the driver after %lld ms)\n", round + 1,
                    since_spawn, static_cast<long long>(seen_ms));
        std::printf("round %d: memory MiB rss/pss: program %ld/%ld, children%s; total rss %ld pss %ld (%d web-engine processes)\n",
                    round + 1, main.rss_kib / 1024, main.pss_kib / 1024, kids.c_str(), rss / 1024, pss / 1024,
                    web_processes);
    }
    return 0;
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--measure") {
        return velq::e2e::measure(argc >= 3 ? std::atoi(argv[2]) : 3);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
