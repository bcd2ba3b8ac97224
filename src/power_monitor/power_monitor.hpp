#pragma once
// Watches the machine's power status: a task checks every 5 seconds and tells the web
// interface only when the reading differs from the previous one; the command get_power_status
// answers through the same check. And the machine's sleep and wake (SleepSignal), which the core
// health loop follows. Checks run one at a time under the monitor's mutex; the
// blocking read runs on the runtime's blocking pool.
//
// Wiring in the setup hook (the emitter stands for the application handle):
//   auto monitor = power_monitor::start_power_monitor(runtime.executor(),
//       [app](std::string_view event, std::string payload) -> std::expected<void, std::string> {
//           app.emit_json(event, std::move(payload));
//           return {};
//       });
//   app.register_state(std::make_shared<power_monitor::PowerMonitor>(std::move(monitor)));
// and at exit: fetch PowerMonitor and call task.abort().

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "framework/runtime/async_mutex.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/task.hpp"
#include "framework/runtime/watch.hpp"
#include "records/status.hpp"

namespace velq::power_monitor {

inline constexpr std::string_view kLogTarget = "velquarrine_dero_lib::power_monitor";
inline constexpr std::chrono::seconds kPollPeriod{5};
inline constexpr std::string_view kChangedEvent = "power-status-changed";
inline constexpr std::string_view kErrorEvent = "power-status-error";

using PowerResult = std::expected<records::PowerStatus, std::string>;
// Sends one application event with a JSON payload; the error is the framework's text.
using EmitFn = std::function<std::expected<void, std::string>(std::string_view event, std::string payload_json)>;
// One blocking reading.
using ReadFn = std::function<PowerResult()>;

// Held by the registered monitor and by its task.
struct Shared {
    Shared(EmitFn emit, ReadFn read) : emit(std::move(emit)), read(std::move(read)) {}

    rt::AsyncMutex mutex;
    std::optional<PowerResult> last;  // under `mutex`; none until the first check
    const EmitFn emit;
    const ReadFn read;
};

// The registered state. Aborting the task of an ended or aborted loop is harmless.
struct PowerMonitor {
    std::shared_ptr<Shared> shared;
    rt::Task<void> task;
};

struct Options {
    ReadFn read;                 // empty: power::read_power_status
    rt::Clock* clock = nullptr;  // null: the real steady clock
};

// The machine's sleep as the program follows it: asleep between the announcement before a sleep
// and the one after the wake; `wakes` counts the wakes, so that a sleep and a wake heard between
// two looks are not lost.
struct MachinePhase {
    bool asleep = false;
    std::uint64_t wakes = 0;
    bool operator==(const MachinePhase&) const = default;
};

// The platform's sleep watch feeding a phase that any number of receivers follow. Kept for as
// long as the phase is to be followed; dropping it closes the phase.
class SleepSignal {
public:
    // Listens on the platform's sleep watch; its error text when that cannot start.
    static std::expected<std::shared_ptr<SleepSignal>, std::string> start();
    // A signal fed by hand (tests).
    SleepSignal();
    ~SleepSignal();
    SleepSignal(const SleepSignal&) = delete;
    SleepSignal& operator=(const SleepSignal&) = delete;

    // What the watch hears: true before a sleep, false after the wake (logged at info).
    void announce(bool going_to_sleep);
    rt::WatchReceiver<MachinePhase> subscribe() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts the polling task on `executor` (a runtime's, so that the blocking pool is reachable).
PowerMonitor start_power_monitor(const boost::asio::any_io_executor& executor, EmitFn emit, Options options = {});

// Checks at once and then every 5 seconds; missed ticks are skipped. Runs until aborted.
boost::asio::awaitable<void> power_monitor_loop(std::shared_ptr<Shared> shared, rt::Clock* clock);

// Reads on the blocking pool; emits "power-status-changed" or "power-status-error" when the
// result differs from the last one (or is the first), stores it and answers it.
boost::asio::awaitable<PowerResult> check_power_status(std::shared_ptr<Shared> shared);

// The command: the reading as its JSON text, or the error text.
boost::asio::awaitable<std::expected<std::string, std::string>> get_power_status(std::shared_ptr<Shared> monitor);

}  // namespace velq::power_monitor
