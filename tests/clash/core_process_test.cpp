#include "clash/core_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "clash/core_state.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/task.hpp"
#include "records/status.hpp"
#include "standin.hpp"
#include "framework/runtime/watch.hpp"
#include "support.hpp"
#include "lib/contexts.hpp"

namespace velq::clash {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::CoreFixture;
using testing::ScopedEnv;
using testing::SeenEvent;
using testing::StandinFixture;

const std::string kIdlePayload = records::serialize_core_status(idle_status());

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// A stand-in "mihomo" made of a shell script, for behaviour the stand-in core has no switch for.
std::string script_sidecar(const testing::ScratchDir& dir, std::string_view body) {
    const auto folder = dir / "script-bin";
    testing::write_file(folder / "mihomo", fmt::format("#!/bin/sh\n{}\n", body));
    ::chmod((folder / "mihomo").c_str(), 0755);
    return folder.string();
}

// A scripted "mihomo" that appends its pid to `pid_file` and then sleeps.
std::string sleeping_sidecar(const testing::ScratchDir& dir, const std::filesystem::path& pid_file) {
    return script_sidecar(dir, fmt::format("echo $$ >> '{}'\nexec sleep 600", pid_file.string()));
}

// The first pid a scripted child wrote to `pid_file`, once it is there; 0 when none came.
int first_recorded_pid(const std::filesystem::path& pid_file) {
    int pid = 0;
    velq::test::eventually(
        [&] {
            std::ifstream in(pid_file);
            return static_cast<bool>(in >> pid);
        },
        std::chrono::seconds(10));
    return pid;
}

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
    EXPECT_EQ(exit_text(-1, std::nullopt), "mihomo exited: code Some(-1), signal None");
    EXPECT_EQ(exit_text(std::nullopt, std::nullopt), "mihomo exited: code None, signal None");
}

TEST(SpawnCore, StartsTheCoreOnTheDataFolderAndItsConfiguration) {
    StandinFixture f;
    const auto pid_file = f.dir() / "pids.jsonl";
    ScopedEnv pids("STANDIN_CORE_PID_FILE", pid_file.string());

    ASSERT_TRUE(f.spawn());
    {
        auto inner = f.core().lock();
        EXPECT_EQ(inner->generation, 1u);
        EXPECT_TRUE(inner->core_child.has_value());
        ASSERT_TRUE(inner->exit_signal.has_value());
        EXPECT_FALSE(inner->exit_signal->borrow());
    }
    ASSERT_TRUE(f.eventually([&] { return std::filesystem::exists(pid_file); }));
    std::string line;
    ASSERT_TRUE(f.eventually([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(std::getline(in, line)) && !line.empty();
    }));
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["args"],
              nlohmann::json::array({"-d", f.dir().path().string(), "-f", f.standin().config_path().string()}));

    ASSERT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
    EXPECT_TRUE(without_logs(f.events()) == std::vector<SeenEvent>({{"mihomo-status", kIdlePayload}}));
}

