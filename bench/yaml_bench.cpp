// The YAML reader on subscriptions of 2,000 and 20,000 nodes, written in block YAML and as
// one-line JSON: parse time, and the peak memory one parse adds (measured in a forked child).
// The libfyaml reader before it took 8.6-11.1 ms for 2,000 nodes of YAML.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/support/peak_memory.hpp"
#include "framework/yaml/yaml.hpp"

namespace {

using nlohmann::ordered_json;

// Proxies as providers write them, with passwords that need quoting, and a group of them all.
ordered_json subscription(int nodes) {
    ordered_json proxies = ordered_json::array();
    ordered_json names = ordered_json::array();
    for (int i = 0; i < nodes; ++i) {
        const std::string name = fmt::format("HK {:04} \xE9\xA6\x99\xE6\xB8\xAF", i);
        proxies.push_back({{"name", name},
                           {"type", "ss"},
                           {"server", fmt::format("h{}.example.net", i)},
                           {"port", 20000 + i % 20000},
                           {"cipher", "aes-128-gcm"},
                           {"password", fmt::format("p'{}\"x#{}", i * 7919, i)},
                           {"udp", true}});
        names.push_back(name);
    }
    ordered_json groups = ordered_json::array();
    groups.push_back({{"name", "Proxy"}, {"type", "select"}, {"proxies", names}});
    return {{"mixed-port", 7890}, {"proxies", proxies}, {"proxy-groups", groups}, {"rules", {"MATCH,Proxy"}}};
}

std::string block_yaml(int nodes) {
    const ordered_json doc = subscription(nodes);
    std::string out = "mixed-port: 7890\nproxies:\n";
    for (const auto& p : doc["proxies"]) {
        out += fmt::format(
            "  - name: {}\n    type: ss\n    server: {}\n    port: {}\n    cipher: aes-128-gcm\n"
            "    password: {}\n    udp: true\n",
            p["name"].get<std::string>(), p["server"].get<std::string>(), p["port"].get<int>(), p["password"].dump());
    }
    out += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n";
    for (const auto& name : doc["proxy-groups"][0]["proxies"]) out += "      - " + name.get<std::string>() + "\n";
    return out + "rules:\n  - MATCH,Proxy\n";
}

// The peak resident memory (KiB) that one parse of `text` adds, in a forked child, so that the
// runs before it do not hide what the parse takes.
long parse_peak_kib(const std::string& text) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const long start = velq::test::start_peak();
        auto parsed = velq::yaml::parse(text);
        const long growth = parsed ? velq::test::peak_growth_kib(start) : -1;
        _exit(write(fds[1], &growth, sizeof growth) == sizeof growth ? 0 : 1);
    }
    close(fds[1]);
    long growth = -1;
    if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return growth;
}

void BM_ParseSubscription(benchmark::State& bench) {
    const int nodes = static_cast<int>(bench.range(0));
    const bool json = bench.range(1) != 0;
    const std::string text = json ? subscription(nodes).dump() + "\n" : block_yaml(nodes);
    for (auto _ : bench) {
        auto parsed = velq::yaml::parse(text);
        if (!parsed) {
            bench.SkipWithError(parsed.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(parsed->size());
    }
    bench.counters["text_KiB"] = static_cast<double>(text.size()) / 1024;
    bench.counters["peak_MiB"] = static_cast<double>(parse_peak_kib(text)) / 1024;
    bench.SetLabel(fmt::format("{}{}", json ? "one-line JSON" : "YAML",
                               nodes == 2000 && !json ? "; libfyaml before: 8.6-11.1 ms" : ""));
}
BENCHMARK(BM_ParseSubscription)
    ->ArgsProduct({{2000, 20000}, {0, 1}})
    ->ArgNames({"nodes", "json"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
