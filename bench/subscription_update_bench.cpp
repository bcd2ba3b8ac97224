// The subscription update's own time against the stand-in core on the program's ports and a
// loopback subscription server with 5,000 nodes, split into its steps: download (with the
// configuration build), the build alone, validation by a zero-delay "-t", and the reload of a
// running core (with the mode re-application it ends with shown alone). A last figure runs the whole flow end to end.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/support/core_fixture.hpp"
#include "../tests/support/test_http_server.hpp"
#include "clash/core_process.hpp"
#include "clash/core_start.hpp"
#include "framework/process/launcher.hpp"
#include "proxy_mode/mode_switch.hpp"
#include "subscription/core_config.hpp"
#include "subscription/download.hpp"
#include "subscription/reload/reload.hpp"
#include "subscription/update_guards.hpp"
#include "subscription/validate/validate.hpp"
#include "subscription_update/update_flow.hpp"
#include "lib/contexts/contexts.hpp"

namespace {

using namespace velq;
using Clock = std::chrono::steady_clock;

std::string big_subscription(int nodes) {
    std::string out = "proxies:\n";
    for (int i = 0; i < nodes; ++i) {
        out += "  - {name: node-" + std::to_string(i) +
               ", type: http, server: 127.0.0.1, port: " + std::to_string(20000 + i % 20000) + "}\n";
    }
    out += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n";
    for (int i = 0; i < nodes; ++i) out += "      - node-" + std::to_string(i) + "\n";
    out += "rules:\n  - MATCH,Proxy\n";
    return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The configuration build alone (parse, filter, write) of a subscription of `nodes` nodes, in
// CPU time: what signing in to a large subscription spends before the core is started.
void BM_BuildCoreConfig(benchmark::State& bench) {
    const std::string body = big_subscription(static_cast<int>(bench.range(0)));
    for (auto _ : bench) {
        auto built = subscription::build_core_config(body, "bench-secret");
        if (!built) {
            bench.SkipWithError(built.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(built->data());
    }
}
BENCHMARK(BM_BuildCoreConfig)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_SubscriptionUpdateSteps(benchmark::State& bench) {
    const std::string body = big_subscription(5000);
    test::TestHttpServer server([&body](const test::SeenRequest&) { return test::Reply::text(200, body); });
    clash::testing::CoreFixture f(velq::clash::testing::fake_proxy(), "bench-secret",
                                  clash::testing::standin_unless_named());
    auto& state = f.state();
    const std::string url = server.base_url() + "/sub";
    // A running core on a first download of the same subscription.
    auto client = subscription::build_subscription_client("bench");
    if (!client || !f.run(subscription::download_subscription_file(*client, url, "bench-secret", state.config_path))) {
        bench.SkipWithError("first download failed");
        return;
    }
    if (auto started = f.run(clash::start_core(lib::core_context(f.app()))); !started) {
        bench.SkipWithError(started.error().c_str());
        return;
    }
    const auto update_path = state.config_path.parent_path() / "config.update.yaml";
    double download_s = 0, build_s = 0, validate_s = 0, reload_s = 0, reapply_s = 0;
    for (auto _ : bench) {
        const auto t0 = Clock::now();
        auto downloaded = f.run(subscription::download_subscription_file(*client, url, "bench-secret", update_path));
        const auto t1 = Clock::now();
        auto built = subscription::build_core_config(body, "bench-secret");
        const auto t2 = Clock::now();
        auto validated = f.run(subscription::validate_subscription(lib::core_context(f.app()), update_path));
        const auto t3 = Clock::now();
        std::filesystem::rename(update_path, state.config_path);
        auto reloaded = f.run(
            subscription::reload_core_config(lib::core_context(f.app()), true, true, false, "rule", nullptr));
        const auto t4 = Clock::now();
        // The mode re-application alone, to tell it from the core's own load inside the reload.
        auto reapplied = f.run(proxy_mode::reapply_saved_proxy_mode(lib::mode_context(f.app())));
        const auto t5 = Clock::now();
        if (!downloaded || !built || !validated || !reloaded || !reapplied) {
            bench.SkipWithError(!validated  ? validated.error().c_str()
                                : !reloaded ? reloaded.error().c_str()
                                            : "download or build failed");
            break;
        }
        download_s += seconds(t1 - t0);
        build_s += seconds(t2 - t1);
        validate_s += seconds(t3 - t2);
        reload_s += seconds(t4 - t3);
        reapply_s += seconds(t5 - t4);
        bench.SetIterationTime(seconds(t1 - t0) + seconds(t4 - t2));
    }
    const double n = static_cast<double>(bench.iterations());
    if (n > 0) {
        bench.counters["download_with_build_ms"] = download_s / n * 1e3;
        bench.counters["build_ms"] = build_s / n * 1e3;
        bench.counters["validate_ms"] = validate_s / n * 1e3;
        bench.counters["reload_ms"] = reload_s / n * 1e3;
        bench.counters["of_which_mode_reapply_ms"] = reapply_s / n * 1e3;
    }
    (void)f.run(clash::stop_core_and_wait(lib::core_context(f.app())));
}
BENCHMARK(BM_SubscriptionUpdateSteps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A signed-in account whose subscription is `url`.
class SignedInAccount final : public subscription_update::UpdateAccount {
public:
    explicit SignedInAccount(std::string url) : url_(std::move(url)) {}
    bool signed_in() const override { return true; }
    std::uint64_t session() const override { return 0; }
    bool run_if_current(std::uint64_t, const std::function<void()>& act) const override {
        act();
        return true;
    }
    boost::asio::awaitable<std::expected<subscription_update::AccountRead, std::string>> refresh_user() override {
        subscription_update::AccountRead read;
        read.user.pc_sub = url_;
        read.kept = true;
        co_return read;
    }

private:
    std::string url_;
};

// The whole forced update through the flow, throttle reset between runs.
void BM_SubscriptionUpdateFlow(benchmark::State& bench) {
    const std::string body = big_subscription(5000);
    test::TestHttpServer server([&body](const test::SeenRequest&) { return test::Reply::text(200, body); });
    clash::testing::CoreFixture f(velq::clash::testing::fake_proxy(), "bench-secret",
                                  clash::testing::standin_unless_named());
    auto& state = f.state();
    auto account = std::make_shared<SignedInAccount>(server.base_url() + "/sub");
    for (auto _ : bench) {
        {
            std::lock_guard lock(state.last_subscription_download.mutex);
            state.last_subscription_download.instant.reset();
        }
        auto updated = f.run(subscription_update::update_subscription_flow(lib::core_context(f.app()), account,
                                                                           std::nullopt,
                                                                           subscription_update::UpdateTrigger::Forced));
        if (!updated) {
            bench.SkipWithError(updated.error().c_str());
            break;
        }
    }
    (void)f.run(clash::stop_core_and_wait(lib::core_context(f.app())));
}
BENCHMARK(BM_SubscriptionUpdateFlow)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
