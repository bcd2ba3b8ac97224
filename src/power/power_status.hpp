#pragma once
// The machine's power status as the program reports it, derived from the Windows-shaped reading.

#include <expected>
#include <string>

#include "platform/power.hpp"
#include "records/status.hpp"

namespace velq::power {

// Maps ACLineStatus, BatteryFlag and BatteryLifePercent; the other fields are not used.
records::PowerStatus power_status_from_raw(const platform::RawPowerStatus& raw);

// One blocking query: run it on the blocking pool. Fails with
// "Unable to read Windows power status: <system error>".
std::expected<records::PowerStatus, std::string> read_power_status();

}  // namespace velq::power
