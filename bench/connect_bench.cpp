// Connect and restart end to end against the stand-in core (on the program's fixed ports: run
// alone, or in a network namespace of its own), and 100 node delay tests sent at once through
// the dispatcher as the page sends them.
//
// BM_ConnectCoreReady: set_system_proxy {"enabled": true} with the core already ready; the
//   platform's proxy calls (the stand-in store) are timed apart: own_ms is the rest.
// BM_RestartConnected: restart_clash while connected, the same split.
// BM_DelayTest100Parallel: completion times of 100 test_delay requests dispatched at once,
//   from the first to the last, each test taking about 20 ms behind its node; a spread near
//   that means none waited for another.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/commands/connect_support.hpp"
#include "proxy/windows/system_proxy.hpp"
#include "round_trips.hpp"

namespace {

using namespace velq;
using Clock = std::chrono::steady_clock;
using commands::testing::ConnectFixture;

// The real switch with its calls timed (nanoseconds, summed).
class TimedSwitch final : public proxy::SystemProxySwitch {
public:
    explicit TimedSwitch(std::shared_ptr<std::atomic<long long>> spent) : spent_(std::move(spent)) {}

    proxy::Outcome enable(std::uint16_t port) override {
        const auto t0 = Clock::now();
        auto r = real_->enable(port);
        *spent_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        return r;
    }
    proxy::Outcome disable_if_ours(std::uint16_t http, std::uint16_t socks) override {
        const auto t0 = Clock::now();
        auto r = real_->disable_if_ours(http, socks);
        *spent_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        return r;
    }

private:
    std::shared_ptr<std::atomic<long long>> spent_;
    std::shared_ptr<proxy::SystemProxySwitch> real_ = proxy_windows::lan_system_proxy_switch();
};

void time_command(benchmark::State& bench, const char* name, const char* args) {
    auto spent = std::make_shared<std::atomic<long long>>(0);
    ConnectFixture f(true, "connect-secret-7c1", std::make_shared<TimedSwitch>(spent));
    f.sign_in();
    if (auto first = f.invoke("set_system_proxy", R"({"enabled": true})"); !first.ok) {
        bench.SkipWithError(first.value.dump().c_str());
        return;
    }
    std::vector<double> own_ms;
    std::vector<double> total_ms;
    for (auto _ : bench) {
        spent->store(0);
        const auto t0 = Clock::now();
        auto answer = f.invoke(name, args);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!answer.ok) {
            bench.SkipWithError(answer.value.dump().c_str());
            break;
        }
        bench.SetIterationTime(took / 1e3);
        total_ms.push_back(took);
        own_ms.push_back(took - static_cast<double>(spent->load()) / 1e6);
    }
    if (own_ms.empty()) return;
    bench.counters["median_ms"] = velq::bench::percentile(total_ms, 0.5);
    bench.counters["own_median_ms"] = velq::bench::percentile(own_ms, 0.5);
    bench.counters["own_p99_ms"] = velq::bench::percentile(own_ms, 0.99);
}

void BM_ConnectCoreReady(benchmark::State& bench) { time_command(bench, "set_system_proxy", R"({"enabled": true})"); }
BENCHMARK(BM_ConnectCoreReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_RestartConnected(benchmark::State& bench) { time_command(bench, "restart_clash", "{}"); }
BENCHMARK(BM_RestartConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DelayTest100Parallel(benchmark::State& bench) {
    ConnectFixture f;
    f.set_upstream_latency(std::chrono::milliseconds(20));
    if (auto started = f.invoke("start_clash"); !started.ok) {
        bench.SkipWithError(started.value.dump().c_str());
        return;
    }
    // One test alone, for comparison with the spread.
    std::vector<double> single_ms;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        if (!f.invoke("test_delay", R"({"name": "node a"})").ok) break;
        single_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::vector<double> first_ms, last_ms, spread_ms;
    for (auto _ : bench) {
        const auto t0 = Clock::now();
        std::vector<std::future<double>> done;
        auto failure = std::make_shared<std::string>();
        auto failure_mutex = std::make_shared<std::mutex>();
        for (int i = 0; i < 100; ++i) {
            done.push_back(std::async(std::launch::async, [&f, t0, i, failure, failure_mutex] {
                auto answer = f.invoke("test_delay", i % 2 ? R"({"name": "node a"})" : R"({"name": "节点 b"})");
                if (!answer.ok || !answer.value.is_number_integer() || answer.value.get<long long>() <= 0) {
                    std::lock_guard lock(*failure_mutex);
                    *failure = answer.value.dump();
                    return -1.0;
                }
                return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            }));
        }
        std::vector<double> at;
        for (auto& d : done) at.push_back(d.get());
        std::sort(at.begin(), at.end());
        if (at.front() < 0) {
            bench.SkipWithError(("a delay test failed: " + *failure).c_str());
            break;
        }
        bench.SetIterationTime(at.back() / 1e3);
        first_ms.push_back(at.front());
        last_ms.push_back(at.back());
        spread_ms.push_back(at.back() - at.front());
    }
    if (spread_ms.empty()) return;
    if (!single_ms.empty()) bench.counters["single_ms"] = velq::bench::percentile(single_ms, 0.5);
    bench.counters["first_ms"] = velq::bench::percentile(first_ms, 0.5);
    bench.counters["last_ms"] = velq::bench::percentile(last_ms, 0.5);
    bench.counters["spread_ms"] = velq::bench::percentile(spread_ms, 0.5);
}
BENCHMARK(BM_DelayTest100Parallel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
