#pragma once
// Bringing the mihomo core to the ready state, or one redacted report of why it did not come
// up. Callers hold lifecycle_lock for the whole call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clash_ports/clash_ports.hpp"

namespace velq::process {
struct SidecarMissing;
}

namespace velq::clash {

class CoreContext;

inline constexpr std::uint32_t kStartAttempts = 3;
inline constexpr std::chrono::milliseconds kStartPause{500};
inline constexpr std::chrono::milliseconds kReadinessDeadline{15000};

// The template of every failed start: failure text, configuration path, data directory.
inline constexpr std::string_view kStartFailureTemplate =
    "{}\nConfiguration: {}\nData directory: {}\nClose conflicting programs and retry. If it still fails, copy "
    "these details and contact support.";

// The report of a start when no core executable is installed, in place of the template above
// (such a start fails at once, before any attempt). From a build tree or the override folder:
// "The mihomo core is not installed.\nLooked for <file>.\nInstall the mihomo core as <file>,
// then retry." From an installed program it names, in the order looked in, the folders kept for
// the user's core, the PATH folders and the file beside the program, where to install "mihomo"
// (the folders kept for it, or PATH), and on Linux that Debian does not package it:
// "The mihomo core is not installed, and Debian does not package it.\nLooked for <local>,
// <home local>, "mihomo" in the folders on PATH (<folders>), then <beside>.\nInstall "mihomo"
// as <local> for every user or as <home local> for you alone, or in a folder on PATH, then
// retry." Its first words, "The mihomo core is not installed", tell the page what it is.
std::string missing_core_report(const process::SidecarMissing& missing);

// Timing and seams of one start; the defaults are the program's. Not an aggregate (GCC 12,
// co_await).
class StartCoreOptions {
public:
    StartCoreOptions() = default;

    // Counted from the start of each readiness wait.
    std::chrono::milliseconds readiness_deadline = kReadinessDeadline;
    // After stale cores were killed and between two failed attempts.
    std::chrono::milliseconds pause = kStartPause;
    // A restart of a failed core: the system proxy stays on the core's ports and nothing is
    // announced; only the core is stopped before the attempts.
    bool keep_connection = false;
};

// Blocking-pool body: kills stale cores of this data folder and configuration; answers whether
// one was killed.
std::expected<bool, std::string> orphan_cleanup_task(std::string data_folder, std::string config_file);

// Blocking-pool body: the full preflight on attempt 1, the recheck on later attempts.
std::expected<void, clash_ports::PortCheckError> port_inspection_task(std::vector<clash_ports::CoreListener> listeners,
                                                                      std::uint32_t attempt);

// Leaves a ready core that passes one probe alone; otherwise takes the connection down (unless
// the options keep it), stops
// the core, prepares its configuration and makes up to three start attempts; when no core
// executable is installed it makes none and reports missing_core_report. Answers the
// redacted failure report on failure (also stored in the status, logged and emitted). The
// account's subscription reason, the disconnect and the re-applied saved mode come through the
// context's seams.
boost::asio::awaitable<std::expected<void, std::string>> start_core(CoreContext ctx, StartCoreOptions options = {});

}  // namespace velq::clash
