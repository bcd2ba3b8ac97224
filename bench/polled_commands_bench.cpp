// The three commands the page polls every 2 seconds: the settings snapshot (a realistic
// settings file and a 500-node configuration; once with the core not ready, once ready with
// a loopback controller answering its LAN setting), is_running and is_auto_launch_enabled.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/support/core_fixture.hpp"
#include "../tests/support/test_http_server.hpp"
#include "clash/state/core_state.hpp"
#include "commands/core_commands.hpp"
#include "commands/settings.hpp"
#include "config/app_state/app_state.hpp"
#include "config/settings.hpp"
#include "subscription/core_config.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velq;

// The group lists the node names a second time, so both loops must format them identically. The
// ports and the secret are fixed text; nothing here starts a core that would listen on them.
std::string config_text(int nodes) {
    std::string out = "port: 4780\nsocks-port: 4781\nmode: rule\nsecret: \"s\"\nproxies:\n";
    for (int i = 0; i < nodes; ++i) {
        out += fmt::format(
            "  - {{name: \"Node {:03d} \xE9\xA6\x99\xE6\xB8\xAF\", type: ss, server: 10.0.{}.{}, "
            "port: 8388, cipher: aes-128-gcm, password: p{}}}\n",
            i, i / 250, i % 250, i);
    }
    out += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n";
    for (int i = 0; i < nodes; ++i) out += fmt::format("      - \"Node {:03d} \xE9\xA6\x99\xE6\xB8\xAF\"\n", i);
    return out + "rules:\n  - MATCH,Proxy\n";
}

// An application holding the state of a scratch data folder.
struct Program {
    // The members below are initialised before this body runs, so the folder, the environment and
    // the runtime already exist. The body writes the files first and then registers the state that
    // points at their folder.
    Program() {
        fs::create_directories(dir / "clash-configs");
        std::ofstream(dir / "clash-configs" / "config.yaml") << config_text(500);
        nlohmann::json settings = {{"holdProxy", true},
                                   {"autoConnect", false},
                                   {"proxyMode", "smart"},
                                   {"currentProxy", "Node 001"},
                                   {"subscriptionUpdatedAt", 1717171717000}};
        // A failed setup ends the process, since timings taken without the settings file would
        // describe a different case.
        if (!config::save_settings_json(dir, settings)) std::abort();
        // The secret is the same "s" that config_text writes.
        auto state = std::make_shared<config::AppState>(dir, "s", true, false);
        app.app().register_state<config::AppState>(state);
        clash::testing::install_fake_seams(app.app());
    }
    ~Program() { fs::remove_all(dir); }

    // mkdtemp fills in the X characters in place and creates the folder, so each Program has its
    // own and tmpl holds the final name afterwards.
    static fs::path scratch_folder() {
        std::string tmpl = (fs::temp_directory_path() / "velq-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        return tmpl;
    }

    // Declaration order matters from here down: the folder must exist before the variable names a
    // path in it, and the variable must be set before the runtime is built. Destruction goes the
    // other way, the application before the runtime.
    fs::path dir = scratch_folder();
    // Named before the runtime's threads start.
    bool xdg_named = setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1) == 0;
    rt::Runtime runtime;
    shell::HeadlessApp app{shell::AppConfig{.identifier = "bench.polled", .product_name = "Velquarrine"}};
};

// The status is left as the constructor made it, and no controller target is passed, unlike in the
// ready case below.
void BM_GetAppConfigCoreNotReady(benchmark::State& state) {
    Program p;
    for (auto _ : state) {
        auto answer = p.runtime.block_on(commands::get_app_config(p.app.app()));
        if (!answer) state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
}
// The calling thread waits in block_on, so its CPU time could miss work done on the runtime's
// threads.
BENCHMARK(BM_GetAppConfigCoreNotReady)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GetAppConfigCoreReady(benchmark::State& state) {
    Program p;
    test::TestHttpServer core([](const test::SeenRequest&) {
        return test::Reply::json(200, R"({"port":4780,"socks-port":4781,"allow-lan":false,"mode":"rule"})");
    });
    // Readiness is set by hand, with no core process behind it. The lock is a temporary that ends
    // with this statement, so it is not held while the commands run.
    p.app.app().fetch<config::AppState>().core_state.lock()->status = clash::ready_status();
    for (auto _ : state) {
        // The target is given explicitly because the test server listens on an address of its own,
        // not one taken from the configuration file.
        auto answer = p.runtime.block_on(
            commands::get_app_config(p.app.app(),
                                     commands::ControllerTarget(core.base_url(), std::chrono::seconds(1))));
        // The field shows that the controller's answer reached the snapshot; without this check a
        // failed request could be timed as if it were the ready case.
        if (!answer || !answer->contains("allowLan")) state.SkipWithError("no allowLan");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_GetAppConfigCoreReady)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The command is called directly, without block_on, so the default CPU time covers the calling
// thread's work.
void BM_IsRunning(benchmark::State& state) {
    Program p;
    for (auto _ : state) {
        auto answer = commands::is_running(p.app.app());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_IsRunning)->Unit(benchmark::kNanosecond);

void BM_IsAutoLaunchEnabled(benchmark::State& state) {
    Program p;
    for (auto _ : state) {
        auto answer = commands::is_auto_launch_enabled(p.app.app());
        if (!answer) state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_IsAutoLaunchEnabled)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The one part of the snapshot that reads the configuration file.
void BM_ConfigHasNodes500(benchmark::State& state) {
    // Needed here only for the 500-node file its constructor writes; the application and its state
    // are not used.
    Program p;
    const auto path = p.dir / "clash-configs" / "config.yaml";
    // The path is built once outside the loop, so an iteration times the check alone, and its
    // result is kept from being optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(velq::subscription::config_has_nodes(path));
}
BENCHMARK(BM_ConfigHasNodes500)->Unit(benchmark::kMicrosecond);

}  // namespace
