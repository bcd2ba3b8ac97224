// Writing resources/Country.mmdb from the IPFire Location ranges, as the build does once per
// clean build: wall time and the writer's peak resident memory, beside the floor of Perl reading
// and splitting the same rows without building the tree.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;

const std::string kRanges = VELQ_TOR_GEOIPDB_DIR;

struct Run {
    bool ok = false;
    double seconds = 0;
    long peak_kib = 0;
};

// Runs a child to its end; its own peak resident size comes from wait4.
Run run_child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {};
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.peak_kib = usage.ru_maxrss;
    return r;
}

void report(benchmark::State& bench, const std::vector<std::string>& args) {
    long peak = 0;
    for (auto _ : bench) {
        const Run r = run_child(args);
        if (!r.ok) {
            bench.SkipWithError("the child failed");
            break;
        }
        bench.SetIterationTime(r.seconds);
        peak = std::max(peak, r.peak_kib);
    }
    bench.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
}

void BM_WriteCountryMmdb(benchmark::State& bench) {
    std::string scratch = (fs::temp_directory_path() / "velq-country-XXXXXX").string();
    if (!mkdtemp(scratch.data())) {
        bench.SkipWithError("no scratch folder");
        return;
    }
    // The build time is fixed so that the writer does exactly what a reproducible build does.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    report(bench, {VELQ_PERL, VELQ_GEOIP_WRITER, kRanges + "/geoip", kRanges + "/geoip6", scratch + "/Country.mmdb"});
    unsetenv("SOURCE_DATE_EPOCH");
    bench.counters["file_MiB"] = static_cast<double>(fs::file_size(scratch + "/Country.mmdb")) / (1024 * 1024);
    fs::remove_all(scratch);
}
BENCHMARK(BM_WriteCountryMmdb)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

// The floor: the rows read and split, nothing written.
void BM_ReadRangesFloor(benchmark::State& bench) {
    report(bench, {VELQ_PERL, "-e", "while (<>) { next if /^#/; chomp; my @f = split /,/ }", kRanges + "/geoip",
                   kRanges + "/geoip6"});
}
BENCHMARK(BM_ReadRangesFloor)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
