#pragma once
// A stand-in core started by a test itself, outside the program: a stray core of another run,
// an orphan whose starting process has already exited, or a core the test talks to directly.
// Killed when the object goes.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_env.hpp"
#include "eventually.hpp"

namespace velq::test {

// Where the build puts the stand-in core ("mihomo").
inline std::string standin_dir() { return std::string(VELQ_TEST_BINARY_DIR) + "/binaries"; }

// Field `index` (counted as in proc(5), state is 3, parent 4) of /proc/<pid>/stat.
inline std::optional<std::string> proc_stat_field(pid_t pid, int index) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; rest >> field; ++i) {
        if (i == index) return field;
    }
    return std::nullopt;
}

// Gone, or a zombie nobody has reaped yet.
inline bool process_ended(pid_t pid) {
    auto state = proc_stat_field(pid, 3);
    return !state || *state == "Z";
}

class StandinProcess {
public:
    enum class Parent { ThisTest, Gone };

    // The stand-in with `args`, its output to `output`. The environment is this process's
    // without its STANDIN_CORE_* switches, plus `env`.
    StandinProcess(std::vector<std::string> args, Parent parent, const std::map<std::string, std::string>& env = {},
                   const std::filesystem::path& output = "/dev/null") {
        args.insert(args.begin(), standin_dir() + "/mihomo");
        const std::string output_path = output.string();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ChildEnv child_env(env, "STANDIN_CORE_");
        char** envp = child_env.envp();

        // Everything the child needs is prepared above: after fork it only calls exec-safe functions.
        auto exec_core = [&] {
            int null = ::open("/dev/null", O_RDONLY);
            int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], argv.data(), envp);
            ::_exit(127);
        };
        if (parent == Parent::ThisTest) {
            pid_ = ::fork();
            if (pid_ == 0) exec_core();
            child_ = pid_ > 0;
        } else {
            int fds[2];
            if (::pipe(fds) != 0) return;
            const pid_t middle = ::fork();
            if (middle == 0) {
                const pid_t core = ::fork();
                if (core == 0) {
                    ::setsid();
                    exec_core();
                }
                (void)!::write(fds[1], &core, sizeof core);
                ::_exit(0);
            }
            ::close(fds[1]);
            pid_t core = -1;
            if (middle > 0) {
                ::waitpid(middle, nullptr, 0);
                if (::read(fds[0], &core, sizeof core) == sizeof core) pid_ = core;
            }
            ::close(fds[0]);
        }
        // Until exec has happened the process is not yet the core.
        if (pid_ > 0) {
            eventually(
                [&] {
                    std::error_code ec;
                    return std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).filename() ==
                           "mihomo";
                },
                std::chrono::seconds(30));
        }
    }
    ~StandinProcess() { end(SIGKILL); }
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool ended() const { return process_ended(pid_); }
    // Sends `signal` and, for a child of this test, waits for it.
    void end(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        if (child_) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool child_ = false;
};

}  // namespace velq::test
