#pragma once
// The machine's power status in the shape of Windows' SYSTEM_POWER_STATUS. On Windows this is
// GetSystemPowerStatus; the Linux stand-in derives the same fields from the power-supply class
// folder (/sys/class/power_supply, or the folder named by VELQUARRINE_POWER_SUPPLY_DIR).
// And the machine's sleep and wake as the system announces them: on Linux logind's
// PrepareForSleep signal on the system bus, on Windows the power broadcast to a window.
// Standard library only: this header is also built by the Windows cross compiler.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace velq::platform {

struct RawPowerStatus {
    std::uint8_t ac_line_status = 255;             // 0 offline, 1 online, 255 unknown
    std::uint8_t battery_flag = 255;               // 1 high, 2 low, 4 critical, 8 charging, 128 no battery, 255 unknown
    std::uint8_t battery_life_percent = 255;       // 0 to 100, 255 unknown
    std::uint32_t battery_life_time = 0xFFFFFFFF;  // seconds, 0xFFFFFFFF unknown
    std::uint32_t battery_full_life_time = 0xFFFFFFFF;  // seconds, 0xFFFFFFFF unknown
    bool operator==(const RawPowerStatus&) const = default;
};

// One query. The error is the system's message followed by " (os error <code>)".
std::expected<RawPowerStatus, std::string> read_system_power_status();

// Names the system bus the sleep watch listens on (a test's private bus); without it
// DBUS_SYSTEM_BUS_ADDRESS, then the standard socket. Linux only.
inline constexpr const char* kSystemBusVariable = "VELQUARRINE_SYSTEM_BUS_ADDRESS";

// Called with true just before the machine sleeps and with false after it woke, on a thread of
// the watch's own; it must not block for long.
using SleepHandler = std::function<void(bool going_to_sleep)>;

// Listens until destroyed; the destructor waits for a handler call that is running.
class SleepWatch {
public:
    virtual ~SleepWatch() = default;
};

// Starts listening. Once this answers, no announcement is missed. Errors: "system bus: {}" (the
// bus could not be reached) and "power broadcast: {}" (Windows).
std::expected<std::unique_ptr<SleepWatch>, std::string> watch_sleep(SleepHandler handler);

}  // namespace velq::platform
