#pragma once
// Whole-file reads and staged replacement, as the settings and secret code need them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velq::config {

// The whole content of a regular file; empty when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to a staging file beside `target`, named by replacing the target's extension
// with `staging_extension` (e.g. "save.tmp"), flushes it to disk and renames it over
// `target`. On failure the staging file is removed, `target` is untouched and the answer is
// the operating system's error text.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              std::string_view staging_extension);

}  // namespace velq::config
