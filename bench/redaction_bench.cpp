// Redaction of a synthetic core log (timestamps, colours, some URLs and credentials), per line
// as the output monitor sees it and as one block, and pushes into the recent-output buffer.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core_diagnostics/core_output.hpp"

namespace {

using namespace velq::core_diagnostics;

// The same value goes into the "secret:" lines of the log and to the redaction as its known
// secret, so those lines hold the exact text it is given to look for.
constexpr const char* kSecret = "5ffe43f5ff18c097e7b916a1e885d5c9";

// The generator starts from a fixed seed, so each run builds the same lines and timings of
// different builds can be compared.
std::vector<std::string> synthetic_log(std::size_t count) {
    std::vector<std::string> lines;
    lines.reserve(count);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        // A xorshift step: the state must never be zero, since shifting and xoring zero gives zero
        // for ever, and every line would then be alike.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const char* nodes[] = {"HK 01[ss]", "\xE9\xA6\x99\xE6\xB8\xAF 02[vmess]", "JP Tokyo[trojan]",
                           "US-LA 03[hysteria2]"};
    for (std::size_t i = 0; i < count; ++i) {
        const auto r = next();
        const auto ts = fmt::format("2024-05-01T12:{:02}:{:02}.{:09}+08:00", (i / 60) % 60, i % 60, r % 1000000000);
        const char* node = nodes[r % 4];
        // The kind comes from bits 8 and up while the node took the two lowest, so the two choices
        // don't move together. Four kinds get about a tenth of the lines each, and the default the
        // other six tenths.
        switch ((r >> 8) % 10) {
            case 0:
                lines.push_back(
                    fmt::format("time=\"{}\" level=warning msg=\"[Provider] sub pull error: Get "
                                "\\\"https://sub.example.com/api/v1/client/subscribe?token=ab{}cd\\\": EOF\"",
                                ts, r % 997));
                break;
            case 1:
                lines.push_back(
                    fmt::format("\x1b[36mINFO\x1b[0m[{}] [TCP] 127.0.0.1:{} --> www.example{}.com:443 match "
                                "RuleSet(proxy) using {}",
                                ts, 40000 + r % 20000, r % 50, node));
                break;
            case 2:
                // The mask keeps 48 bits, which is at most 12 hex digits, and the padding fills up
                // shorter values. Unmasked, a 64-bit value could run to 16 digits and break the
                // UUID's shape.
                lines.push_back(
                    fmt::format("time=\"{}\" level=error msg=\"proxy {} dial failed: password={}x, "
                                "uuid=2c1d9a4e-7b3f-4e6a-9d0c-{:012x}\"",
                                ts, node, r % 100000, r & 0xFFFFFFFFFFFFULL));
                break;
            case 3:
                lines.push_back(
                    fmt::format("time=\"{}\" level=info msg=\"RESTful API listening at: 127.0.0.1:4788, "
                                "secret: {}\"",
                                ts, kSecret));
                break;
            default:
                lines.push_back(
                    fmt::format("time=\"{}\" level=info msg=\"[UDP] 127.0.0.1:{} --> 8.8.{}.{}:53 match "
                                "GeoIP(CN) using DIRECT\"",
                                ts, 40000 + r % 20000, r % 256, (r >> 16) % 256));
                break;
        }
    }
    return lines;
}

const std::vector<std::string>& log_lines() {
    // Built on the first call and shared by the benchmarks here. Each of them calls this before
    // its timed loop, so generating the lines is not measured.
    static const auto lines = synthetic_log(10000);
    return lines;
}

void BM_RedactPerLine(benchmark::State& state) {
    const auto& lines = log_lines();
    std::size_t i = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const auto& line = lines[i++ % lines.size()];
        benchmark::DoNotOptimize(redact_core_output(line, kSecret));
        bytes += static_cast<std::int64_t>(line.size());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RedactPerLine);

void BM_RedactBlock(benchmark::State& state) {
    const auto& lines = log_lines();
    std::string block;
    // The newline put after each line counts towards the block's size, so the byte rate here
    // covers slightly more than the sum of the lines.
    for (const auto& l : lines) block += l + "\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(redact_core_output(block, kSecret));
    }
    // One iteration handles the whole block, so items are iterations times lines; that makes the
    // rate comparable with the per-line benchmark.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_RedactBlock)->Unit(benchmark::kMillisecond);

void BM_PushCoreOutput(benchmark::State& state) {
    const auto& lines = log_lines();
    // Kept across iterations, so a push meets whatever the earlier ones left in the buffer rather
    // than an empty one.
    RecentOutput recent;
    std::size_t i = 0;
    for (auto _ : state) {
        push_core_output(recent, lines[i++ % lines.size()], kSecret);
    }
    benchmark::DoNotOptimize(recent.bytes());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushCoreOutput);

void BM_CoreOutputTail(benchmark::State& state) {
    const auto& lines = log_lines();
    RecentOutput recent;
    // Filled before the timed loop, so only building the message is measured. The plain index
    // needs the log to have at least 100 lines.
    for (std::size_t i = 0; i < 100; ++i) push_core_output(recent, lines[i], kSecret);
    for (auto _ : state) {
        benchmark::DoNotOptimize(with_core_output_tail(recent, "mihomo exited with code 1"));
    }
}
BENCHMARK(BM_CoreOutputTail);

}  // namespace
