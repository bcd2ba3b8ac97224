// The child-process launcher on Windows: a child under a path with a space and non-ASCII, its
// arguments, output lines, exit code and kill, a missing program, and the sidecar's path.
#include "framework/process/launcher.hpp"

#include <fcntl.h>
#include <io.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support.hpp"

namespace velq::wintest {
namespace {

namespace asio = boost::asio;
using namespace velq::process;

std::string describe(const ChildEvent& e) {
    if (auto* o = std::get_if<StdoutLine>(&e)) return "out:" + o->bytes;
    if (auto* r = std::get_if<StderrLine>(&e)) return "err:" + r->bytes;
    if (auto* s = std::get_if<StreamError>(&e)) return "error:" + s->text;
    auto t = std::get<Terminated>(e);
    return "end:" + (t.code ? std::to_string(*t.code) : std::string("-"));
}

// Every event of the child, as text, until its stream ends; `first` runs after the first event.
std::vector<std::string> collect(
    asio::io_context& io, EventReceiver events, std::function<void()> first = [] {}) {
    auto all = asio::co_spawn(
        io,
        [ev = std::move(events), first]() mutable -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> seen;
            while (auto e = co_await ev.recv()) {
                seen.push_back(describe(*e));
                if (seen.size() == 1) first();
            }
            co_return seen;
        },
        asio::use_future);
    io.run();
    io.restart();
    return all.get();
}

// The helper copied under a name with a space, Cyrillic, CJK and an accent.
fs::path placed_child(const Scratch& scratch) {
    const fs::path dir = scratch / "папка с пробелом 测试";
    fs::create_directories(dir);
    const fs::path child = dir / utf8_path("child ü.exe");
    fs::copy_file(helper_path(), child);
    return child;
}

TEST(WindowsLauncher, ChildUnderNonAsciiPathGetsItsArgumentsAndReportsLinesAndExitCode) {
    Scratch scratch;
    asio::io_context io;
    const std::vector<std::string> args = {"lines", "3", "with space", "Дмитрий 用户", "quote\"inside", "ends\\", ""};
    auto spawned = spawn(io.get_executor(), placed_child(scratch), args);
    ASSERT_TRUE(spawned) << spawned.error();
    auto events = collect(io, std::move(spawned->events));
    std::vector<std::string> out, err;
    for (const auto& e : events) {
        if (e.starts_with("out:")) out.push_back(e);
        if (e.starts_with("err:")) err.push_back(e);
    }
    EXPECT_EQ(out, (std::vector<std::string>{"out:one", "out:two", "out:arg:with space", "out:arg:Дмитрий 用户",
                                             "out:arg:quote\"inside", "out:arg:ends\\", "out:arg:", "out:tail"}));
    EXPECT_EQ(err, std::vector<std::string>{"err:bad"});
    EXPECT_EQ(events.back(), "end:3");
}

TEST(WindowsLauncher, KillEndsARunningChild) {
    Scratch scratch;
    asio::io_context io;
    auto spawned = spawn(io.get_executor(), placed_child(scratch), {"sleep", "30"});
    ASSERT_TRUE(spawned) << spawned.error();
    EXPECT_GT(spawned->child.pid(), 0);
    std::expected<void, std::string> killed;
    auto events = collect(io, std::move(spawned->events), [&] { killed = spawned->child.try_kill(); });
    EXPECT_TRUE(killed) << killed.error();
    EXPECT_EQ(events.front(), "out:up");
    EXPECT_EQ(events.back(), "end:1");
}

// A file that some code of the process (not only the program's own, which opens its files
// non-inheritable) has open while a child starts: once closed here it can be replaced, although
// the child still runs.
TEST(WindowsLauncher, FileOpenAcrossASpawnCanBeReplacedOnceClosed) {
    Scratch scratch;
    const fs::path target = scratch / "config.yaml";
    ASSERT_TRUE(files::replace_file(target, "old", "tmp"));
    const int fd = _wopen(target.c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(fd, 0);
    asio::io_context io;
    auto spawned = spawn(io.get_executor(), helper_path(), {"sleep", "30"});
    _close(fd);
    ASSERT_TRUE(spawned) << spawned.error();
    auto replaced = files::replace_file(target, "new", "tmp");
    EXPECT_TRUE(replaced) << replaced.error().code.message();
    EXPECT_EQ(files::read_bytes(target).value_or(""), "new");
    EXPECT_TRUE(spawned->child.try_kill());
    EXPECT_EQ(collect(io, std::move(spawned->events)).back(), "end:1");
}

TEST(WindowsLauncher, MissingProgramAndSidecarAnswerClearErrors) {
    Scratch scratch;
    asio::io_context io;
    auto missing = spawn(io.get_executor(), scratch / "нет.exe", {});
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());

    // The sidecar folder named by the variable, with a non-ASCII name.
    const fs::path binaries = scratch / "binaries Дмитрий";
    fs::create_directories(binaries);
    ScopedEnv dir(L"VELQUARRINE_SIDECAR_DIR", binaries.wstring());
    auto absent = find_sidecar("mihomo");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, "executable not found: " + files::path_to_utf8(binaries / L"mihomo.exe"));
    fs::copy_file(helper_path(), binaries / L"mihomo.exe");
    auto found = find_sidecar("mihomo");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, binaries / L"mihomo.exe");
}

}  // namespace
}  // namespace velq::wintest
