/*
 * Waits for a tick, runs one update to its end, logs the outcome and waits again, so updates of
 * one task never overlap. The update is a function in the options, by default the shared update
 * flow with the scheduled trigger. A returned error is only logged, and the next tick tries again.
 */
#include "subscription_scheduler/scheduler.hpp"

#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/runtime/interval.hpp"
#include "subscription_update/update_flow.hpp"

namespace velq::subscription_scheduler {

namespace asio = boost::asio;

// The function shares ownership of the account, so it stays alive between ticks. Passing no
// address makes the flow ask the account for one.
SchedulerOptions::SchedulerOptions(std::shared_ptr<subscription_update::UpdateAccount> account)
    : clock(&rt::steady_clock()), update([account = std::move(account)](clash::CoreContext ctx) {
          return subscription_update::update_subscription_flow(std::move(ctx), account, std::nullopt,
                                                               subscription_update::UpdateTrigger::Scheduled);
      }) {}

asio::awaitable<void> run_subscription_scheduler(clash::CoreContext ctx, rt::Clock::time_point start_instant,
                                                 SchedulerOptions options) {
    rt::Interval timer(*options.clock, start_instant + options.period, options.period, rt::MissedTick::Skip);
    const auto logger = log::get(kLogTarget);
    for (;;) {
        co_await timer.tick();
        if (ctx.core().shutting_down.load()) co_return;
        auto updating = options.update(ctx);
        auto outcome = co_await std::move(updating);
        if (!outcome) {
            logger->warn("scheduled subscription update failed: {}", outcome.error());
        } else if (*outcome) {
            logger->info("scheduled subscription update completed");
        }
    }
}

}  // namespace velq::subscription_scheduler
