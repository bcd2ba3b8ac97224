// Round trip of one controller GET /proxies against the stand-in core holding 1,000 nodes:
// a fresh client and connection per request, the body read and parsed, as the program does.
// The stand-in is the build's binaries/mihomo (or the one in VELQUARRINE_SIDECAR_DIR).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "commands/controller/controller.hpp"
#include "framework/process/launcher.hpp"
#include "framework/runtime/runtime.hpp"
#include "round_trips.hpp"
#include "../tests/support/test_http_server.hpp"

namespace {

namespace fs = std::filesystem;

// An unset or empty variable falls through to the build tree, found from the running executable:
// /b/bench/x leads to /b/binaries/mihomo.
fs::path standin_path() {
    if (const char* dir = std::getenv(velq::process::kSidecarDirVariable); dir && *dir) return fs::path(dir) / "mihomo";
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "binaries" / "mihomo";
}

// Builds the YAML as text; doubled braces come out of fmt as single ones. The proxies and the
// group's member list grow in the same loop, because the group must name each node exactly as it
// was defined.
std::string config_with_nodes(int nodes, std::uint16_t http, std::uint16_t socks, std::uint16_t controller,
                              const std::string& secret) {
    std::string text = fmt::format(
        "port: {}\nsocks-port: {}\nmode: rule\nlog-level: warning\n"
        "external-controller: 127.0.0.1:{}\nsecret: \"{}\"\nproxies:\n",
        http, socks, controller, secret);
    std::string members;
    for (int i = 0; i < nodes; ++i) {
        // Node 7 becomes "Node 0007 HK" on port 10007. The remainder keeps ports within 10000 to
        // 10999 for larger counts, where they repeat.
        text += fmt::format("  - {{name: \"Node {:04d} HK\", type: http, server: 127.0.0.1, port: {}}}\n", i,
                            10000 + i % 1000);
        members += fmt::format("{}\"Node {:04d} HK\"", i == 0 ? "" : ", ", i);
    }
    text += fmt::format("proxy-groups:\n  - {{name: Proxy, type: select, proxies: [{}]}}\nrules:\n  - MATCH,Proxy\n",
                        members);
    return text;
}

// Takes the receiver by value, so the coroutine owns it for as long as it runs. Events are dropped
// one by one until recv yields an empty one.
boost::asio::awaitable<void> drain(velq::process::EventReceiver events) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) break;
    }
}

// The counters are the median and the 99th percentile of single round trips, in microseconds.
void BM_ControllerStandinGetProxies1000(benchmark::State& state) {
    // The process id keeps two runs at the same time out of each other's folder.
    const fs::path home = fs::temp_directory_path() / fmt::format("velq-bench-standin-{}", ::getpid());
    fs::create_directories(home);
    const std::string secret = "bench-secret";
    // Picked once and kept, since the configuration and the request target must agree on it; the
    // other two ports are needed in the configuration alone.
    const std::uint16_t controller = velq::test::free_port();
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the core is started on it.
        std::ofstream(home / "config.yaml")
            << config_with_nodes(1000, velq::test::free_port(), velq::test::free_port(), controller, secret);
    }
    velq::rt::Runtime runtime;
    auto spawned = velq::process::spawn(runtime.executor(), standin_path(),
                                        {"-d", home.string(), "-f", (home / "config.yaml").string()});
    if (!spawned) {
        state.SkipWithError(spawned.error().c_str());
        return;
    }
    // Only the events are moved out; the child handle stays in spawned for the kill at the end.
    runtime.spawn(drain(std::move(spawned->events)));
    const velq::commands::ControllerTarget target{fmt::format("http://127.0.0.1:{}", controller),
                                                  std::chrono::seconds(10)};

    // Holds a failure until a probe succeeds. Clearing it both ends the loop and lets the timing
    // start.
    std::optional<std::string> failure = "the stand-in core did not answer";
    // At most 200 tries with 50 ms between them, so about 10 s of pauses plus the time the
    // requests take.
    for (int i = 0; i < 200 && failure; ++i) {
        auto probe = velq::commands::controller_get_json_blocking(secret, "/proxies", target);
        // An answer alone is not enough: timing must not begin before the full node list is
        // served, or the body would be smaller than the one meant to be measured.
        if (probe && probe->contains("proxies") && (*probe)["proxies"].size() >= 1000) {
            failure.reset();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    if (failure) {
        state.SkipWithError(failure->c_str());
    } else {
        velq::bench::time_controller_gets(state, secret, "/proxies", target);
    }
    (void)std::move(spawned->child).kill();
    // With an error code, a failed removal is ignored instead of thrown.
    std::error_code ec;
    fs::remove_all(home, ec);
}

// Real time is used because much of a round trip is spent waiting for another process, which this
// thread's CPU time would not show.
BENCHMARK(BM_ControllerStandinGetProxies1000)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
