/*
 * Follows the supervised core process from its start, through the monitor that reads its output
 * and its end, to the two ways of stopping it. spawn_core stores the child with an exit signal and
 * raises a generation number; once that number has moved on, lines and the end of the older child
 * no longer count. stop_core_and_wait waits for the signal and then reports idle, while stop_core
 * kills the child and returns. The tests run real children or a scripted event list and compare
 * the stored state, the events and the proxy calls. Monitors run beside the test, so it has to
 * wait for a condition before it checks what they did.
 */
#include "clash/core_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "clash/state/core_state.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/task.hpp"
#include "framework/runtime/timeout.hpp"
#include "records/status.hpp"
#include "standin.hpp"
#include "framework/runtime/watch.hpp"
#include "../support/core_fixture.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::clash {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::CoreFixture;
using testing::SeenEvent;
using testing::StandinFixture;

// Payloads are compared as text, so the expected one is made by the serializer of the records
// themselves.
const std::string kIdlePayload = records::serialize_core_status(idle_status());

// The payload of an event that carries a single string: the text in quotes, escaped as JSON.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Waits until the monitor of the child whose exit signal this is has finished: its end drops
// the signal's sending side. What it recorded and reported by then is all it ever will.
bool monitor_finished(CoreFixture& f, rt::WatchReceiver<bool> exit_signal) {
    // A condition that is never met leaves two ways out. Either the sender is dropped, which gives
    // an inner error, or a minute passes and the outer result is the failure. Only the first
    // counts as finished.
    auto never = [](bool) { return false; };
    auto waited = f.run(rt::with_timeout(exit_signal.wait_for(never), std::chrono::seconds(60)));
    return waited && !*waited;
}

// The first pid a scripted child wrote to `pid_file`, once it is there; 0 when none came.
int first_recorded_pid(const std::filesystem::path& pid_file) {
    int pid = 0;
    velq::test::eventually(
        [&] {
            std::ifstream in(pid_file);
            // Reading fails while the file is absent or still empty, and the wait then tries
            // again.
            return static_cast<bool>(in >> pid);
        },
        std::chrono::seconds(60));
    return pid;
}

// A scripted "mihomo" that notes its pid and then sleeps, started as the core: its pid (0 when
// it never came up) and the exit signal its monitor holds.
struct SleepingCore {
    int pid = 0;
    rt::WatchReceiver<bool> monitor;
};
SleepingCore spawn_sleeping_core(CoreFixture& f) {
    const auto pid_file = f.dir() / "core.pid";
    // exec turns the shell into sleep, so the pid the shell noted stays the pid of the process
    // that goes on running.
    f.sidecar().use_script(fmt::format("echo $$ >> '{}'\nexec sleep 600", pid_file.string()));
    SleepingCore core;
    if (!spawn_core(lib::core_context(f.app()), f.dir().path().string(), "a.yaml")) return core;
    // The receiver is copied because a later start or stop replaces or removes the stored one, and
    // the test still has to wait for this child's monitor.
    core.monitor = *f.core().lock()->exit_signal;
    core.pid = first_recorded_pid(pid_file);
    return core;
}

// How many log events arrive, and when, depends on the child's output. They are left out so that
// the other events can be compared as an exact sequence.
std::vector<SeenEvent> without_logs(const std::vector<SeenEvent>& events) {
    std::vector<SeenEvent> out;
    for (const auto& e : events) {
        if (e.name != "mihomo-log") out.push_back(e);
    }
    return out;
}

TEST(ExitText, CodeAndSignalAsOptionals) {
    EXPECT_EQ(exit_text(1, std::nullopt), "mihomo exited: code Some(1), signal None");
    EXPECT_EQ(exit_text(std::nullopt, 9), "mihomo exited: code None, signal Some(9)");
    // A code of -1 is still a code: it prints as Some(-1) and is not taken for an absent one.
    EXPECT_EQ(exit_text(-1, std::nullopt), "mihomo exited: code Some(-1), signal None");
    EXPECT_EQ(exit_text(std::nullopt, std::nullopt), "mihomo exited: code None, signal None");
}

