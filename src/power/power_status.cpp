/*
 * Turns one raw Windows power reading into the program's power record. read_power_status takes the
 * reading from the platform and hands it to the mapping; a failed reading becomes an error text
 * before any mapping happens. The mapping first decides what the battery byte can be believed
 * about, leaves unset what it cannot settle, and picks the state last from those results.
 */
#include "power/power_status.hpp"

namespace velq::power {
namespace {

constexpr std::uint8_t kUnknownFlag = 255;
constexpr std::uint8_t kNoSystemBattery = 0x80;
constexpr std::uint8_t kCharging = 0x08;

}  // namespace

records::PowerStatus power_status_from_raw(const platform::RawPowerStatus& raw) {
    using records::PowerSource;
    using records::PowerState;

    const bool flag_unknown = raw.battery_flag == kUnknownFlag;
    // 255 has the 0x80 and 0x08 bits set too, so it is ruled out before single bits are tested.
    const bool no_battery = !flag_unknown && (raw.battery_flag & kNoSystemBattery);
    // The charging bit while off mains contradicts itself: nothing can be said.
    const bool contradictory = !flag_unknown && !no_battery && (raw.battery_flag & kCharging) &&
                               raw.ac_line_status == 0;

    records::PowerStatus status;
    status.power_source = raw.ac_line_status == 1   ? PowerSource::Ac
                          : raw.ac_line_status == 0 ? PowerSource::Battery
                                                    : PowerSource::Unknown;
    if (!flag_unknown) status.has_battery = !no_battery;
    if (no_battery) {
        status.is_charging = false;
    } else if (!flag_unknown && !contradictory) {
        status.is_charging = (raw.battery_flag & kCharging) != 0;
    }
    // A percentage above 100, such as 255, stays unset.
    if (!no_battery && raw.battery_life_percent <= 100) status.battery_percent = raw.battery_life_percent;

    if (no_battery) {
        status.state = PowerState::NoBattery;
    } else if (contradictory) {
        status.state = PowerState::Unknown;
    } else if (status.is_charging == true) {
        status.state = PowerState::Charging;
    } else if (raw.ac_line_status == 1) {
        // On mains, battery flag 0 gives PluggedIn, while 255 leaves is_charging unset and gives
        // Unknown.
        status.state = status.is_charging.has_value() ? PowerState::PluggedIn : PowerState::Unknown;
    } else if (raw.ac_line_status == 0) {
        status.state = PowerState::OnBattery;
    } else {
        status.state = PowerState::Unknown;
    }
    return status;
}

std::expected<records::PowerStatus, std::string> read_power_status() {
    auto raw = platform::read_system_power_status();
    if (!raw) return std::unexpected("Unable to read Windows power status: " + raw.error());
    return power_status_from_raw(*raw);
}

}  // namespace velq::power
