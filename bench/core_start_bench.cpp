// Time from start_core to a ready core against the stand-in core, split into the core's own
// start-up (spawn until the readiness probe passes) and the program's work around it (stop,
// configuration, listeners, stale-core scan, port checks, mode re-application, settings).

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/support/core_fixture.hpp"
#include "clash/core_process.hpp"
#include "clash/core_start.hpp"
#include "clash/probe.hpp"
#include "framework/process/launcher.hpp"
#include "lib/contexts/contexts.hpp"

namespace {

using namespace velq;
using Clock = std::chrono::steady_clock;

boost::asio::awaitable<std::expected<void, std::string>> spawn_and_wait(shell::Application app) {
    auto& state = app.fetch<config::AppState>();
    auto spawned = clash::spawn_core(lib::core_context(app), state.data_dir.string(), state.config_path.string());
    if (!spawned) co_return spawned;
    std::string last_check;
    auto wait = clash::wait_core_ready(state.core_state, state.secret.get(), last_check);
    co_return co_await std::move(wait);
}

void BM_StartCoreToReady(benchmark::State& bench) {
    clash::testing::CoreFixture f(velq::clash::testing::fake_proxy(), "bench-secret",
                                  clash::testing::standin_unless_named());
    double total_s = 0;
    double core_s = 0;
    for (auto _ : bench) {
        const auto t0 = Clock::now();
        auto started = f.run(clash::start_core(lib::core_context(f.app())));
        const auto t1 = Clock::now();
        if (!started) {
            bench.SkipWithError(started.error().c_str());
            break;
        }
        bench.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        total_s += std::chrono::duration<double>(t1 - t0).count();

        // The core alone: a fresh spawn until the same readiness check passes.
        (void)f.run(clash::stop_core_and_wait(lib::core_context(f.app())));
        const auto c0 = Clock::now();
        auto ready = f.run(spawn_and_wait(f.app()));
        const auto c1 = Clock::now();
        if (!ready) {
            bench.SkipWithError(ready.error().c_str());
            break;
        }
        core_s += std::chrono::duration<double>(c1 - c0).count();
        (void)f.run(clash::stop_core_and_wait(lib::core_context(f.app())));
    }
    const double n = static_cast<double>(bench.iterations());
    if (n > 0) {
        bench.counters["core_ms"] = core_s / n * 1e3;
        bench.counters["own_ms"] = (total_s - core_s) / n * 1e3;
    }
}
BENCHMARK(BM_StartCoreToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
