#pragma once
// How the subscription code words file errors, and its UTF-8 reads; the file steps themselves
// are framework/files.hpp.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velq::subscription::file_io {

// "<system message> (os error <code>)".
std::string os_error_text(const std::error_code& ec);

// The whole file as UTF-8 text. Errors: the I/O message, or a note that the bytes are not UTF-8.
// `missing` is set when the file does not exist.
std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path, bool* missing = nullptr);

}  // namespace velq::subscription::file_io
