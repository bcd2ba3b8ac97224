/*
 * Turns power readings into events and answers, and platform sleep announcements into a phase that
 * receivers follow. The polling loop and the command meet in check_power_status, so either may be
 * the one that notices a change and emits it. The task and the monitor handle share ownership of
 * the callbacks, the mutex and the last result. The sleep part has its own lock and shares nothing
 * with the power checks.
 */
#include "power_monitor/power_monitor.hpp"

#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "framework/logging.hpp"
#include "framework/runtime/interval.hpp"
#include "framework/runtime/runtime.hpp"
#include "platform/power.hpp"
#include "power/power_status.hpp"

namespace velq::power_monitor {
namespace {

namespace asio = boost::asio;

auto logger() { return log::get(kLogTarget); }

// A system error text may hold invalid UTF-8; with the replace handler it is substituted, where
// the default handler would throw.
std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<PowerResult> read_on_blocking_pool(const ReadFn& read) {
    std::string failure;
    try {
        auto job = [&read] { return read(); };
        co_return co_await rt::blocking(std::move(job));
    } catch (const std::exception& e) {
        // Cancellation must go on up: turned into a failure text, it would let an aborted loop
        // carry on.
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
    // Held across read, comparison, emit and store, so two callers cannot both find the same
    // change new and emit it twice.
    auto guard = co_await shared->mutex.lock();
    PowerResult result = co_await read_on_blocking_pool(shared->read);
    // Failures are compared too: the same error text on ten polls in a row gives one warning and
    // one event.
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

struct SleepSignal::Impl {
    std::mutex mutex;  // one announcement at a time
    MachinePhase phase;
    rt::WatchSender<MachinePhase> sender;
    // Last: stopped first, so no announcement comes while the rest goes.
    std::unique_ptr<platform::SleepWatch> watch;
};

SleepSignal::SleepSignal() : impl_(std::make_unique<Impl>()) {
    // The first receiver is dropped here; followers get theirs from subscribe.
    impl_->sender = std::move(rt::watch_channel(MachinePhase{}).first);
}

SleepSignal::~SleepSignal() { impl_->watch.reset(); }

std::expected<std::shared_ptr<SleepSignal>, std::string> SleepSignal::start() {
    auto signal = std::make_shared<SleepSignal>();
    // The watch is owned by the signal and stopped before it goes: the raw pointer outlives it.
    auto watch = platform::watch_sleep([raw = signal.get()](bool going_to_sleep) { raw->announce(going_to_sleep); });
    if (!watch) return std::unexpected(std::move(watch.error()));
    signal->impl_->watch = std::move(*watch);
    return signal;
}

void SleepSignal::announce(bool going_to_sleep) {
    // The lock covers the send as well, so phases go out in the order they were made.
    std::lock_guard lock(impl_->mutex);
    if (going_to_sleep) {
        logger()->info("the machine is going to sleep");
        impl_->phase.asleep = true;
    } else {
        logger()->info("the machine woke up");
        impl_->phase.asleep = false;
        // A receiver that last saw wakes 3 and now sees 4, awake both times, knows it missed a
        // sleep.
        ++impl_->phase.wakes;
    }
    impl_->sender.send(impl_->phase);
}

rt::WatchReceiver<MachinePhase> SleepSignal::subscribe() const { return impl_->sender.subscribe(); }

}  // namespace velq::power_monitor
