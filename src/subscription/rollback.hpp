#pragma once
// Byte snapshots of a file for the rollback of a subscription update.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velq::subscription {

struct PreviousConfig {
    std::filesystem::path path;
    // The file's complete bytes; empty when the file did not exist.
    std::optional<std::string> contents;
    // Its last modification time; empty when the metadata could not be read.
    std::optional<std::filesystem::file_time_type> modified;
};

// Snapshot of `path`. A missing file gives a record without contents; any other read failure
// is "read previous configuration: {}".
std::expected<PreviousConfig, std::string> read_previous_config(const std::filesystem::path& path);

// Puts the snapshot back: removes the file when it had not existed, otherwise writes the bytes
// through "<name>.restore.tmp" carrying the old modification time and renames it over the file.
std::expected<void, std::string> restore_previous_config(const PreviousConfig& previous);

}  // namespace velq::subscription
