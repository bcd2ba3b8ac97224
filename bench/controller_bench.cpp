// Round trip of one controller GET of /proxies holding 1,000 nodes, against a loopback peer:
// a fresh client and connection per request, the body read and parsed, as the program does.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/support/test_http_server.hpp"
#include "commands/controller/controller.hpp"
#include "round_trips.hpp"

namespace {

std::string proxies_body(int nodes) {
    nlohmann::json proxies = nlohmann::json::object();
    nlohmann::json all = nlohmann::json::array();
    for (int i = 0; i < nodes; ++i) {
        const auto name = fmt::format("Node {:04d} \xE9\xA6\x99\xE6\xB8\xAF", i);
        all.push_back(name);
        proxies[name] = {{"name", name},
                         {"type", "Shadowsocks"},
                         {"udp", true},
                         {"xudp", false},
                         {"tfo", false},
                         {"alive", true},
                         {"history",
                          nlohmann::json::array({{{"time", "2024-05-01T10:00:00Z"}, {"delay", 120 + i % 50}}})},
                         {"extra", nlohmann::json::object()}};
    }
    for (const char* group : {"GLOBAL", "Proxy"}) {
        proxies[group] = {{"name", group}, {"type", "Selector"}, {"now", all[0]}, {"all", all}};
    }
    return nlohmann::json{{"proxies", proxies}}.dump();
}

// Each request is timed on its own, so the counters are the median and the 99th percentile
// of single round trips (in microseconds), not of averages.
void BM_ControllerGetProxies1000(benchmark::State& state) {
    const std::string body = proxies_body(1000);
    velq::test::TestHttpServer server(
        [&](const velq::test::SeenRequest&) { return velq::test::Reply::json(200, body); });
    const velq::commands::ControllerTarget target{server.base_url(), std::chrono::seconds(10)};
    velq::bench::time_controller_gets(state, "secret", "/proxies", target);
    state.counters["body_bytes"] = static_cast<double>(body.size());
}

BENCHMARK(BM_ControllerGetProxies1000)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
