#pragma once
// A child process for the end-to-end test: spawned in its own process group with extra
// environment, output to a file; waited for with a time limit.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velq::e2e {

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& cwd, const std::string& output_file);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code, or nullopt when the time ran out (or it died of a signal: -signal).
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();
    void kill_group();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Resident and proportional set size in KiB of one process (0 when unreadable).
struct Memory {
    long rss_kib = 0;
    long pss_kib = 0;
};
Memory memory_of(pid_t pid);
// Every descendant of `pid` with its command name.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t pid);

std::string read_file(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// Whether a tray host owns the display's system tray selection.
bool tray_host_ready();

// A tray host (trayer) on the display for as long as it lives, so that a program started after
// it has a system tray; gone, the display has none again.
class TrayHost {
public:
    // `folder` takes the host's output.
    explicit TrayHost(const std::string& folder);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Empty once the host owns the tray; otherwise why it does not.
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<Child> child_;
    std::string error_;
};

}  // namespace velq::e2e
