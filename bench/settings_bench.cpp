// Save and load of a realistic settings file, through the staging file and rename.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velq::config;

nlohmann::json realistic_settings() {
    // Holds backslashes and multi-byte UTF-8 names besides booleans and a large integer, so
    // writing and parsing meet escapes as well as plain values.
    return {
        {"holdProxy", true},
        {"autoConnect", false},
        {"startWithSystem", true},
        {"currentProfile", "C:\\Users\\user\\AppData\\Roaming\\app\\clash-configs\\config.yaml"},
        {"subscriptionUpdatedAt", 1717171717000},
        {"proxyMode", "smart"},
        {"currentProxy", "\xE9\xA6\x99\xE6\xB8\xAF 01 | IPLC"},
        {"homeProxy", "\xE9\xA6\x99\xE6\xB8\xAF 01 | IPLC"},
        {"currentSelector", "\xF0\x9F\x9A\x80 Proxy"},
    };
}

struct TempDir {
    TempDir() {
        // mkdtemp overwrites the six X's in place with a unique suffix, so the template has to be
        // a writable string, and the path is taken from it only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "velq-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = tmpl;
    }
    // Deletes the folder with everything the benchmark saved in it.
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

void BM_SettingsSaveLoad(benchmark::State& state) {
    TempDir dir;
    auto settings = realistic_settings();
    std::int64_t n = 0;
    for (auto _ : state) {
        // Changes the content each time, 1717171717000 and then 1717171717001, so no save repeats
        // the text of the one before.
        settings["subscriptionUpdatedAt"] = 1717171717000 + n++;
        if (!save_settings_json(dir.path, settings)) state.SkipWithError("save failed");
        auto loaded = load_settings_json(dir.path);
        benchmark::DoNotOptimize(loaded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsSaveLoad)->Unit(benchmark::kMicrosecond);

void BM_SettingsLoad(benchmark::State& state) {
    TempDir dir;
    // Without a saved file the loop would time a load that finds nothing, so a failed save ends
    // the process.
    if (!save_settings_json(dir.path, realistic_settings())) std::abort();
    for (auto _ : state) {
        auto loaded = load_settings_json(dir.path);
        benchmark::DoNotOptimize(loaded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
