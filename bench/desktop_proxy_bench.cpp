// The desktop part of connect and of disconnect on GNOME (real dconf) and on KDE (real
// kwriteconfig5), each step one run of the switch in a process of its own (the desktop proxy
// probe) on a private session bus, with HOME and the XDG folders in a scratch folder. Beside
// them the floors: one kwriteconfig5 run, and one probe run on a desktop where the switch
// changes nothing (the process's own start). The counter tools_per_connect is the number of
// KDE tool processes one connect runs (goal: at most 10).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class Session {
public:
    Session() {
        std::string tmpl = (fs::temp_directory_path() / "velq-proxy-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        for (const char* d : {"home", "config", "cache", "data", "sysconfig", "runtime", "bin"})
            fs::create_directories(dir_ / d);
        fs::permissions(dir_ / "runtime", fs::perms::owner_all);
        env_ = {{"HOME", (dir_ / "home").string()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                {"XDG_CONFIG_DIRS", (dir_ / "sysconfig").string()},
                {"KDE_SESSION_VERSION", "5"}};
        // One bus for the whole run: its dconf service writes the scratch folder's database. The
        // forked daemon keeps its standard output open for good, so it writes to a file, not to
        // the pipe that run() reads to its end.
        const auto bus_file = dir_ / "bus";
        run({"sh", "-c", "exec dbus-daemon --session --fork --print-address=1 --print-pid=1 >\"$0\"",
             bus_file.string()});
        std::ifstream lines(bus_file);
        std::string pid;
        std::getline(lines, address_);
        std::getline(lines, pid);
        bus_pid_ = std::atoi(pid.c_str());
        env_["DBUS_SESSION_BUS_ADDRESS"] = address_;
    }
    ~Session() {
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
        fs::remove_all(dir_);
    }

    void set(const std::string& name, const std::string& value) { env_[name] = value; }
    const fs::path& dir() const { return dir_; }

    // Runs argv with the session's environment and waits; the output when `capture`.
    std::string run(std::vector<std::string> argv, bool capture = false) {
        std::vector<std::string> entries;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            if (env_.contains(name) || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DCONF_PROFILE" ||
                name == "VELQUARRINE_PROXY_STORE") {
                continue;
            }
            entries.push_back(entry);
        }
        for (const auto& [name, value] : env_) entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int fds[2];
        // Close-on-exec: only the copy on standard output reaches the child, so a daemon it forks
        // does not hold the read to its end open.
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string out;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            if (capture) out.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (spawned != 0) std::abort();
        int status = 0;
        ::waitpid(pid, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    }
    int status() const { return status_; }

    bool probe(const char* op) {
        run({VELQ_DESKTOP_PROXY_PROBE, (dir_ / "data" / "desktop-proxy.json").string(), op});
        return status_ == 0;
    }

private:
    fs::path dir_;
    std::map<std::string, std::string> env_;
    std::string address_;
    int bus_pid_ = 0;
    int status_ = 0;
};

void user_setting(Session& s, bool kde) {
    s.run({"dconf", "write", "/system/proxy/mode", "'manual'"});
    s.run({"dconf", "write", "/system/proxy/http/host", "'proxy.corp'"});
    if (kde) {
        std::ofstream(s.dir() / "config" / "kioslaverc")
            << "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp 3128\nftpProxy=http://proxy.corp 3128\n";
    }
}

void BM_DesktopProxyConnect(benchmark::State& state) {
    const bool kde = state.range(0) == 1;
    Session s;
    s.set("XDG_CURRENT_DESKTOP", kde ? "KDE" : "GNOME");
    user_setting(s, kde);
    for (auto _ : state) {
        if (!s.probe("enable")) state.SkipWithError("connect failed");
        state.PauseTiming();
        if (!s.probe("disable")) state.SkipWithError("disconnect failed");
        state.ResumeTiming();
    }
    if (kde) {
        // One more connect, its tools counted through wrappers on PATH.
        const auto log = s.dir() / "tools.log";
        for (const char* tool : {"kwriteconfig5", "kreadconfig5"}) {
            std::ofstream(s.dir() / "bin" / tool)
                << "#!/bin/sh\necho x >>\"" << log.string() << "\"\nexec /usr/bin/" << tool << " \"$@\"\n";
            fs::permissions(s.dir() / "bin" / tool, fs::perms::owner_all);
        }
        s.set("PATH", (s.dir() / "bin").string() + ":" + std::getenv("PATH"));
        s.probe("enable");
        std::ifstream in(log);
        int runs = 0;
        for (std::string line; std::getline(in, line);) ++runs;
        state.counters["tools_per_connect"] = runs;
    }
}
BENCHMARK(BM_DesktopProxyConnect)->ArgName("kde")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DesktopProxyDisconnect(benchmark::State& state) {
    const bool kde = state.range(0) == 1;
    Session s;
    s.set("XDG_CURRENT_DESKTOP", kde ? "KDE" : "GNOME");
    user_setting(s, kde);
    for (auto _ : state) {
        state.PauseTiming();
        if (!s.probe("enable")) state.SkipWithError("connect failed");
        state.ResumeTiming();
        if (!s.probe("disable")) state.SkipWithError("disconnect failed");
    }
}
BENCHMARK(BM_DesktopProxyDisconnect)->ArgName("kde")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// The floors: one kwriteconfig5 run, and the probe's own start where nothing is set.
void BM_DesktopProxyFloorKwriteconfig(benchmark::State& state) {
    Session s;
    for (auto _ : state) {
        s.run({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ProxyType", "--", "0"});
        if (s.status() != 0) state.SkipWithError("kwriteconfig5 failed");
    }
}
BENCHMARK(BM_DesktopProxyFloorKwriteconfig)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DesktopProxyFloorProbe(benchmark::State& state) {
    Session s;
    s.set("XDG_CURRENT_DESKTOP", "XFCE");
    for (auto _ : state) {
        if (!s.probe("enable")) state.SkipWithError("probe failed");
    }
}
BENCHMARK(BM_DesktopProxyFloorProbe)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
