/*
 * Runs helper processes for the end-to-end test and reads facts about processes from /proc. A
 * Child leads its own process group, so killing it also takes the helpers it started that stayed
 * in the group; its exit status is collected once and kept. TrayHost builds on Child and polls
 * tray_host_ready() both after the start and after the kill, so that the tray selection has
 * settled before the test goes on. The /proc readers go through read_file(), which gives an empty
 * string for a process that has gone.
 */
#include "child.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child_env.hpp"

namespace velq::e2e {

// Throws when the program cannot be started. The destructor does not run in that case, and there
// is no process to clean up.
Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& cwd, const std::string& output_file) {
    test::ChildEnv child_env(env);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_strings, so that vector must be complete before they are taken
    // and must outlive the spawn. The null pointer ends the list as exec requires.
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in this order. Stdout is opened first and then duplicated to
    // stderr, so both share one file and append to it. The output path is opened before the
    // directory change, so a relative one is resolved against the parent's directory.
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's own pid, which lets kill_group() address
    // it as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), child_env.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number, hence strerror(rc) and not errno.
    if (rc != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
}

Child::~Child() { kill_group(); }

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    // A process can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Exit code 3 is stored as 3, death by SIGKILL as -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return status_;
        }
        // Checked after waitpid, so a limit of zero still polls once. running() depends on that.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Child::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void Child::kill_group() {
    // With pid_ at -1 the kill below would go to process 1, and with 0 to the caller's own group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    // The group is killed even if its leader has already ended, since others may still be in it.
    // Only an unreaped leader needs the wait.
    if (!status_) wait(std::chrono::seconds(10));
    // Turns a second call into a no-op, such as the destructor's after an explicit kill.
    pid_ = -1;
}

// libX11 is loaded only here: the driver is no X client otherwise.
bool tray_host_ready() {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return false;
    using Open = void* (*)(const char*);
    using Intern = unsigned long (*)(void*, const char*, int);
    using Owner = unsigned long (*)(void*, unsigned long);
    using Close = int (*)(void*);
    auto open = reinterpret_cast<Open>(::dlsym(x11, "XOpenDisplay"));
    auto intern = reinterpret_cast<Intern>(::dlsym(x11, "XInternAtom"));
    auto owner = reinterpret_cast<Owner>(::dlsym(x11, "XGetSelectionOwner"));
    auto close = reinterpret_cast<Close>(::dlsym(x11, "XCloseDisplay"));
    bool owned = false;
    if (open && intern && owner && close) {
        if (void* display = open(nullptr)) {
            // XGetSelectionOwner returns 0 when nobody owns the selection. The name ends in S0 for
            // screen 0.
            owned = owner(display, intern(display, "_NET_SYSTEM_TRAY_S0", 0)) != 0;
            close(display);
        }
    }
    ::dlclose(x11);
    return owned;
}

// A missing program or an untaken tray is reported through error(), while a failed spawn throws
// from Child.
TrayHost::TrayHost(const std::string& folder) {
    const char* trayer = "/usr/bin/trayer";
    if (::access(trayer, X_OK) != 0) {
        error_ = "trayer is not installed";
        return;
    }
    const std::string log = folder + "/trayer.log";
    child_ = std::make_unique<Child>(trayer, std::vector<std::string>{"--edge", "top", "--width", "10"},
                                     std::map<std::string, std::string>{}, folder, log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The child is polled too, so a host that dies early does not cost the full 20 seconds.
    while (!tray_host_ready() && child_->running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked again because the loop may also have ended on the time limit or the child's death.
    if (!tray_host_ready()) error_ = "the tray host did not take the tray: " + read_file(log);
}

TrayHost::~TrayHost() {
    if (!child_) return;
    child_->kill_group();
    // The X server lets go of the selection once it sees the client gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tray_host_ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Memory memory_of(pid_t pid) {
    Memory m;
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string key;
    long value = 0;
    std::string unit;
    // Read word by word: "Rss: 1234 kB" gives the key, 1234 and the unit. Words that are no wanted
    // key are passed over one at a time.
    while (in >> key) {
        if (key == "Rss:" && in >> value >> unit) m.rss_kib = value;
        else if (key == "Pss:" && in >> value >> unit) m.pss_kib = value;
    }
    return m;
}

std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
    std::map<pid_t, std::pair<pid_t, std::string>> all;  // pid -> (ppid, comm)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(entry.path().string() + "/stat");
        auto open = stat.find('(');
        // A command name may itself hold spaces and parentheses. In "42 (a (b)) S 7" the first '('
        // and the last ')' enclose "a (b)", and the text two characters on starts with the state
        // and the parent pid.
        auto close = stat.rfind(')');
        // A process that ended since the directory was listed reads as empty and is skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        all[std::stoi(name)] = {ppid, stat.substr(open + 1, close - open - 1)};
    }
    std::vector<std::pair<pid_t, std::string>> out;
    // Walks from the root through the snapshot, adding each child found as a parent to search for.
    // The root itself is not in the result.
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        pid_t parent = frontier.back();
        frontier.pop_back();
        for (const auto& [pid, info] : all) {
            if (info.first == parent) {
                out.emplace_back(pid, info.second);
                frontier.push_back(pid);
            }
        }
    }
    return out;
}

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Binding to port 0 lets the kernel choose, and addr still says 0 until getsockname fills in
    // the choice.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace velq::e2e
