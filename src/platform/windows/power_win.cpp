// Power status straight from GetSystemPowerStatus.

#include "platform/power.hpp"

#include <string>

#include <windows.h>

namespace velq::platform {
namespace {

std::string os_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (n > 0 && buffer) {
        while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) --n;
        int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        message.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), message.data(), size, nullptr, nullptr);
    }
    if (buffer) LocalFree(buffer);
    if (message.empty()) message = "Unknown error " + std::to_string(code);
    return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::expected<RawPowerStatus, std::string> read_system_power_status() {
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status)) return std::unexpected(os_error_text(GetLastError()));
    RawPowerStatus raw;
    raw.ac_line_status = status.ACLineStatus;
    raw.battery_flag = status.BatteryFlag;
    raw.battery_life_percent = status.BatteryLifePercent;
    raw.battery_life_time = status.BatteryLifeTime;
    raw.battery_full_life_time = status.BatteryFullLifeTime;
    return raw;
}

}  // namespace velq::platform
