/*
 * Builds and copies the published status, limits restarts over a sliding window and records a
 * child's exit. The snapshot takes the mutex itself, whereas record_core_exit works on a record
 * its caller has already locked.
 */
#include "clash/state/core_state.hpp"

#include <array>
#include <utility>

namespace velq::clash {

records::CoreStatus idle_status() { return records::CoreStatus{}; }

records::CoreStatus starting_status() {
    records::CoreStatus status;
    status.starting = true;
    return status;
}

records::CoreStatus ready_status() {
    records::CoreStatus status;
    status.ready = true;
    return status;
}

records::CoreStatus core_status_snapshot(CoreState& core_state) {
    auto inner = core_state.lock();
    return inner->status;
}

bool core_is_ready(CoreState& core_state) { return core_status_snapshot(core_state).ready; }

namespace {

constexpr std::array<std::chrono::milliseconds, kMaxRestarts> kRestartPauses{std::chrono::seconds(1),
                                                                             std::chrono::seconds(2),
                                                                             std::chrono::seconds(4)};

}  // namespace

// Times are added in order, so dropping from the front is enough. A restart exactly 60 s old no
// longer counts.
std::size_t RestartBudget::taken(std::chrono::steady_clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= kRestartWindow) recent_.pop_front();
    return recent_.size();
}

// Restarts at 0, 10 and 20 s get pauses of 1, 2 and 4 s, and one at 30 s is refused. At 60 s the
// first has left the window, so the count is 2 and the pause 4 s.
std::optional<std::chrono::milliseconds> RestartBudget::take(std::chrono::steady_clock::time_point now) {
    const std::size_t count = taken(now);
    if (count >= kMaxRestarts) return std::nullopt;
    recent_.push_back(now);
    return kRestartPauses[count];
}

bool record_core_exit(CoreInner& inner, std::uint64_t generation, std::string exit_text) {
    // A late report from an older child must not overwrite the state of its successor.
    if (inner.generation != generation) return false;
    if (auto child = std::exchange(inner.core_child, std::nullopt)) {
        // The process has normally ended already; this releases the handle.
        (void)std::move(*child).kill();
    }
    inner.status.error = core_diagnostics::with_core_output_tail(inner.recent_output, exit_text);
    inner.status.error_id = next_error_id();
    inner.status.conflicts.clear();
    inner.status.ready = false;
    return true;
}

}  // namespace velq::clash