TEST(SpawnCore, StartsTheCoreOnTheDataFolderAndItsConfiguration) {
    StandinFixture f;
    const auto pid_file = f.dir() / "pids.jsonl";
    f.sidecar().use_standin({{"STANDIN_CORE_PID_FILE", pid_file.string()}});

    ASSERT_TRUE(f.spawn());
    {
        auto inner = f.core().lock();
        EXPECT_EQ(inner->generation, 1u);
        EXPECT_TRUE(inner->core_child.has_value());
        ASSERT_TRUE(inner->exit_signal.has_value());
        // The signal holds false for as long as the child runs; its monitor turns it true at the
        // end.
        EXPECT_FALSE(inner->exit_signal->borrow());
    }
    ASSERT_TRUE(f.eventually([&] { return std::filesystem::exists(pid_file); }));
    std::string line;
    // The file may exist before its first line is written, so an empty read is tried again.
    ASSERT_TRUE(f.eventually([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(std::getline(in, line)) && !line.empty();
    }));
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["args"],
              nlohmann::json::array({"-d", f.dir().path().string(), "-f", f.standin().config_path().string()}));

    ASSERT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
    // A start on its own sends no status event: the one seen here comes from the stop.
    EXPECT_TRUE(without_logs(f.events()) == std::vector<SeenEvent>({{"mihomo-status", kIdlePayload}}));
}

TEST(SpawnCore, OutputIsRedactedDecodedLossilyAndKept) {
    StandinFixture f("standin-secret-42");
    // 0xff and 0xfe cannot occur in UTF-8, and 0xc3 opens a two-byte character that the end of the
    // text cuts off. Each becomes one replacement character, so two are expected in the first line
    // and one on stderr.
    f.sidecar().use_standin(
        {{"STANDIN_CORE_STDOUT",
          "bad \xff\xfe bytes and standin-secret-42\nfetch https://sub.example/x?token=abc\npassword: hunter2"},
         {"STANDIN_CORE_STDERR", "on stderr \xc3"}});

    ASSERT_TRUE(f.spawn());
    // The core logs lines of its own too: wait for the four scripted ones, on both streams.
    const std::string replacement = "\xEF\xBF\xBD";
    std::vector<std::string> lines;
    auto collect = [&] {
        // events_named gives all events so far, so the list starts afresh on each try; otherwise
        // earlier lines would be counted again.
        lines.clear();
        for (const auto& e : f.events_named("mihomo-log"))
            lines.push_back(nlohmann::json::parse(e.payload).get<std::string>());
        int found = 0;
        for (const auto& l : lines) {
            // The lines with broken bytes are matched by their opening only. A wrong decoding then
            // fails in the checks below, which show the text, and not as a timeout here.
            found += l.starts_with("bad ") || l == "fetch [URL redacted]" || l == "password: [redacted]" ||
                     l.starts_with("on stderr");
        }
        return found >= 4;
    };
    ASSERT_TRUE(f.eventually(collect));
    EXPECT_THAT(lines, ::testing::Contains(fmt::format("bad {0}{0} bytes and [redacted]", replacement)));
    EXPECT_THAT(lines, ::testing::Contains("fetch [URL redacted]"));
    EXPECT_THAT(lines, ::testing::Contains("password: [redacted]"));
    EXPECT_THAT(lines, ::testing::Contains("on stderr " + replacement));
    for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr("standin-secret-42")));

    {
        auto inner = f.core().lock();
        // The kept lines go into the error text after an unexpected exit, so they must be the
        // redacted ones too. The core's own lines are among them, hence the superset.
        const auto& kept = inner->recent_output.lines();
        EXPECT_THAT(std::vector<std::string>(kept.begin(), kept.end()),
                    ::testing::IsSupersetOf({"fetch [URL redacted]", "password: [redacted]"}));
    }
    ASSERT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
}

