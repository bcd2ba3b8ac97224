#pragma once
// The supervision record of the mihomo core: the published status, the recent output, the
// running child with its exit signal and the generation that tells the current child from
// older ones; the one-time system-proxy clean-up cell, the lifecycle lock and the
// shutting-down flag. Lives in AppState::core_state.
//
// Locks: the CoreState mutex is held only for short sections that never wait and never
// together with the secret's mutex. lifecycle_lock (asynchronous) serialises everything that
// changes the core or the connection; the lock order is written at AppState
// (config/app_state/app_state.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core_diagnostics/core_output.hpp"
#include "framework/process/launcher.hpp"
#include "framework/runtime/async_mutex.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/guarded.hpp"
#include "framework/runtime/once_cell.hpp"
#include "framework/runtime/watch.hpp"
#include "records/status.hpp"

namespace velq::clash {

inline constexpr std::string_view kLogTarget = "velquarrine_dero_lib::clash";

// The running core's "allow-lan" as last read from its controller, with what it was read under:
// the child's generation, the program's count of changing controller requests
// (commands::controller_changes) before the read, and when.
struct KnownAllowLan {
    std::uint64_t generation = 0;
    std::uint64_t changes = 0;
    std::chrono::steady_clock::time_point read_at;
    bool value = false;
};

// How often a core that failed on its own is started again: at most kMaxRestarts within
// kRestartWindow, after pauses of 1, 2 and 4 seconds. Times come from the core's clock.
inline constexpr std::size_t kMaxRestarts = 3;
inline constexpr std::chrono::seconds kRestartWindow{60};

class RestartBudget {
public:
    // Takes one restart at `now`: the pause to wait first, or none when the restarts of the
    // window are spent (nothing is taken then).
    std::optional<std::chrono::milliseconds> take(std::chrono::steady_clock::time_point now);
    // Restarts taken within the window ending at `now`.
    std::size_t taken(std::chrono::steady_clock::time_point now);

private:
    std::deque<std::chrono::steady_clock::time_point> recent_;
};

// Everything under the CoreState mutex.
struct CoreInner {
    records::CoreStatus status;
    core_diagnostics::RecentOutput recent_output;
    std::optional<process::Child> core_child;
    // Turns true when the reader task of the child has seen the end of its events.
    std::optional<rt::WatchReceiver<bool>> exit_signal;
    // Raised by every successful spawn and every stop.
    std::uint64_t generation = 0;
    // Kept by the settings snapshot, which the page asks for every 2 seconds.
    std::optional<KnownAllowLan> allow_lan;
    RestartBudget restarts;
};

class CoreState {
public:
    CoreState() = default;
    CoreState(const CoreState&) = delete;
    CoreState& operator=(const CoreState&) = delete;

    // A short section over the record; never hold it across an await.
    rt::Guarded<CoreInner>::Access lock() { return inner_.lock(); }

    // Filled once the startup system-proxy clean-up has run.
    rt::OnceCell<std::monostate> startup_cleanup;
    rt::AsyncMutex lifecycle_lock;
    std::atomic<bool> shutting_down{false};
    // The clock of the restart pauses and budget and of the health probes' limits. Set before
    // the core first starts (tests hand in a manual clock); never changed while it runs.
    rt::Clock* clock = &rt::steady_clock();

private:
    rt::Guarded<CoreInner> inner_;
};

// Process-wide number of the next recorded error; starts at 1, 0 is never drawn.
inline std::atomic<std::uint64_t> DERO_ERROR_ID{1};

// Draws the next error number (the value before the increment).
inline std::uint64_t next_error_id() { return DERO_ERROR_ID.fetch_add(1); }

// The status shapes written whole.
records::CoreStatus idle_status();
records::CoreStatus starting_status();
records::CoreStatus ready_status();

// A copy of the status, taken under the mutex.
records::CoreStatus core_status_snapshot(CoreState& core_state);
bool core_is_ready(CoreState& core_state);

// Called with the CoreState mutex held by the reader task of the child of `generation`: when
// that child is still the current one, releases its handle (killing it, outcome ignored) and
// records the exit (error with the output tail, new error number, no conflicts, not ready;
// starting unchanged). Answers whether it recorded anything. Emits nothing.
bool record_core_exit(CoreInner& inner, std::uint64_t generation, std::string exit_text);

}  // namespace velq::clash
