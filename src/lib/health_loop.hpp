#pragma once
// The core health loop: the one background task that watches a running core. Every 5 seconds,
// under lifecycle_lock, it checks a ready core (clash/health.hpp); after a check that found no
// failure it sets the system proxy again when hold-proxy and the system proxy are both on, the
// core is ready and the program is not shutting down. Every 60 seconds it starts a refresh of
// the tray's node list as a task of its own. Both intervals tick at once at start; ticks missed
// while the loop was held up (a long check, a stopped or sleeping program) are skipped: one tick
// at once, then the next multiple of the period. When both are due, which branch runs first is
// random. It never ends. A core that fails its check is restarted by the check's own restart
// (clash/heal.hpp), not by the loop.
//
// With a sleep signal the loop follows the machine's sleep: while the machine is asleep no
// timer runs; after the wake both intervals start over, so the core is probed at once (and the
// system proxy re-asserted where holding it is on), the node list is refreshed at once, and the
// core status goes out again to the page, whose streams reopen on it.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/qt/app.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/watch.hpp"
#include "power_monitor/power_monitor.hpp"

namespace velq::lib {

inline constexpr std::chrono::seconds kHealthCheckPeriod{5};
inline constexpr std::chrono::seconds kNodeRefreshPeriod{60};

// The periods and seams of the loop; the defaults are the program's. Not an aggregate (GCC 12,
// co_await).
class HealthLoopOptions {
public:
    HealthLoopOptions() = default;

    rt::Clock* clock = nullptr;  // null: the real steady clock
    rt::Clock::duration check_period = kHealthCheckPeriod;
    rt::Clock::duration nodes_period = kNodeRefreshPeriod;
    // The check of one core; empty: clash::check_core_health with the real probe.
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(shell::Application)> check;
    // Starts the node-list refresh without waiting for it; empty: the tray's refresh task.
    std::function<void(shell::Application)> refresh_nodes;
    // The machine's sleep; none: the loop never pauses.
    std::optional<rt::WatchReceiver<power_monitor::MachinePhase>> sleep;
};

boost::asio::awaitable<void> core_health_loop(shell::Application app, HealthLoopOptions options = {});

}  // namespace velq::lib
