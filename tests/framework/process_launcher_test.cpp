/*
 * Starts real child processes through spawn() and checks the events they send back: output lines,
 * stream errors and the final termination. Each child test passes its event receiver to collect(),
 * which runs the io_context until the stream ends, and compares the events as short strings from
 * describe(). Nothing is received before collect() runs, so a child that would sleep has to be
 * killed first. The last test covers a program that cannot be started and the lookup of a sidecar
 * through its environment variable.
 */
#include "framework/process/launcher.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../support/scoped_env.hpp"
#include "../support/scratch.hpp"

namespace velq::process {
namespace {

namespace asio = boost::asio;

// Collects every event of one child until the stream ends.
std::vector<ChildEvent> collect(asio::io_context& io, EventReceiver events) {
    // The receiver moves into the coroutine, which only makes progress inside io.run() below.
    auto fut = asio::co_spawn(
        io,
        [ev = std::move(events)]() mutable -> asio::awaitable<std::vector<ChildEvent>> {
            std::vector<ChildEvent> all;
            while (auto e = co_await ev.recv()) all.push_back(std::move(*e));
            co_return all;
        },
        asio::use_future);
    io.run();
    // An io_context that ran out of work stays stopped, and a later run() would return at once.
    // The kill test collects twice on the same context, so it has to be restarted.
    io.restart();
    return fut.get();
}

std::string describe(const ChildEvent& e) {
    if (auto* o = std::get_if<StdoutLine>(&e)) return "out:" + o->bytes;
    if (auto* r = std::get_if<StderrLine>(&e)) return "err:" + r->bytes;
    if (auto* s = std::get_if<StreamError>(&e)) return "error:" + s->text;
    auto t = std::get<Terminated>(e);
    // A dash marks the absent half: exit code 3 gives "end:3/-", death by signal 9 gives
    // "end:-/9".
    return "end:" + (t.code ? std::to_string(*t.code) : std::string("-")) + "/" +
           (t.signal ? std::to_string(*t.signal) : std::string("-"));
}

TEST(ProcessLauncher, OutputLinesThenTerminationInOrder) {
    asio::io_context io;
    // The last printf writes byte 0xFF and no newline, so this also checks that an unfinished line
    // is delivered and that bytes which are not valid UTF-8 arrive unchanged.
    auto spawned = spawn(io.get_executor(), "/bin/sh",
                         {"-c", "printf 'one\\ntwo\\n'; printf 'bad\\n' >&2; printf '\\377tail'; exit 3"});
    ASSERT_TRUE(spawned) << spawned.error();
    auto events = collect(io, std::move(spawned->events));
    std::vector<std::string> out, err, ends;
    // Events are sorted by stream because the order between stdout and stderr is not checked. A
    // StreamError lands in ends and makes that comparison fail.
    for (auto& e : events) {
        auto d = describe(e);
        (d.starts_with("out:") ? out : d.starts_with("err:") ? err : ends).push_back(d);
    }
    EXPECT_EQ(out, (std::vector<std::string>{"out:one", "out:two", "out:\377tail"}));
    EXPECT_EQ(err, (std::vector<std::string>{"err:bad"}));
    EXPECT_EQ(ends, (std::vector<std::string>{"end:3/-"}));
    EXPECT_EQ(describe(events.back()), "end:3/-");
}

TEST(ProcessLauncher, KillReportsSignalAndDroppedHandleLeavesProcessRunning) {
    asio::io_context io;
    auto a = spawn(io.get_executor(), "/bin/sh", {"-c", "echo up; exec sleep 30"});
    ASSERT_TRUE(a);
    // Taken before the handle is moved away; afterwards the pid is the only way left to reach the
    // process.
    int pid = a->child.pid();
    {
        // Dropping a handle must not stop the process.
        Child copy = std::move(a->child);
        (void)copy;
    }
    // Signal 0 delivers nothing and only tests that the pid exists. The SIGKILL after it ends the
    // sleep, so that collect() need not wait 30 seconds.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
    auto events = collect(io, std::move(a->events));
    EXPECT_EQ(describe(events.back()), "end:-/9");

    auto b = spawn(io.get_executor(), "/bin/sh", {"-c", "exec sleep 30"});
    ASSERT_TRUE(b);
    EXPECT_TRUE(std::move(b->child).kill());
    events = collect(io, std::move(b->events));
    EXPECT_EQ(describe(events.back()), "end:-/9");
}

TEST(ProcessLauncher, KillAfterEndIsNotAnError) {
    asio::io_context io;
    auto s = spawn(io.get_executor(), "/bin/true", {});
    ASSERT_TRUE(s);
    // Draining the stream first makes sure the child has ended before kill() is called.
    collect(io, std::move(s->events));
    EXPECT_TRUE(std::move(s->child).kill());
}

// Descriptors open in the program when a child starts, made without close-on-exec (as Qt and
// the web view make some), stay out of the child: it sees only its standard streams.
TEST(ProcessLauncher, ChildInheritsOnlyItsStandardStreams) {
    const test::ScratchDir dir("velq-fds");
    const int file = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0600);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(socket, 0);

    asio::io_context io;
    // The shell's own descriptors, listed by a child of it.
    auto spawned = spawn(io.get_executor(), "/bin/sh", {"-c", "ls /proc/$$/fd"});
    ASSERT_TRUE(spawned) << spawned.error();
    auto events = collect(io, std::move(spawned->events));
    // Closed only after the child has finished, so they were open for its whole life.
    for (int fd : {file, pipe_ends[0], pipe_ends[1], socket}) ::close(fd);
    std::vector<std::string> listed;
    for (auto& e : events) listed.push_back(describe(e));
    // The exact list matters: a leaked descriptor would show up as one more "out:" line.
    EXPECT_EQ(listed, (std::vector<std::string>{"out:0", "out:1", "out:2", "end:0/-"}));
}

TEST(ProcessLauncher, SpawnAndLookupFailures) {
    asio::io_context io;
    auto missing = spawn(io.get_executor(), "/nonexistent/mihomo", {});
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());

    const test::ScratchDir dir("velq-sidecar");
    const test::ScopedEnv sidecar(kSidecarDirVariable, dir.path().string());
    EXPECT_FALSE(find_sidecar("mihomo"));
    // The temporary stream closes at the end of the statement, so the file exists before the
    // second lookup. No execute permission is set, and the lookup must still find it.
    std::ofstream(dir / "mihomo") << "#!/bin/sh\n";
    auto found = find_sidecar("mihomo");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, dir / "mihomo");
}

}  // namespace
}  // namespace velq::process
