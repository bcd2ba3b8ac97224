#pragma once
// Rows that the PowerShell scripts of the core management print as a JSON array.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json/fwd.hpp"

namespace velq::records {

// The owner of one listening socket.
struct Item {
    std::uint32_t pid = 0;
    std::string name;  // the process name, or "Unknown process"
    bool operator==(const Item&) const = default;
};

// One running core process.
struct Process {
    std::uint32_t pid = 0;
    std::optional<std::string> command;  // the full command line
    bool parent_alive = false;           // "parentAlive"
    bool operator==(const Process&) const = default;
};

// The captured standard output, unchanged: one JSON array of rows, only blank, tab, line feed
// and carriage return around it. Any failure fails the whole list.
std::expected<std::vector<Item>, std::string> read_item_rows(std::string_view output);
std::expected<std::vector<Process>, std::string> read_process_rows(std::string_view output);

const json::Record<Item>& json_record(json::Tag<Item>);
const json::Record<Process>& json_record(json::Tag<Process>);

}  // namespace velq::records
