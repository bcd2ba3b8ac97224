// Drives the demo program through the web engine's DevTools port: page from the application
// scheme, command round trips, events, storage across restarts, single instance, exit.
// `velq_shell_e2e --measure` prints start-up time and memory instead of running the tests.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "program.hpp"

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kUserAgent = "Velquarrine-Desktop/9.8.7-e2e";

// One demo program with its own data folder, identifier and DevTools port.
class Demo : public Program {
public:
    explicit Demo(const std::string& name)
        : Program({.binary = VELQ_SHELL_DEMO,
                   .scratch = "velq-shell-e2e-" + name,
                   .log_name = "demo.log",
                   .log_level = "debug"}) {
        set_env("VELQ_DEMO_IDENTIFIER", per_process("app.velquarrine.e2e-" + name));
        set_env("VELQ_DEMO_USER_AGENT", kUserAgent);
    }
    using Program::set_env;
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
                    {"error",
                     "invalid args `port` for command `typed`: invalid value: integer `70000`, expected u16"}}));
    EXPECT_EQ(demo.invoke("typed", {{"port", 80}}),
              (json{{"ok", false},
                    {"error",
                     "invalid args `enabled` for command `typed`: command typed missing required key enabled"}}));

    // Many calls at once each get their own answer.
    EXPECT_EQ(demo.eval("Promise.all([...Array(50).keys()].map(i => window.velquarrine.invoke('echo', {i})))"
                        ".then(r => r.every((v, i) => v.i === i))"),
              true);

    // The page cannot replace the bridge, and the channel object stays private.
    EXPECT_EQ(demo.eval(
                  "(() => { try { window.velquarrine = null; } catch (e) {} "
                  "return typeof window.velquarrine.invoke === 'function' && typeof QWebChannel === 'undefined'; })()"),
              true);
    // A frame of the page gets no channel.
    EXPECT_EQ(demo.eval("new Promise(r => { const f = document.createElement('iframe'); f.src = 'about:blank';"
                        " f.onload = () => r(typeof f.contentWindow.velquarrine === 'undefined' &&"
                        " typeof f.contentWindow.qt === 'undefined'); document.body.appendChild(f); })"),
              true);
}

TEST(ShellE2E, LongAnswersRepeatedUnchangedAreHandedOverOnce) {
    Demo demo("reuse");
    ASSERT_NO_FATAL_FAILURE(demo.start());
    // Answered at once (echo) and from another thread (slow_echo); 1,000 nodes is over 16 KiB.
    const std::string script = R"((async () => {
      'use strict';
      const v = window.velquarrine;
      const big = { nodes: [...Array(1000).keys()].map(i => ({ history: [{ delay: i }], name: '🇭🇰 节点 ' + i })) };
      const text = JSON.stringify(big);  // keys in the program's order: sorted
      const out = {};
      for (const cmd of ['echo', 'slow_echo']) {
        const a = await v.invoke(cmd, big);
        const b = await v.invoke(cmd, big);
        const changed = await v.invoke(cmd, { ...big, more: 1 });
        const c = await v.invoke(cmd, big);
        const together = await Promise.all([0, 1, 2].map(() => v.invoke(cmd, big)));
        const small = await v.invoke(cmd, { n: 1 });
        let write = 'allowed';
        try { a.nodes[3].name = 'changed'; } catch (e) { write = 'refused'; }
        out[cmd] = {
          whole: JSON.stringify(a) === text,
          reused: a === b,
          changed: changed.more === 1 && changed !== a,
          newValueAfterChange: c !== a && JSON.stringify(c) === text,
          together: together.every(x => JSON.stringify(x) === text),
          frozen: Object.isFrozen(small) && write === 'refused' && a.nodes[3].name === '🇭🇰 节点 3',
        };
      }
      return out;
    })())";
    const json every = {{"whole", true},    {"reused", true}, {"changed", true}, {"newValueAfterChange", true},
                        {"together", true}, {"frozen", true}};
    EXPECT_EQ(demo.eval(script), (json{{"echo", every}, {"slow_echo", every}}));

    // A reloaded page holds nothing: it is sent the whole answer again, then reuses it.
    demo.eval("window.__old = true; location.reload(); true");
    ASSERT_TRUE(
        demo.page().wait_true("!window.__old && document.readyState === 'complete' && !!window.velquarrine", 10s));
    EXPECT_EQ(demo.eval(script), (json{{"echo", every}, {"slow_echo", every}}));
}

