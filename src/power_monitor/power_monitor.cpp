#include "power_monitor/power_monitor.hpp"

#include <exception>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "framework/logging.hpp"
#include "framework/runtime/interval.hpp"
#include "framework/runtime/runtime.hpp"
#include "power/power_status.hpp"

namespace velq::power_monitor {
namespace {

namespace asio = boost::asio;

auto logger() { return log::get(kLogTarget); }

std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<PowerResult> read_on_blocking_pool(const ReadFn& read) {
    std::string failure;
    try {
        auto job = [&read] { return read(); };
        co_return co_await rt::blocking(std::move(job));
    } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    co_return std::unexpected("Power status query failed: " + failure);
}

}  // namespace

PowerMonitor start_power_monitor(const asio::any_io_executor& executor, EmitFn emit, Options options) {
    ReadFn read = options.read ? std::move(options.read) : ReadFn(power::read_power_status);
    auto shared = std::make_shared<Shared>(std::move(emit), std::move(read));
    rt::Clock* clock = options.clock ? options.clock : &rt::steady_clock();
    auto task = rt::spawn(executor, power_monitor_loop(shared, clock));
    return PowerMonitor{std::move(shared), std::move(task)};
}

asio::awaitable<void> power_monitor_loop(std::shared_ptr<Shared> shared, rt::Clock* clock) {
    rt::Interval interval(*clock, kPollPeriod, rt::MissedTick::Skip);
    for (;;) {
        co_await interval.tick();
        co_await check_power_status(shared);
    }
}

asio::awaitable<PowerResult> check_power_status(std::shared_ptr<Shared> shared) {
    auto guard = co_await shared->mutex.lock();
    PowerResult result = co_await read_on_blocking_pool(shared->read);
    if (shared->last && *shared->last == result) co_return result;

    std::expected<void, std::string> sent;
    if (result) {
        sent = shared->emit(kChangedEvent, records::serialize_power_status(*result));
    } else {
        logger()->warn("Power status unavailable: {}", result.error());
        sent = shared->emit(kErrorEvent, json_string(result.error()));
    }
    if (!sent) logger()->warn("Failed to emit power status: {}", sent.error());
    shared->last = result;
    co_return result;
}

asio::awaitable<std::expected<std::string, std::string>> get_power_status(std::shared_ptr<Shared> monitor) {
    auto result = co_await check_power_status(std::move(monitor));
    if (!result) co_return std::unexpected(result.error());
    co_return records::power_status_to_json(*result);
}

}  // namespace velq::power_monitor
