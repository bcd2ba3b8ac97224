/*
 * Gives the core, port-conflict and power states their JSON forms. Field tables describe the
 * records and name lists describe the two power enums; the json_record and json_variants overloads
 * pass them to the codec. The functions at the end only write, either as text or as a JSON value
 * for use inside a larger one.
 */
#include "records/status.hpp"

#include "framework/json/codec.hpp"

namespace velq::records {
namespace {

using json::field;

// The entries run across, then down, and that is the order of the keys in the text: service,
// address, protocol, pid, processName.
constexpr json::Field<PortConflict> kPortConflictFields[] = {
    field<&PortConflict::service>("service"),          field<&PortConflict::address>("address"),
    field<&PortConflict::protocol>("protocol"),        field<&PortConflict::pid>("pid"),
    field<&PortConflict::process_name>("processName"),
};
constexpr json::Record<PortConflict> kPortConflict{"PortConflict", kPortConflictFields};

constexpr json::Field<CoreStatus> kCoreStatusFields[] = {
    field<&CoreStatus::ready>("ready"),      field<&CoreStatus::starting>("starting"),
    field<&CoreStatus::error>("error"),      field<&CoreStatus::conflicts>("conflicts"),
    field<&CoreStatus::error_id>("errorId"),
};
constexpr json::Record<CoreStatus> kCoreStatus{"CoreStatus", kCoreStatusFields};

constexpr json::Field<PowerStatus> kPowerStatusFields[] = {
    field<&PowerStatus::state>("state"),
    field<&PowerStatus::power_source>("powerSource"),
    field<&PowerStatus::has_battery>("hasBattery"),
    field<&PowerStatus::is_charging>("isCharging"),
    field<&PowerStatus::battery_percent>("batteryPercent"),
};
constexpr json::Record<PowerStatus> kPowerStatus{"PowerStatus", kPowerStatusFields};

// Names are matched to enumerators by position, as for ProxyMode, so the list has to follow the
// order of the enum: "charging" is index 0 and "unknown" index 4.
constexpr std::string_view kPowerStateNames[] = {"charging", "on_battery", "plugged_in", "no_battery", "unknown"};
constexpr json::Variants<PowerState> kPowerState{"PowerState", kPowerStateNames};

// A list of its own, because the same name has another position here: "unknown" is index 2.
constexpr std::string_view kPowerSourceNames[] = {"ac", "battery", "unknown"};
constexpr json::Variants<PowerSource> kPowerSource{"PowerSource", kPowerSourceNames};

}  // namespace

const json::Record<PortConflict>& json_record(json::Tag<PortConflict>) { return kPortConflict; }
const json::Record<CoreStatus>& json_record(json::Tag<CoreStatus>) { return kCoreStatus; }
const json::Record<PowerStatus>& json_record(json::Tag<PowerStatus>) { return kPowerStatus; }
const json::Variants<PowerState>& json_variants(json::Tag<PowerState>) { return kPowerState; }
const json::Variants<PowerSource>& json_variants(json::Tag<PowerSource>) { return kPowerSource; }

std::string serialize_core_status(const CoreStatus& status) { return json::write_text(status); }
// The object value sorts its keys, giving conflicts, error, errorId, ready, starting, whereas
// serialize_core_status keeps the order of the table and starts with ready.
json::Value core_status_to_value(const CoreStatus& status) { return json::write_value(status); }
std::string serialize_port_conflict(const PortConflict& conflict) { return json::write_text(conflict); }
json::Value port_conflict_to_value(const PortConflict& conflict) { return json::write_value(conflict); }
std::string serialize_power_status(const PowerStatus& status) { return json::write_text(status); }
// Gives the same text as serialize_power_status, so a change to one shows in both.
std::string power_status_to_json(const PowerStatus& status) { return serialize_power_status(status); }

}  // namespace velq::records
