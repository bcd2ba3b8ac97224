#pragma once
// The hourly subscription update: one task spawned by the setup hook, ticking at the start
// instant + 1 h and every hour after; a tick that falls due while an update still runs is
// taken once when it ends, then the schedule goes on at the next whole hour of it (never a
// burst). Holds no lock itself; the update flow takes lifecycle_lock. Ends at the first tick
// after shutting_down was set.
//
// Logs (target velquarrine_dero_lib::subscription_scheduler): info "scheduled subscription
// update completed", warn "scheduled subscription update failed: {}"; nothing when the update
// had nothing to do.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clash/context/core_context.hpp"
#include "framework/runtime/clock.hpp"
#include "subscription_update/update_flow.hpp"

namespace velq::subscription_scheduler {

inline constexpr std::string_view kLogTarget = "velquarrine_dero_lib::subscription_scheduler";
inline constexpr std::chrono::seconds kUpdatePeriod{3600};

// The program's defaults: the scheduled update flow with the account handed in. Tests pass a
// manual clock and their own update.
class SchedulerOptions {
public:
    explicit SchedulerOptions(std::shared_ptr<subscription_update::UpdateAccount> account);

    rt::Clock* clock;
    rt::Clock::duration period = kUpdatePeriod;
    // One scheduled update: true when it replaced the configuration, false when it had nothing
    // to do, or its error text.
    std::function<boost::asio::awaitable<std::expected<bool, std::string>>(clash::CoreContext)> update;
};

boost::asio::awaitable<void> run_subscription_scheduler(clash::CoreContext ctx, rt::Clock::time_point start_instant,
                                                        SchedulerOptions options);

}  // namespace velq::subscription_scheduler
