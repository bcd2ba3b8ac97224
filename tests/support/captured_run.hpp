#pragma once
// Runs a program to its end with standard output read back, for tests (and benchmarks) that drive
// command-line tools. The read end is close-on-exec, so a daemon the child forks does not keep the
// read open; a child still running at the deadline is killed and the output says so.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace velq::test {

struct Ran {
    int status = -1;  // exit status; -1 when it could not start or did not exit
    std::string out;
};

enum class StdErr { merged, dropped };

inline Ran run_captured(std::vector<std::string> argv, char** envp, StdErr err = StdErr::merged,
                        std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    Ran ran;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ran;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (err == StdErr::merged) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        ran.out = "could not start " + argv[0];
        return ran;
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                std::chrono::steady_clock::now());
        pollfd pfd{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
            ::kill(pid, SIGKILL);
            ran.out += "\n(still running after " + std::to_string(deadline.count()) + " s: killed)";
            break;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        ran.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

}  // namespace velq::test