TEST(MonitorCoreEvents, UnexpectedExitRecordsDisconnectsAndReports) {
    StandinFixture f;
    f.sidecar().use_standin({{"STANDIN_CORE_EXIT_AFTER_MS", "1500"}, {"STANDIN_CORE_EXIT_CODE", "1"}});
    // Not connected and no auto-connect: an exit that is not restarted.
    f.state().system_proxy_enabled.set(false);

    ASSERT_TRUE(f.spawn());
    {
        auto inner = f.core().lock();
        // Set while the child still has most of its 1.5 seconds to run, so the monitor has to turn
        // a ready status into a failed one.
        inner->status = ready_status();
    }
    // mihomo-exit is the last of the three events checked below, so once it is seen the other two
    // are there as well.
    ASSERT_TRUE(f.eventually([&] { return !f.events_named("mihomo-exit").empty(); }));

    const std::string exit = "mihomo exited: code Some(1), signal None";
    const auto events = without_logs(f.events());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "mihomo-status");
    const auto status = nlohmann::json::parse(events[0].payload);
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(status["starting"], false);
    EXPECT_THAT(status["error"].get<std::string>(), StartsWith(exit + "\nRecent mihomo output:\n"));
    EXPECT_GT(status["errorId"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(events[1], (SeenEvent{"connection-changed", "false"}));
    EXPECT_EQ(events[2], (SeenEvent{"mihomo-exit", json_string(exit)}));

    EXPECT_FALSE(f.state().system_proxy_enabled.get());
    // The disconnect is carried out although system_proxy_enabled was already false, and only
    // once.
    EXPECT_EQ(f.proxy().call_count(), 1);
    EXPECT_EQ(f.proxy().ports.at(0), (std::pair<std::uint16_t, std::uint16_t>(4780, 4781)));
    EXPECT_EQ(f.tray().connection_refreshes(), 1);
    {
        auto inner = f.core().lock();
        // The child is cleared, but its signal stays stored with the value true, which lets the
        // later stop return without waiting.
        EXPECT_FALSE(inner->core_child.has_value());
        ASSERT_TRUE(inner->exit_signal.has_value());
        EXPECT_TRUE(inner->exit_signal->borrow());
    }

    // A stop after the unexpected end finds the exit signal set and answers at once.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(without_logs(f.events()).back(), (SeenEvent{"mihomo-status", kIdlePayload}));
}

// A launcher error is kept for the failure report, and the page never sees it as core output.
TEST(MonitorCoreEvents, ALauncherErrorGoesToTheOutputBufferAndNeverToMihomoLog) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    // The monitor is run directly, with no child. It gets the current generation, since events of
    // any other would be dropped as stale.
    const std::uint64_t generation = f.core().lock()->generation;
    // The error stands between two ordinary lines, so the test also shows that reading goes on
    // after it and that the buffer keeps the order.
    std::vector<process::ChildEvent> script = {process::StdoutLine{"before"},
                                               process::StreamError{"read stdout: Broken pipe"},
                                               process::StderrLine{"after"}, process::Terminated{1, std::nullopt}};
    auto [exit_sender, exit_receiver] = rt::watch_channel(false);
    f.run(monitor_core_events(lib::core_context(f.app()),
                              process::scripted_events(f.runtime().executor(), std::move(script)), generation,
                              std::move(exit_sender)));

    // Two events for three output entries: the error is the one left out.
    EXPECT_EQ(f.events_named("mihomo-log"),
              (std::vector<SeenEvent>{{"mihomo-log", json_string("before")}, {"mihomo-log", json_string("after")}}));
    const auto status = core_status_snapshot(f.core());
    ASSERT_TRUE(status.error.has_value());
    EXPECT_EQ(*status.error,
              "mihomo exited: code Some(1), signal None\nRecent mihomo output:\nbefore\nprocess error: read stdout: "
              "Broken pipe\nafter");
}

