// Mapping of the Windows-shaped power reading to the program's power status.

#include "power/power_status.hpp"

#include <gtest/gtest.h>

namespace velq::power {
namespace {

using records::PowerSource;
using records::PowerState;
using records::PowerStatus;

// Goes through combinations of the three raw fields, including contradictory ones, to fix which
// field wins.
TEST(PowerStatusFromRaw, WindowsFieldsTable) {
    struct Case {
        // Plain ints, so that a failure message prints 255 as a number; a uint8_t would be printed
        // as a character.
        int ac, flag, percent;
        PowerStatus expected;
    };
    const auto N = std::nullopt;
    // Bit 128 outranks the charging bit: 136 is 128 + 8 and still gives NoBattery, with any charge
    // value dropped. Bit 8 means charging unless the line status is 0, so 10, which is 8 + 2,
    // gives Unknown off mains. A flag of 255 means unknown and is not read as a set of bits. A
    // percent above 100 is left out, as 101 shows, while 0 is kept. A line status other than 0 or
    // 1, such as 2, is treated like 255.
    const Case cases[] = {
        // Desktop without a battery; a stray charge value is not reported.
        {1, 128, 255, {PowerState::NoBattery, PowerSource::Ac, false, false, N}},
        {1, 128, 50, {PowerState::NoBattery, PowerSource::Ac, false, false, N}},
        {0, 136, 255, {PowerState::NoBattery, PowerSource::Battery, false, false, N}},
        // Laptop on battery, charging, full on mains.
        {0, 0, 57, {PowerState::OnBattery, PowerSource::Battery, true, false, 57}},
        {0, 6, 3, {PowerState::OnBattery, PowerSource::Battery, true, false, 3}},
        {1, 8, 80, {PowerState::Charging, PowerSource::Ac, true, true, 80}},
        {1, 9, 80, {PowerState::Charging, PowerSource::Ac, true, true, 80}},
        {1, 1, 100, {PowerState::PluggedIn, PowerSource::Ac, true, false, 100}},
        {1, 0, 101, {PowerState::PluggedIn, PowerSource::Ac, true, false, N}},
        // Charging bit while off mains contradicts itself.
        {0, 8, 40, {PowerState::Unknown, PowerSource::Battery, true, N, 40}},
        {0, 10, 20, {PowerState::Unknown, PowerSource::Battery, true, N, 20}},
        // Battery flag unknown.
        {1, 255, 255, {PowerState::Unknown, PowerSource::Ac, N, N, N}},
        {0, 255, 30, {PowerState::OnBattery, PowerSource::Battery, N, N, 30}},
        {255, 255, 255, {PowerState::Unknown, PowerSource::Unknown, N, N, N}},
        // Line status unknown.
        {255, 0, 60, {PowerState::Unknown, PowerSource::Unknown, true, false, 60}},
        {255, 8, 60, {PowerState::Charging, PowerSource::Unknown, true, true, 60}},
        {255, 128, 255, {PowerState::NoBattery, PowerSource::Unknown, false, false, N}},
        {2, 0, 0, {PowerState::Unknown, PowerSource::Unknown, true, false, 0}},
    };
    for (const auto& c : cases) {
        platform::RawPowerStatus raw;
        // The casts lose nothing, since every value in the table lies between 0 and 255.
        raw.ac_line_status = static_cast<std::uint8_t>(c.ac);
        raw.battery_flag = static_cast<std::uint8_t>(c.flag);
        raw.battery_life_percent = static_cast<std::uint8_t>(c.percent);
        const auto got = power_status_from_raw(raw);
        // Both sides are compared in serialized form, so a difference counts when it shows in the
        // program's output. The loop goes on after a mismatch, and the raw fields in the message
        // tell which row failed.
        EXPECT_EQ(records::serialize_power_status(got), records::serialize_power_status(c.expected))
            << "ac=" << c.ac << " flag=" << c.flag << " percent=" << c.percent;
    }
}

}  // namespace
}  // namespace velq::power
