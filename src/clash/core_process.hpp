#pragma once
// The mihomo child process: spawn, the reader task of its output and end, and the two stops.
//
// Generation rule: every successful spawn and every stop raises CoreState's generation under
// its mutex; a reader task acts on shared state only while the generation is still the one
// its spawn produced, so the output and the end of a stopped or replaced child change nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/process/launcher.hpp"
#include "framework/runtime/watch.hpp"

namespace velq::clash {

class CoreContext;
class CoreState;

// The core's executable, as the launcher looks it up (find_sidecar).
inline constexpr std::string_view kCoreProgram = "mihomo";

// How long a stop waits for the reader task to see the child's end.
inline constexpr std::chrono::seconds kStopWaitLimit{5};

// "mihomo exited: code {}, signal {}", each as "Some(n)" or "None".
std::string exit_text(const std::optional<int>& code, const std::optional<int>& signal);

// Starts the installed "mihomo" with "-d" data_folder "-f" config_file and hands its events to
// a detached reader task on the application's runtime. The caller holds lifecycle_lock and
// has stopped any earlier child; a child still stored is killed first (when that kill fails,
// nothing is started and the answer is "mihomo kill failed: {}"). Other failures:
// "sidecar lookup failed: {}", "application is shutting down", "mihomo spawn failed: {}".
std::expected<void, std::string> spawn_core(const CoreContext& ctx, std::string data_folder, std::string config_file);

// The reader task of one child: forwards redacted output as "mihomo-log" and into the recent
// output, records the child's end and, for an end nobody asked for, restarts the core when a
// restart is wanted (clash/heal.hpp); otherwise takes the connection down (the context's
// disconnect seam) under lifecycle_lock and emits "mihomo-exit".
boost::asio::awaitable<void> monitor_core_events(CoreContext ctx, process::EventReceiver events,
                                                 std::uint64_t generation, rt::WatchSender<bool> exit_sender);

// The ordinary stop; the caller holds lifecycle_lock. Raises the generation, sets Idle, kills
// the child and waits up to 5 s for its reader task; then emits "mihomo-status". Failures:
// "mihomo kill failed: {}" (the handle stays stored and the failure is recorded in the
// status), "mihomo exit monitor: {}", "mihomo exit timed out".
boost::asio::awaitable<std::expected<void, std::string>> stop_core_and_wait(CoreContext ctx);

// The stop at application exit: sets shutting_down, raises the generation, sets Idle and
// kills the child under the mutex. No wait, no event. A failed kill keeps the handle stored.
std::expected<void, std::string> stop_core(CoreState& core_state);

}  // namespace velq::clash