TEST(MonitorCoreEvents, FailedDisconnectIsLoggedAndTheExitStillReported) {
    StandinFixture f;
    f.sidecar().use_standin({{"STANDIN_CORE_EXIT_AFTER_MS", "300"}, {"STANDIN_CORE_EXIT_CODE", "3"}});
    // Makes the proxy call fail, so the disconnect that follows the exit cannot succeed.
    f.proxy().failure = "proxy settings locked";
    testing::LogCapture logs(kLogTarget);

    ASSERT_TRUE(f.spawn());
    ASSERT_TRUE(f.eventually([&] { return !f.events_named("mihomo-exit").empty(); }));
    const std::string exit = "mihomo exited: code Some(3), signal None";
    EXPECT_EQ(f.events_named("mihomo-exit").at(0).payload, json_string(exit));
    // The page is still told that the connection is gone, even though the proxy settings could not
    // be changed.
    EXPECT_THAT(f.events_named("connection-changed"), ElementsAre(SeenEvent{"connection-changed", "false"}));
    EXPECT_THAT(logs.text(), HasSubstr("error disconnect after mihomo exit: proxy settings locked"));
    EXPECT_THAT(logs.text(), HasSubstr("warning " + exit));
}

TEST(MonitorCoreEvents, ExitDuringAStartThatStopsItIsNotReported) {
    StandinFixture f;
    f.sidecar().use_standin({{"STANDIN_CORE_EXIT_AFTER_MS", "200"}});
    rt::WatchReceiver<bool> monitor;

    // The caller of a start holds the lifecycle lock while the child ends and then stops it.
    auto start_like = [&]() -> boost::asio::awaitable<void> {
        auto lifecycle = co_await f.core().lifecycle_lock.lock();
        EXPECT_TRUE(f.spawn());
        {
            auto inner = f.core().lock();
            inner->status = starting_status();
            // Copied now, because a completed stop removes the stored signal and the test needs it
            // after the coroutine ends.
            monitor = *inner->exit_signal;
        }
        for (int i = 0; i < 3000; ++i) {  // a minute: only a hang runs out
            if (core_status_snapshot(f.core()).error) break;
            // Awaiting the pause gives the thread back to the runtime between looks, so the
            // monitor can go on and record the exit.
            co_await rt::sleep_for(std::chrono::milliseconds(20));
        }
        const auto exited = core_status_snapshot(f.core());
        // The monitor records the error but leaves starting as it was: ending the attempt is up to
        // the start that holds the lifecycle lock.
        EXPECT_TRUE(exited.starting);
        EXPECT_FALSE(exited.ready);
        EXPECT_THAT(exited.error.value_or(""), StartsWith("mihomo exited: code Some(1), signal None"));
        auto stopped = co_await stop_core_and_wait(lib::core_context(f.app()));
        EXPECT_TRUE(stopped.has_value());
    };
    f.run(start_like());
    // The empty lists below prove something only once the monitor is done, as it could otherwise
    // still report.
    ASSERT_TRUE(monitor_finished(f, monitor));

    EXPECT_TRUE(f.events_named("mihomo-exit").empty());
    EXPECT_TRUE(f.events_named("connection-changed").empty());
    EXPECT_EQ(f.proxy().call_count(), 0);
}

