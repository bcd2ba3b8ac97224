#pragma once
// Times single controller round trips, so the figures are a median and a 99th percentile
// rather than a mean that one slow request hides in.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/controller/controller.hpp"

namespace velq::bench {

inline double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// One GET of `path` per iteration; sets the counters median_us and p99_us.
inline void time_controller_gets(benchmark::State& state, const std::string& secret, const std::string& path,
                                 const commands::ControllerTarget& target) {
    std::vector<double> micros;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto value = commands::controller_get_json_blocking(secret, path, target);
        const auto took = std::chrono::steady_clock::now() - started;
        if (!value) {
            state.SkipWithError(value.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(value);
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    if (micros.empty()) return;
    state.counters["median_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
}

}  // namespace velq::bench
