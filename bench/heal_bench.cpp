// A connected core's death to traffic flowing again through the core started in its place,
// against the stand-in core on the program's fixed ports (run alone, or in a network namespace of
// its own), with the program's own pauses on the real clock.
//
// BM_TrafficBackAfterCoreKill: SIGKILL of the core, then a plain GET through 127.0.0.1:4780
//   every 10 ms until one answers 204 from a new core; the time from the kill to that answer.
//   Goal: 2 s or less (the first restart pause is 1 s of it). Between iterations the restart
//   budget is emptied, so that every iteration is a first restart.

#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/clash/heal_support.hpp"
#include "clash/state/core_state.hpp"
#include "round_trips.hpp"

namespace {

using namespace velq;
using Clock = std::chrono::steady_clock;
using commands::testing::ConnectFixture;

void BM_TrafficBackAfterCoreKill(benchmark::State& bench) {
    ConnectFixture f;
    f.sign_in();
    if (auto connected = f.invoke("set_system_proxy", R"({"enabled": true})"); !connected.ok) {
        bench.SkipWithError(connected.value.dump().c_str());
        return;
    }
    std::vector<double> back_ms;
    for (auto _ : bench) {
        const int old = clash::testing::core_pid(f.state());
        if (old == 0 || clash::testing::status_through_core() != 204) {
            bench.SkipWithError("no traffic through the core before the kill");
            break;
        }
        const auto t0 = Clock::now();
        ::kill(old, SIGKILL);
        bool back = false;
        while (Clock::now() - t0 < std::chrono::seconds(30)) {
            const int pid = clash::testing::core_pid(f.state());
            if (pid != 0 && pid != old && clash::testing::status_through_core() == 204) {
                back = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!back) {
            bench.SkipWithError("no traffic through a new core within 30 s");
            break;
        }
        bench.SetIterationTime(took / 1e3);
        back_ms.push_back(took);
        // Settled (ready, the mode applied) before the next kill; every kill a first restart.
        while (!clash::core_is_ready(f.state().core_state)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        f.state().core_state.lock()->restarts = clash::RestartBudget{};
    }
    if (back_ms.empty()) return;
    bench.counters["median_ms"] = velq::bench::percentile(back_ms, 0.5);
    bench.counters["max_ms"] = velq::bench::percentile(back_ms, 1.0);
}
BENCHMARK(BM_TrafficBackAfterCoreKill)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