TEST(StopCoreAndWait, EmitsOnlyIdleAndIgnoresTheKilledChildsOutput) {
    CoreFixture f(velq::clash::testing::fake_proxy(), "s3cr3t-token", testing::Sidecar::Standin);
    // The script also notes how far it has got, which its output alone cannot say while unread.
    const auto written = f.dir() / "ticks";
    f.sidecar().use_script(
        fmt::format("i=0\nwhile :; do i=$((i+1)); echo \"tick $i\"; echo $i > '{}'; done", written.string()));
    ASSERT_TRUE(spawn_core(lib::core_context(f.app()), f.dir().path().string(), "unused.yaml"));
    f.core().lock()->status = ready_status();
    // Also makes sure that lines have been kept, as back() on an empty buffer is not allowed.
    ASSERT_TRUE(f.eventually([&] { return f.events_named("mihomo-log").size() >= 20; }));
    // Noted before the stop, which clears the stored child.
    const int pid = f.core().lock()->core_child->pid();
    // Reads the first run of digits, so "tick 57" from the buffer and "57" from the file both give
    // 57. The shell empties the file before each write, so a read may find no digits; that gives 0
    // and the wait tries again.
    auto tick_of = [](const std::string& text) {
        const auto digits = text.find_first_of("0123456789");
        return digits == std::string::npos ? 0 : std::atoi(text.c_str() + digits);
    };

    std::string last_kept;
    std::size_t logs_before = 0;
    rt::Task<std::expected<void, std::string>> stop;
    {
        // Holding the secret holds the reader at its next line while the child's output
        // piles up; the stop then lands with that output still unread.
        auto secret = f.state().secret.lock();
        const int forwarded = tick_of(f.core().lock()->recent_output.lines().back());
        // If the last kept line is "tick 25", this waits until the child has noted more than 1025,
        // so over a thousand lines are still to be handled when the stop comes.
        ASSERT_TRUE(f.eventually([&] { return tick_of(testing::read_file(written)) > forwarded + 1000; }));
        // The stop waits for the monitor, which is held up until the secret is released, so it
        // runs as a task and is joined after this block.
        stop = f.runtime().spawn(stop_core_and_wait(lib::core_context(f.app())));
        ASSERT_TRUE(f.eventually([&] { return f.core().lock()->generation == 2; }));
        // From the new generation on, a line of the old child is dropped: what is kept now stays.
        last_kept = f.core().lock()->recent_output.lines().back();
        logs_before = f.events_named("mihomo-log").size();
        // With the child gone before the secret is released, anything the reader still finds is
        // old output, which must be dropped.
        ASSERT_TRUE(f.eventually([&] { return velq::test::process_ended(pid); }));
    }
    auto stopped = stop.join_blocking();
    ASSERT_TRUE(stopped) << stopped.error();

    {
        auto inner = f.core().lock();
        EXPECT_EQ(inner->recent_output.lines().back(), last_kept);
        EXPECT_FALSE(inner->core_child.has_value());
        // A completed stop removes the signal as well, unlike an unexpected exit or stop_core,
        // which leave it stored.
        EXPECT_FALSE(inner->exit_signal.has_value());
        EXPECT_EQ(inner->status, idle_status());
    }
    const auto events = f.events();
    EXPECT_EQ(f.events_named("mihomo-log").size(), logs_before);
    EXPECT_EQ(without_logs(events), std::vector<SeenEvent>({{"mihomo-status", kIdlePayload}}));
    // Idle must also be the last event of all, so no line of the old child may follow it.
    EXPECT_EQ(events.back(), (SeenEvent{"mihomo-status", kIdlePayload}));
    EXPECT_EQ(f.proxy().call_count(), 0);
}

TEST(StopCoreAndWait, NothingStored) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    {
        // An old error in the status shows that the stop resets the whole record and not just its
        // flags.
        auto inner = f.core().lock();
        inner->status.error = "old";
        inner->status.error_id = 5;
    }
    ASSERT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
    EXPECT_EQ(core_status_snapshot(f.core()), idle_status());
    // The generation goes up even when there is no child to stop.
    EXPECT_EQ(f.core().lock()->generation, 1u);
    EXPECT_EQ(f.events(), std::vector<SeenEvent>({{"mihomo-status", kIdlePayload}}));
}

