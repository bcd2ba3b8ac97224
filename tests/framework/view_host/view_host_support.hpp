#pragma once
// What the view channel's and supervisor's tests share on Linux and under Wine: the test peer's
// path, a scratch folder, killing a process as the system would, and running an io_context
// until a state is reached.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace velq::view_host::test {

inline int own_pid() {
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(::getpid());
#endif
}

// The program that plays the view, built beside the tests.
inline std::filesystem::path peer_path() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::filesystem::path(std::wstring(buf, n)).parent_path() / L"velq_view_peer.exe";
#else
    return VELQ_VIEW_PEER;
#endif
}

// Ends `pid` the way a crash or the OOM killer would: no chance to say anything.
inline bool kill_hard(int pid) {
#ifdef _WIN32
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    const bool ok = TerminateProcess(h, 137) != 0;
    CloseHandle(h);
    return ok;
#else
    return ::kill(pid, SIGKILL) == 0;
#endif
}

class Scratch {
public:
    Scratch() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("velq-view-" + std::to_string(own_pid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs `io` until `done()` holds; false when it does not within `limit`, which only bounds a
// failing test (the steps themselves wait for states, never for time).
template <class Done>
bool run_until(boost::asio::io_context& io, Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Ends the supervisor's view and waits until it is gone, so that nothing of it is left waiting
// on the context when the test ends.
template <class Supervisor, class ManualClock>
bool stop_view(boost::asio::io_context& io, Supervisor& supervisor, ManualClock& clock) {
    supervisor.shutdown();
    // The shutdown asks the view to quit and arms its kill; the timers then pass, so that a view
    // that stays is killed and the rest find nothing to do.
    io.restart();
    io.poll();
    clock.advance(std::chrono::hours(24));
    return run_until(io, [&] {
        const auto s = supervisor.status();
        return s.pid == 0 && s.state != decltype(s.state)::Starting && s.state != decltype(s.state)::Running &&
               s.state != decltype(s.state)::Stopping;
    });
}

// Runs what is ready now, without waiting for anything.
inline void settle(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

}  // namespace velq::view_host::test