TEST(SpawnCore, OutputIsRedactedDecodedLossilyAndKept) {
    StandinFixture f("standin-secret-42");
    ScopedEnv output(
        "STANDIN_CORE_STDOUT",
        "bad \xff\xfe bytes and standin-secret-42\nfetch https://sub.example/x?token=abc\npassword: hunter2");
    ScopedEnv errors("STANDIN_CORE_STDERR", "on stderr \xc3");

    ASSERT_TRUE(f.spawn());
    // The core logs lines of its own too: wait for the four scripted ones, on both streams.
    const std::string replacement = "\xEF\xBF\xBD";
    std::vector<std::string> lines;
    auto collect = [&] {
        lines.clear();
        for (const auto& e : f.events_named("mihomo-log"))
            lines.push_back(nlohmann::json::parse(e.payload).get<std::string>());
        int found = 0;
        for (const auto& l : lines) {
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
        const auto& kept = inner->recent_output.lines();
        EXPECT_THAT(std::vector<std::string>(kept.begin(), kept.end()),
                    ::testing::IsSupersetOf({"fetch [URL redacted]", "password: [redacted]"}));
    }
    ASSERT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
}

TEST(MonitorCoreEvents, UnexpectedExitRecordsDisconnectsAndReports) {
    StandinFixture f;
    ScopedEnv after("STANDIN_CORE_EXIT_AFTER_MS", "1500");
    ScopedEnv code("STANDIN_CORE_EXIT_CODE", "1");
    f.state().system_proxy_enabled.set(true);

    ASSERT_TRUE(f.spawn());
    {
        auto inner = f.core().lock();
        inner->status = ready_status();
    }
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
    EXPECT_EQ(f.proxy().call_count(), 1);
    EXPECT_EQ(f.proxy().ports.at(0), (std::pair<std::uint16_t, std::uint16_t>(4780, 4781)));
    EXPECT_EQ(f.proxy().tray_refreshes, 1);
    {
        auto inner = f.core().lock();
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
    CoreFixture f;
    const std::uint64_t generation = f.core().lock()->generation;
    std::vector<process::ChildEvent> script = {process::StdoutLine{"before"},
                                               process::StreamError{"read stdout: Broken pipe"},
                                               process::StderrLine{"after"}, process::Terminated{1, std::nullopt}};
    auto [exit_sender, exit_receiver] = rt::watch_channel(false);
    f.run(monitor_core_events(lib::core_context(f.app()),
                              process::scripted_events(f.runtime().executor(), std::move(script)), generation,
                              std::move(exit_sender)));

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
    ScopedEnv after("STANDIN_CORE_EXIT_AFTER_MS", "300");
    ScopedEnv code("STANDIN_CORE_EXIT_CODE", "3");
    f.proxy().failure = "proxy settings locked";
    testing::LogCapture logs(kLogTarget);

    ASSERT_TRUE(f.spawn());
    ASSERT_TRUE(f.eventually([&] { return !f.events_named("mihomo-exit").empty(); }));
    const std::string exit = "mihomo exited: code Some(3), signal None";
    EXPECT_EQ(f.events_named("mihomo-exit").at(0).payload, json_string(exit));
    EXPECT_THAT(f.events_named("connection-changed"), ElementsAre(SeenEvent{"connection-changed", "false"}));
    EXPECT_THAT(logs.text(), HasSubstr("error disconnect after mihomo exit: proxy settings locked"));
    EXPECT_THAT(logs.text(), HasSubstr("warning " + exit));
}

TEST(MonitorCoreEvents, ExitDuringAStartThatStopsItIsNotReported) {
    StandinFixture f;
    ScopedEnv after("STANDIN_CORE_EXIT_AFTER_MS", "200");

    // The caller of a start holds the lifecycle lock while the child ends and then stops it.
    auto start_like = [&]() -> boost::asio::awaitable<void> {
        auto lifecycle = co_await f.core().lifecycle_lock.lock();
        EXPECT_TRUE(f.spawn());
        {
            auto inner = f.core().lock();
            inner->status = starting_status();
        }
        for (int i = 0; i < 500; ++i) {
            if (core_status_snapshot(f.core()).error) break;
            co_await rt::sleep_for(std::chrono::milliseconds(20));
        }
        const auto exited = core_status_snapshot(f.core());
        EXPECT_TRUE(exited.starting);
        EXPECT_FALSE(exited.ready);
        EXPECT_THAT(exited.error.value_or(""), StartsWith("mihomo exited: code Some(1), signal None"));
        auto stopped = co_await stop_core_and_wait(lib::core_context(f.app()));
        EXPECT_TRUE(stopped.has_value());
    };
    f.run(start_like());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    EXPECT_TRUE(f.events_named("mihomo-exit").empty());
    EXPECT_TRUE(f.events_named("connection-changed").empty());
    EXPECT_EQ(f.proxy().call_count(), 0);
}

TEST(StopCoreAndWait, EmitsOnlyIdleAndIgnoresTheKilledChildsOutput) {
    CoreFixture f;
    ScopedEnv sidecar(process::kSidecarDirVariable,
                      script_sidecar(f.dir(), "i=0\nwhile :; do i=$((i+1)); echo \"tick $i\"; done"));
    ASSERT_TRUE(spawn_core(lib::core_context(f.app()), f.dir().path().string(), "unused.yaml"));
    f.core().lock()->status = ready_status();
    ASSERT_TRUE(f.eventually([&] { return f.events_named("mihomo-log").size() >= 20; }));

    std::string last_kept;
    std::size_t logs_before = 0;
    rt::Task<std::expected<void, std::string>> stop;
    {
        // Holding the secret holds the reader at its next line while the child's output
        // piles up; the stop then lands with that output still unread.
        auto secret = f.state().secret.lock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        last_kept = f.core().lock()->recent_output.lines().back();
        logs_before = f.events_named("mihomo-log").size();
        stop = f.runtime().spawn(stop_core_and_wait(lib::core_context(f.app())));
        ASSERT_TRUE(f.eventually([&] { return f.core().lock()->generation == 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto stopped = stop.join_blocking();
    ASSERT_TRUE(stopped) << stopped.error();

    {
        auto inner = f.core().lock();
        EXPECT_EQ(inner->recent_output.lines().back(), last_kept);
        EXPECT_FALSE(inner->core_child.has_value());
        EXPECT_FALSE(inner->exit_signal.has_value());
        EXPECT_EQ(inner->status, idle_status());
    }
    const auto events = f.events();
    EXPECT_EQ(f.events_named("mihomo-log").size(), logs_before);
    EXPECT_EQ(without_logs(events), std::vector<SeenEvent>({{"mihomo-status", kIdlePayload}}));
    EXPECT_EQ(events.back(), (SeenEvent{"mihomo-status", kIdlePayload}));
    EXPECT_EQ(f.proxy().call_count(), 0);
}

TEST(StopCoreAndWait, NothingStored) {
    CoreFixture f;
    {
        auto inner = f.core().lock();
        inner->status.error = "old";
        inner->status.error_id = 5;
    }
    ASSERT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
    EXPECT_EQ(core_status_snapshot(f.core()), idle_status());
    EXPECT_EQ(f.core().lock()->generation, 1u);
    EXPECT_EQ(f.events(), std::vector<SeenEvent>({{"mihomo-status", kIdlePayload}}));
}

TEST(StopCoreAndWait, ExitSignalThatNeverTurnsTrue) {
    CoreFixture f;
    auto [sender, receiver] = rt::watch_channel(false);
    f.core().lock()->exit_signal = std::move(receiver);
    const auto started = std::chrono::steady_clock::now();
    auto result = f.run(stop_core_and_wait(lib::core_context(f.app())));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "mihomo exit timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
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
    CoreFixture f;
    const auto pid_file = f.dir() / "first.pid";
    ScopedEnv sidecar(process::kSidecarDirVariable, sleeping_sidecar(f.dir(), pid_file));
    ASSERT_TRUE(spawn_core(lib::core_context(f.app()), f.dir().path().string(), "a.yaml"));
    const int first_pid = first_recorded_pid(pid_file);
    ASSERT_GT(first_pid, 0);

    ASSERT_TRUE(spawn_core(lib::core_context(f.app()), f.dir().path().string(), "b.yaml"));
    EXPECT_TRUE(f.eventually([&] { return ::kill(first_pid, 0) != 0; })) << "the replaced child still runs";
    EXPECT_EQ(f.core().lock()->generation, 2u);
    // The replaced child's end is stale: nothing recorded, nothing reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(core_status_snapshot(f.core()), idle_status());
    EXPECT_TRUE(f.events_named("mihomo-exit").empty());
    ASSERT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
}

TEST(SpawnCore, RefusalsLeaveTheStateUnchanged) {
    CoreFixture f;
    {
        testing::ScratchDir empty;
        ScopedEnv sidecar(process::kSidecarDirVariable, empty.path().string());
        auto missing = spawn_core(lib::core_context(f.app()), "d", "c");
        ASSERT_FALSE(missing);
        EXPECT_THAT(missing.error(), StartsWith("sidecar lookup failed: "));
    }
    ScopedEnv sidecar(process::kSidecarDirVariable, testing::standin_dir());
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
    CoreFixture f;
    const auto pid_file = f.dir() / "core.pid";
    ScopedEnv sidecar(process::kSidecarDirVariable, sleeping_sidecar(f.dir(), pid_file));
    ASSERT_TRUE(spawn_core(lib::core_context(f.app()), f.dir().path().string(), "a.yaml"));
    f.core().lock()->status = ready_status();
    const int pid = first_recorded_pid(pid_file);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(stop_core(f.core()));
    EXPECT_TRUE(f.core().shutting_down.load());
    {
        auto inner = f.core().lock();
        EXPECT_EQ(inner->status, idle_status());
        EXPECT_FALSE(inner->core_child.has_value());
        EXPECT_TRUE(inner->exit_signal.has_value());
        EXPECT_EQ(inner->generation, 2u);
    }
    EXPECT_TRUE(f.eventually([&] { return ::kill(pid, 0) != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(f.events().empty());
}

}  // namespace
}  // namespace velq::clash
