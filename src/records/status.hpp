#pragma once
// Records that report the program's state to the web interface; they are only written.
//
// Text form: compact JSON with keys in declaration order. Value form: an object value whose keys
// come out in byte order. Empty optional fields are written as null, never left out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/json/fwd.hpp"

namespace velq::records {

// A listener of the core's ports that another process holds.
struct PortConflict {
    std::string service;
    std::string address;
    std::string protocol;
    std::optional<std::uint32_t> pid;  // null when no owner is known
    std::string process_name;          // "processName"
    bool operator==(const PortConflict&) const = default;
};

struct CoreStatus {
    bool ready = false;
    bool starting = false;
    std::optional<std::string> error;  // already redacted
    std::vector<PortConflict> conflicts;
    std::uint64_t error_id = 0;  // "errorId": number of the last recorded error, 0 when none
    bool operator==(const CoreStatus&) const = default;
};

enum class PowerState { Charging, OnBattery, PluggedIn, NoBattery, Unknown };
enum class PowerSource { Ac, Battery, Unknown };

struct PowerStatus {
    PowerState state = PowerState::Unknown;
    PowerSource power_source = PowerSource::Unknown;  // "powerSource"
    std::optional<bool> has_battery;                  // "hasBattery"
    std::optional<bool> is_charging;                  // "isCharging"
    std::optional<std::uint8_t> battery_percent;      // "batteryPercent", 0 to 100
    bool operator==(const PowerStatus&) const = default;
};

std::string serialize_core_status(const CoreStatus& status);
json::Value core_status_to_value(const CoreStatus& status);
std::string serialize_port_conflict(const PortConflict& conflict);
json::Value port_conflict_to_value(const PortConflict& conflict);
std::string serialize_power_status(const PowerStatus& status);
std::string power_status_to_json(const PowerStatus& status);

const json::Record<PortConflict>& json_record(json::Tag<PortConflict>);
const json::Record<CoreStatus>& json_record(json::Tag<CoreStatus>);
const json::Record<PowerStatus>& json_record(json::Tag<PowerStatus>);
const json::Variants<PowerState>& json_variants(json::Tag<PowerState>);
const json::Variants<PowerSource>& json_variants(json::Tag<PowerSource>);

}  // namespace velq::records
