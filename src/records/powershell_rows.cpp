/*
 * Turns the JSON array printed by a script into typed rows, with one table per row type and the
 * codec parsing the whole output in one call.
 */
#include "records/powershell_rows.hpp"

#include "framework/json/codec.hpp"

namespace velq::records {
namespace {

using json::field;

constexpr json::Field<Item> kItemFields[] = {
    field<&Item::pid>("pid"),
    field<&Item::name>("name"),
};
constexpr json::Record<Item> kItem{"Item", kItemFields};

// "command" may be null in the positional form but not left off.
constexpr json::Field<Process> kProcessFields[] = {
    field<&Process::pid>("pid"),
    field<&Process::command>("command"),
    field<&Process::parent_alive>("parentAlive"),
};
// In the object form a row without "command", or with null there, leaves the member empty; the row
// is still read.
constexpr json::Record<Process> kProcess{"Process", kProcessFields};

}  // namespace

const json::Record<Item>& json_record(json::Tag<Item>) { return kItem; }
const json::Record<Process>& json_record(json::Tag<Process>) { return kProcess; }

// No rows must be printed as [], which gives an empty list; empty output is not JSON and is an
// error.
std::expected<std::vector<Item>, std::string> read_item_rows(std::string_view output) {
    return json::read_text<std::vector<Item>>(output);
}

std::expected<std::vector<Process>, std::string> read_process_rows(std::string_view output) {
    return json::read_text<std::vector<Process>>(output);
}

}  // namespace velq::records
