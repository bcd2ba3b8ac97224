#include "lib/health_loop.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "clash/core_events.hpp"
#include "clash/health.hpp"
#include "commands/connection/connection.hpp"
#include "framework/logging.hpp"
#include "framework/runtime/interval.hpp"
#include "framework/runtime/select.hpp"
#include "lib/program_calls.hpp"
#include "lib/tray_nodes.hpp"

namespace velq::lib {

namespace asio = boost::asio;

namespace {

auto logger() { return velq::log::get("velquarrine_dero_lib"); }

// Under lifecycle_lock: the check, then the re-assert when nothing failed.
asio::awaitable<void> health_tick(shell::Application app, const HealthLoopOptions& options) {
    auto& state = app_state(app);
    auto lifecycle = co_await state.core_state.lifecycle_lock.lock();

    std::expected<void, std::string> health;
    if (options.check) {
        health = co_await options.check(app);
    } else {
        auto check = clash::check_core_health(core_context(app));
        health = co_await std::move(check);
    }
    if (!health) {
        logger()->warn("{}", health.error());
        co_return;
    }

    if (!state.hold_proxy.get() || !state.system_proxy_enabled.get()) co_return;
    if (!core_status_snapshot(app).ready || state.core_state.shutting_down.load()) co_return;
    auto connect = commands::connect_proxy(core_context(app), mode_context(app));
    if (auto connected = co_await std::move(connect); !connected) {
        logger()->warn("system proxy re-assert failed: {}", connected.error());
        // The failed connect gave the setting back: the page and the tray learn it, with why.
        if (!state.system_proxy_enabled.get()) commands::announce_lost_connection(core_context(app), connected.error());
    }
}

}  // namespace

namespace {

bool woke_or_asleep(const power_monitor::MachinePhase& phase, std::uint64_t wakes) {
    return phase.asleep || phase.wakes != wakes;
}

// The two intervals from now on, until the machine goes to sleep or has woken since `wakes`
// (never without a sleep signal). `announce` sends the core status after the first check.
asio::awaitable<void> run_intervals(shell::Application app, HealthLoopOptions& options, rt::Clock& clock,
                                    std::uint64_t wakes, bool announce) {
    // Ticks missed while the program was stopped or asleep, or a check waited on the lock, are
    // skipped: one check of the present state at once, then the usual rhythm. Replaying them
    // would probe the core and re-assert the proxy once for every tick of the pause.
    rt::Interval checks(clock, options.check_period, rt::MissedTick::Skip);
    rt::Interval refreshes(clock, options.nodes_period, rt::MissedTick::Skip);
    for (;;) {
        std::size_t which = 0;
        if (options.sleep) {
            auto changed = [wakes](const power_monitor::MachinePhase& phase) { return woke_or_asleep(phase, wakes); };
            auto ticked = co_await rt::select(rt::select(checks, refreshes), options.sleep->wait_for(changed));
            if (ticked.index() == 1) {
                if (std::get<1>(ticked)) co_return;
                // The signal is gone: the loop goes on without it.
                options.sleep.reset();
                continue;
            }
            which = std::get<0>(ticked).index();
        } else {
            which = (co_await rt::select(checks, refreshes)).index();
        }
        if (which == 1) {
            if (options.refresh_nodes) {
                options.refresh_nodes(app);
            } else {
                config::app_runtime(app).spawn(refresh_nodes_submenu_task(app));
            }
            continue;
        }
        co_await health_tick(app, options);
        if (std::exchange(announce, false)) clash::emit_core_status(core_context(app));
    }
}

}  // namespace

asio::awaitable<void> core_health_loop(shell::Application app, HealthLoopOptions options) {
    rt::Clock& clock = options.clock != nullptr ? *options.clock : rt::steady_clock();
    std::uint64_t wakes = options.sleep ? options.sleep->borrow().wakes : 0;
    bool woke = false;
    for (;;) {
        co_await run_intervals(app, options, clock, wakes, woke);
        // Asleep: no timer runs until the wake.
        auto awake = co_await options.sleep->wait_for(
            [](const power_monitor::MachinePhase& phase) { return !phase.asleep; });
        if (!awake) {
            options.sleep.reset();
        } else {
            wakes = awake->wakes;
        }
        logger()->info("checking mihomo after the wake");
        woke = true;
    }
}

}  // namespace velq::lib
