#pragma once
// File steps shared by the subscription code: whole-file reads, staging files beside a target,
// writes that reach the disk before a rename, and modification times.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velq::subscription::file_io {

// The staging file of `target`: its last extension replaced by `suffix` (appended when it has
// none), in the same folder. ("config.yaml", "direct.tmp") -> "config.direct.tmp".
std::filesystem::path staging_path(const std::filesystem::path& target, std::string_view suffix);

// "<system message> (os error <code>)".
std::string os_error_text(const std::error_code& ec);

// The whole file as bytes.
std::expected<std::string, std::error_code> read_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text. Errors: the I/O message, or a note that the bytes are not UTF-8.
// `missing` is set when the file does not exist.
std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path,
                                                  bool* missing = nullptr);

// The steps below answer an empty error code on success.

// Creates or truncates `path`, writes `bytes`, flushes them to the disk and closes the file.
std::error_code write_bytes(const std::filesystem::path& path,
                           std::string_view bytes);

// Sets the last modification time only (the access time is left alone).
std::error_code set_modified(const std::filesystem::path& path,
                            std::filesystem::file_time_type when);

// Moves `from` over `to`, replacing it.
std::error_code rename_over(const std::filesystem::path& from,
                           const std::filesystem::path& to);

// Removes a staging file; failures are ignored and a folder is never removed.
void remove_staging(const std::filesystem::path& path);

}  // namespace velq::subscription::file_io
