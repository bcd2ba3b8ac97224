/*
 * Times reads of the embedded web asset table at two levels: the bare key lookup, and serving an
 * asset whole, for the start page and for the largest entry.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "framework/assets/serve.hpp"
#include "lib/embedded_assets.hpp"

namespace {

using velq::lib::WEB_ASSET_TABLE;

// One hash of the key and one comparison.
void BM_AssetLookup(benchmark::State& state) {
    std::vector<std::string> keys;
    // The keys are copied out beforehand, so the loop pays for the lookup alone. It cycles through
    // them all and needs a table with at least one entry.
    for (const auto& e : WEB_ASSET_TABLE.assets.entries) keys.emplace_back(e.key);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(WEB_ASSET_TABLE.assets.get(keys[i]));
        i = (i + 1) % keys.size();
    }
}
BENCHMARK(BM_AssetLookup);

// Decompressing the start page anew, as every request does.
void BM_ServeStartPage(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(velq::assets::serve(WEB_ASSET_TABLE, "/"));
}
BENCHMARK(BM_ServeStartPage);

// The largest asset, the script bundle.
void BM_ServeLargestAsset(benchmark::State& state) {
    std::string_view key;
    std::size_t largest = 0;
    for (const auto& e : WEB_ASSET_TABLE.assets.entries) {
        // Compares sizes as stored in the table; on a tie the first entry stays.
        if (e.value.size() > largest) {
            largest = e.value.size();
            key = e.key;
        }
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto s = velq::assets::serve(WEB_ASSET_TABLE, key);
        bytes = s.body.size();
        benchmark::DoNotOptimize(s);
    }
    // The throughput counts the served body, not the stored size; each iteration serves the same
    // key, so the last length stands for all.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(std::string(key));
}
BENCHMARK(BM_ServeLargestAsset);

}  // namespace
