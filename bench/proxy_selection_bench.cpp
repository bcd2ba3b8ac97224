// One get_proxy_selection as the connect view polls it every 5 seconds: the selection of the saved
// mode from the profile and the core's /proxies, written as the command's JSON answer. The core
// is a loopback server answering a canned /proxies body shaped as the core writes it, so the
// process CPU is the program's share (plus the server sending ready bytes). A profile of 3 nodes
// beside an aggregated subscription's 2,000, each next to what reading the core's answer alone
// costs (GET /proxies and its JSON parse), the floor of any selection.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/support/scratch.hpp"
#include "../tests/support/test_http_server.hpp"
#include "commands/controller/controller.hpp"
#include "config/settings.hpp"
#include "framework/runtime/runtime.hpp"
#include "proxy_mode/groups.hpp"
#include "proxy_mode/selection.hpp"
#include "records/proxy_selection.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velq;

// Real subscriptions name their nodes with a flag, a place and a line number.
std::string node_name(int i) { return fmt::format("\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 D{:02d} 香港宽频{}", i % 100, i); }

std::string profile_text(int nodes) {
    std::string out = "port: 4780\nsocks-port: 4781\nmode: rule\nsecret: \"s\"\nproxies:\n";
    for (int i = 0; i < nodes; ++i) {
        out += fmt::format(
            "  - {{name: \"{}\", type: ss, server: 10.0.{}.{}, port: 8388, cipher: aes-128-gcm, password: p{}}}\n",
            node_name(i), i / 250, i % 250, i);
    }
    out += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n      - Auto\n";
    for (int i = 0; i < nodes; ++i) out += fmt::format("      - \"{}\"\n", node_name(i));
    out +=
        "  - name: Auto\n    type: url-test\n    url: http://127.0.0.1/generate_204\n    interval: 300\n"
        "    proxies:\n";
    for (int i = 0; i < nodes; ++i) out += fmt::format("      - \"{}\"\n", node_name(i));
    return out + "rules:\n  - MATCH,Proxy\n";
}

// The core's answer to GET /proxies for that profile, with the members each entry carries.
std::string proxies_answer(int nodes) {
    using nlohmann::json;
    auto entry = [](const std::string& name, const char* type) {
        return json{{"alive", true},
                    {"dialer-proxy", ""},
                    {"extra", json::object()},
                    {"history", json::array()},
                    {"id", ""},
                    {"interface", ""},
                    {"mptcp", false},
                    {"name", name},
                    {"routing-mark", 0},
                    {"smux", false},
                    {"tfo", false},
                    {"type", type},
                    {"udp", true},
                    {"uot", false},
                    {"xudp", false}};
    };
    json all = json::object();
    json names = json::array();
    for (int i = 0; i < nodes; ++i) {
        names.push_back(node_name(i));
        all[node_name(i)] = entry(node_name(i), "Shadowsocks");
    }
    for (const char* builtin : {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"}) {
        all[builtin] = entry(builtin, builtin[0] == 'D' ? "Direct" : "Reject");
    }
    json proxy = entry("Proxy", "Selector");
    proxy["all"] = json::array({"Auto"});
    proxy["all"].insert(proxy["all"].end(), names.begin(), names.end());
    proxy["now"] = "Auto";
    all["Proxy"] = proxy;
    json autos = entry("Auto", "URLTest");
    autos["all"] = names;
    autos["now"] = nodes > 0 ? node_name(0) : "";
    all["Auto"] = autos;
    json global = entry("GLOBAL", "Selector");
    global["all"] = json::array({"DIRECT", "REJECT", "Proxy", "Auto"});
    global["all"].insert(global["all"].end(), names.begin(), names.end());
    global["now"] = "DIRECT";
    all["GLOBAL"] = global;
    return json{{"proxies", all}}.dump();
}

// A data folder holding the profile and the saved smart mode, and the core's stand-in answer.
struct Selection {
    explicit Selection(int nodes) : answer(proxies_answer(nodes)) {
        fs::create_directories(scratch.path() / "clash-configs");
        std::ofstream(config_path()) << profile_text(nodes);
        if (!config::save_settings_json(scratch.path(), {{"proxyMode", "smart"}})) std::abort();
    }

    fs::path config_path() const { return scratch.path() / "clash-configs" / "config.yaml"; }

    proxy_mode::ModeContext context() const {
        proxy_mode::ModeContext ctx;
        ctx.data_dir = scratch.path();
        ctx.config_path = config_path();
        ctx.secret = "s";
        ctx.target = commands::ControllerTarget(core.base_url(), std::chrono::seconds(5));
        ctx.profiles = profiles;
        return ctx;
    }

    // The program's: the profile settles as the system's clock moves on.
    std::shared_ptr<proxy_mode::ProfileReader> profiles = std::make_shared<proxy_mode::ProfileReader>(
        rt::steady_clock());

    test::ScratchDir scratch{"velq-bench-selection"};
    std::string answer;
    test::TestHttpServer core{[this](const test::SeenRequest&) { return test::Reply::json(200, answer); }};
    rt::Runtime runtime;
};

void BM_GetProxySelection(benchmark::State& state) {
    Selection s(static_cast<int>(state.range(0)));
    std::size_t nodes = 0;
    for (auto _ : state) {
        // What get_proxy_selection does: the answer, kept while nothing changed, and its text.
        auto answer = s.runtime.block_on(proxy_mode::current_selection_answer(s.context()));
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            break;
        }
        nodes = (*answer)->selection.nodes.size();
        std::string text = (*answer)->text;
        benchmark::DoNotOptimize(text);
    }
    state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_GetProxySelection)->Arg(3)->Arg(2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The floor: the core's answer fetched and parsed, nothing else.
void BM_ProxiesAnswerAlone(benchmark::State& state) {
    Selection s(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const proxy_mode::ModeContext ctx = s.context();
        auto answer = s.runtime.block_on(commands::controller_get_json(ctx.secret, "/proxies", ctx.target));
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ProxiesAnswerAlone)->Arg(3)->Arg(2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
