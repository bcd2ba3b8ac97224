// Power status straight from GetSystemPowerStatus.

#include "platform/power.hpp"

#include <string>

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace velq::platform {

std::expected<RawPowerStatus, std::string> read_system_power_status() {
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status)) return std::unexpected(win::os_error_text(GetLastError()));
    RawPowerStatus raw;
    raw.ac_line_status = status.ACLineStatus;
    raw.battery_flag = status.BatteryFlag;
    raw.battery_life_percent = status.BatteryLifePercent;
    raw.battery_life_time = status.BatteryLifeTime;
    raw.battery_full_life_time = status.BatteryFullLifeTime;
    return raw;
}

}  // namespace velq::platform