TEST(StopCoreAndWait, ExitSignalThatNeverTurnsTrue) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    // There is no child behind this signal. The sender has to stay in scope: dropping it would end
    // the wait at once as the closed channel tested further down.
    auto [sender, receiver] = rt::watch_channel(false);
    f.core().lock()->exit_signal = std::move(receiver);
    const auto started = std::chrono::steady_clock::now();
    auto result = f.run(stop_core_and_wait(lib::core_context(f.app())));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "mihomo exit timed out");
    // A lower bound only, so a stop that gives up well before five seconds fails.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
    // A stop that failed must not tell the page that the core is idle.
    EXPECT_TRUE(f.events().empty());

    // The sending end dropped before true.
    auto [sender2, receiver2] = rt::watch_channel(false);
    f.core().lock()->exit_signal = std::move(receiver2);
    { auto dropped = std::move(sender2); }
    auto closed = f.run(stop_core_and_wait(lib::core_context(f.app())));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "mihomo exit monitor: channel closed");
    EXPECT_TRUE(f.events().empty());
}

TEST(SpawnCore, KillsAStillStoredChildBeforeReplacingIt) {
    CoreFixture f(velq::clash::testing::fake_proxy(), "s3cr3t-token", testing::Sidecar::Standin);
    const auto first = spawn_sleeping_core(f);
    ASSERT_GT(first.pid, 0);

    ASSERT_TRUE(spawn_core(lib::core_context(f.app()), f.dir().path().string(), "b.yaml"));
    // Signal 0 delivers nothing and only asks whether the pid exists. The call fails once the
    // child has ended and been reaped.
    EXPECT_TRUE(f.eventually([&] { return ::kill(first.pid, 0) != 0; })) << "the replaced child still runs";
    EXPECT_EQ(f.core().lock()->generation, 2u);
    // The replaced child's end is stale: nothing recorded, nothing reported.
    ASSERT_TRUE(monitor_finished(f, first.monitor));
    EXPECT_EQ(core_status_snapshot(f.core()), idle_status());
    EXPECT_TRUE(f.events_named("mihomo-exit").empty());
    ASSERT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
}

TEST(SpawnCore, RefusalsLeaveTheStateUnchanged) {
    CoreFixture f(velq::clash::testing::fake_proxy(), "s3cr3t-token", testing::Sidecar::Standin);
    f.sidecar().remove();
    // The lookup fails first, so the folder and the configuration need not exist.
    auto missing = spawn_core(lib::core_context(f.app()), "d", "c");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith("sidecar lookup failed: "));
    // The program is put back so that the second refusal can come only from the shutdown flag,
    // which stop_core sets.
    f.sidecar().use_standin();
    ASSERT_TRUE(stop_core(f.core()));
    EXPECT_TRUE(f.core().shutting_down.load());
    auto refused = spawn_core(lib::core_context(f.app()), f.dir().path().string(), "c.yaml");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "application is shutting down");
    auto inner = f.core().lock();
    EXPECT_FALSE(inner->core_child.has_value());
    EXPECT_EQ(inner->generation, 1u);  // only the stop raised it
}

TEST(StopCore, KillsUnderTheMutexWithoutWaitingOrEvents) {
    CoreFixture f(velq::clash::testing::fake_proxy(), "s3cr3t-token", testing::Sidecar::Standin);
    const auto core = spawn_sleeping_core(f);
    ASSERT_GT(core.pid, 0);
    f.core().lock()->status = ready_status();
    ASSERT_TRUE(stop_core(f.core()));
    EXPECT_TRUE(f.core().shutting_down.load());
    {
        auto inner = f.core().lock();
        EXPECT_EQ(inner->status, idle_status());
        EXPECT_FALSE(inner->core_child.has_value());
        // stop_core does not wait, so the signal stays stored for the monitor, which has yet to
        // see the child end.
        EXPECT_TRUE(inner->exit_signal.has_value());
        // The start made it 1 and the stop 2, which turns the killed child's exit into a stale one
        // that is not reported.
        EXPECT_EQ(inner->generation, 2u);
    }
    EXPECT_TRUE(f.eventually([&] { return ::kill(core.pid, 0) != 0; }));
    ASSERT_TRUE(monitor_finished(f, core.monitor));
    // Looked at only after the monitor has finished, so a late report would be caught. stop_core
    // sends no idle status either.
    EXPECT_TRUE(f.events().empty());
}

}  // namespace
}  // namespace velq::clash
