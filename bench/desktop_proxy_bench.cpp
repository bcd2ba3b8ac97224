// The desktop part of connect and of disconnect on GNOME (real dconf) and on KDE (real
// kwriteconfig5), each step one run of the switch in a process of its own (the desktop proxy
// probe) on a private session bus, with HOME and the XDG folders in a scratch folder. Beside
// them the floors: one kwriteconfig5 run, and one probe run on a desktop where the switch
// changes nothing (the process's own start). The counter tools_per_connect is the number of
// KDE tool processes one connect runs (goal: at most 10).

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/captured_run.hpp"
#include "support/child_env.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;

class Session {
public:
    Session() {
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
    }

    void set(const std::string& name, const std::string& value) { env_[name] = value; }
    const fs::path& dir() const { return dir_.path(); }

    // Runs argv with the session's environment and waits; its standard output.
    std::string run(std::vector<std::string> argv) {
        velq::test::ChildEnv env(env_, {}, {"DISPLAY", "WAYLAND_DISPLAY", "DCONF_PROFILE", "VELQUARRINE_PROXY_STORE"});
        auto ran = velq::test::run_captured(std::move(argv), env.envp(), velq::test::StdErr::dropped);
        status_ = ran.status;
        return std::move(ran.out);
    }
    int status() const { return status_; }

    bool probe(const char* op) {
        run({VELQ_DESKTOP_PROXY_PROBE, (dir_ / "data" / "desktop-proxy.json").string(), op});
        return status_ == 0;
    }

private:
    // Removed after the destructor has ended the bus that writes into it.
    velq::test::ScratchDir dir_{"velq-proxy-bench"};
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