// Call ids start again at 1 in a reloaded page: an answer given late to the page before the
// reload must not settle the new page's call of the same id, whatever it holds.
TEST(ShellE2E, AnAnswerToThePageBeforeAReloadNeverSettlesACallOfTheNewPage) {
    Demo demo("reload");
    ASSERT_NO_FATAL_FAILURE(demo.start());
    // The first call of each page has the same id.
    EXPECT_EQ(demo.eval("window.velquarrine.invoke('hold', {}); true"), true);
    demo.eval("window.__old = true; location.reload(); true");
    ASSERT_TRUE(
        demo.page().wait_true("!window.__old && document.readyState === 'complete' && !!window.velquarrine", 10s));
    EXPECT_EQ(demo.eval("window.__mine = window.velquarrine.invoke('hold', {})"
                        ".then(v => ({ok: true, value: v}), e => ({ok: false, error: e})); true"),
              true);

    // Long enough to be kept under a tag, so the old page's answer would carry one.
    const json old_value = std::string(20 * 1024, 'o');
    EXPECT_EQ(demo.invoke("release", {{"index", 0}, {"value", old_value}}), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(demo.eval("new Promise(r => setTimeout(() => r(true), 200))"), true);
    EXPECT_EQ(demo.invoke("release", {{"index", 1}, {"value", "mine"}}), (json{{"ok", true}, {"value", nullptr}}));
    // Only the start of what settled it, so that a long value fails readably.
    EXPECT_EQ(demo.eval("window.__mine.then(r => JSON.stringify(r).slice(0, 40))"), R"({"ok":true,"value":"mine"})");
}

TEST(ShellE2E, EmittedEventsReachPageAndProgramListenersUntilUnlisten) {
    Demo demo("events");
    ASSERT_NO_FATAL_FAILURE(demo.start());

    demo.eval(
        "window.__got = []; window.velquarrine.listen('tick', e => window.__got.push(e))"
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
    json seen = demo.value_when("program_events", [](json v) { return v.size() == 2; });
    EXPECT_EQ(seen, (json{{{"name", "tick"}, {"payload", {{"n", 1}}}}, {{"name", "tick"}, {"payload", 2}}}));
}

// A notice raised before the page listens (the start-up's, while the page loads) waits for the
// page's first listener of its name; a plain event then is gone.
TEST(ShellE2E, KeptEventsWaitForThePagesFirstListener) {
    Demo demo("kept");
    ASSERT_NO_FATAL_FAILURE(demo.start());

    EXPECT_EQ(demo.invoke("emit_kept", {{"event", "notice"}, {"payload", "first"}})["ok"], true);
    EXPECT_EQ(demo.invoke("emit_kept", {{"event", "notice"}, {"payload", "second"}})["ok"], true);
    EXPECT_EQ(demo.invoke("emit", {{"event", "notice"}, {"payload", "plain"}})["ok"], true);
    EXPECT_EQ(demo.invoke("emit_kept", {{"event", "other"}, {"payload", "elsewhere"}})["ok"], true);
    demo.eval(
        "window.__notices = []; window.velquarrine.listen('notice', e => window.__notices.push(e.payload))"
        ".then(() => true)");
    ASSERT_TRUE(demo.page().wait_true("window.__notices.length === 2", 5s));
    EXPECT_EQ(demo.eval("window.__notices"), (json{"first", "second"}));

    // Once it listens, a kept event goes at once, and only once; another name's stays kept.
    EXPECT_EQ(demo.invoke("emit_kept", {{"event", "notice"}, {"payload", "third"}})["ok"], true);
    ASSERT_TRUE(demo.page().wait_true("window.__notices.length === 3", 5s));
    demo.eval(
        "window.__others = []; window.velquarrine.listen('notice', () => 0)"
        ".then(() => window.velquarrine.listen('other', e => window.__others.push(e.payload)))"
        ".then(() => true)");
    ASSERT_TRUE(demo.page().wait_true("window.__others.length === 1", 5s));
    EXPECT_EQ(demo.eval("window.__others"), (json{"elsewhere"}));
    EXPECT_EQ(demo.eval("window.__notices"), (json{"first", "second", "third"}));
}

TEST(ShellE2E, LocalStorageSurvivesRestartOfTheProcessAndExitRaisesBothRunEvents) {
    Demo demo("storage");
    ASSERT_NO_FATAL_FAILURE(demo.start());
    demo.eval("localStorage.setItem('velquarrine:theme', 'dark'); true");
    auto code = demo.end_with("exit", {{"code", 3}});
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 3);
    std::string log = demo.log();
    EXPECT_NE(log.find("demo: exit-requested 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("demo: exit 3\n"), std::string::npos) << log;
    EXPECT_LT(log.find("exit-requested 3"), log.find("demo: exit 3"));

    ASSERT_NO_FATAL_FAILURE(demo.start());
    EXPECT_EQ(demo.eval("localStorage.getItem('velquarrine:theme')"), "dark");

    // restart(): this process ends with 0 after both run events, a new one starts with the
    // same arguments and finds the storage (it stays in the process group, so teardown ends it).
    code = demo.end_with("restart");
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    ASSERT_NO_FATAL_FAILURE(demo.connect());
    EXPECT_EQ(demo.eval("localStorage.getItem('velquarrine:theme')"), "dark");
    EXPECT_EQ(demo.invoke("window_state")["value"]["visible"], true);
    log = demo.log();
    EXPECT_EQ(log.find("restart:"), std::string::npos) << log;
}

TEST(ShellE2E, SecondLaunchHandsOverArgumentsAndEnds) {
    Demo demo("single");
    ASSERT_NO_FATAL_FAILURE(demo.start());

    // Closing the main window asks the program, which hides it.
    demo.invoke("close_main");
    bool hidden = demo.value_when("window_state", [](json v) { return v["visible"] == false; })["visible"] == false;
    EXPECT_TRUE(hidden);
    EXPECT_TRUE(demo.first().running());

    fs::path cwd = demo.root() / "elsewhere";
    fs::create_directories(cwd);
    // The X11 launcher's startup id goes along: the toolkit takes it out of the environment as
    // it starts, before the launch is handed over.
    demo.set_env("DESKTOP_STARTUP_ID", "launcher-1_TIME4242");
    auto second = demo.spawn({"--flag", "two words", ""}, free_loopback_port(), cwd);
    auto code = second->wait(30s);
    ASSERT_TRUE(code.has_value()) << demo.log();
    EXPECT_EQ(*code, 0);

    json handed = demo.value_when("second_instances", [](json v) { return v.size() == 1; });
    EXPECT_EQ(handed, (json{{{"args", {"--flag", "two words", ""}},
                             {"cwd", fs::canonical(cwd).string()},
                             {"token", "launcher-1_TIME4242"}}}));
    EXPECT_EQ(demo.invoke("window_state")["value"]["visible"], true);
    EXPECT_TRUE(demo.first().running());
}

// A second launch waits for a first instance that holds the lock but does not answer (stopped
// here); asked to end meanwhile, it ends then, not when its wait runs out (10 s and more).
TEST(ShellE2E, SecondLaunchAskedToEndWhileWaitingEnds) {
    Demo demo("waiting");
    ASSERT_NO_FATAL_FAILURE(demo.start());
    const pid_t first = demo.first().pid();
    ASSERT_EQ(0, ::kill(first, SIGSTOP));
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{first};

    const std::string waiting = "another instance holds the lock";
    const auto before = demo.log();
    auto second = demo.spawn({}, free_loopback_port());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (demo.log().find(waiting, before.size()) == std::string::npos && second->running() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(demo.log().find(waiting, before.size()), std::string::npos) << demo.log();
    ASSERT_TRUE(second->running()) << demo.log();

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(0, ::kill(second->pid(), SIGTERM));
    // Well inside the wait, which gives up only after 10 s with "did not answer".
    auto code = second->wait(8s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::printf("second launch ended %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
    ASSERT_TRUE(code.has_value()) << demo.log();
    EXPECT_EQ(*code, -SIGTERM) << demo.log();
    EXPECT_EQ(demo.log().find("did not answer"), std::string::npos) << demo.log();
}

TEST(ShellE2E, TrayQuitExitsWithCodeZero) {
    Demo demo("tray");
    ASSERT_NO_FATAL_FAILURE(demo.start());
    EXPECT_EQ(demo.invoke("tray_click", {{"id", "nope"}})["value"], false);
    auto code = demo.end_with("tray_click", {{"id", "quit"}});
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

// With a tray host on the display the real tray icon mirrors the model.
TEST(ShellE2E, RealTrayFollowsModelChangesAndQuits) {
    if (::access("/usr/bin/trayer", X_OK) != 0) GTEST_SKIP() << "trayer is not installed";
    Demo demo("realtray");
    TrayHost host(demo.root().string());
    ASSERT_EQ(host.error(), "");

    ASSERT_NO_FATAL_FAILURE(demo.start());
    EXPECT_NE(demo.log().find("tray icon 'main-tray' shown in the system tray"), std::string::npos) << demo.log();
    EXPECT_EQ(demo.invoke("tray_update"), (json{{"ok", true}, {"value", 4}}));
    EXPECT_EQ(demo.invoke("echo", {{"still", "alive"}})["ok"], true);
    auto code = demo.end_with("tray_click", {{"id", "quit"}});
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

// ---------------------------------------------------------------- measurement

int measure(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        Demo demo("measure" + std::to_string(round));
        auto launch = timed_launch(demo);
        if (!launch) {
            std::fprintf(stderr, "measure: %s\n", launch.error().c_str());
            return 1;
        }
        std::this_thread::sleep_for(2s);
        Footprint memory = footprint(launch->child->pid());
        const Memory children = memory.children_total();
        std::string kids;
        int web_processes = 0;
        for (const auto& [name, m] : memory.children) {
            if (name.find("QtWebEngine") != std::string::npos) ++web_processes;
            kids += " " + name + "(" + std::to_string(m.rss_kib / 1024) + "/" + std::to_string(m.pss_kib / 1024) + ")";
        }
        std::printf("round %d: start to page load event %.0f ms (seen by the driver after %lld ms)\n", round + 1,
                    launch->load_ms, launch->seen_ms);
        std::printf(
            "round %d: memory MiB rss/pss: program %ld/%ld, children%s; total rss %ld pss %ld (%d web-engine processes)\n",
            round + 1, memory.program.rss_kib / 1024, memory.program.pss_kib / 1024, kids.c_str(),
            (memory.program.rss_kib + children.rss_kib) / 1024, (memory.program.pss_kib + children.pss_kib) / 1024,
            web_processes);
    }
    return 0;
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv, velq::e2e::measure); }
