/*
 * Reads whole files for the subscription code and turns system errors into text, so callers only
 * add the name of the step that failed.
 */
#include "subscription/file_io.hpp"

#include <fmt/format.h>

#include "framework/files.hpp"
#include "framework/text.hpp"

namespace velq::subscription::file_io {
namespace fs = std::filesystem;

std::string os_error_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::expected<std::string, std::string> read_utf8(const fs::path& path, bool* missing) {
    if (missing) *missing = false;
    auto bytes = files::read_bytes(path);
    if (!bytes) {
        // Only a nonexistent file sets the flag; a denied read or invalid UTF-8 leaves it false.
        if (missing) *missing = bytes.error() == std::errc::no_such_file_or_directory;
        return std::unexpected(os_error_text(bytes.error()));
    }
    if (!text::is_valid_utf8(*bytes)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return std::move(*bytes);
}

}  // namespace velq::subscription::file_io
