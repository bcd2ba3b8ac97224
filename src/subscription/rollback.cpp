#include "subscription/rollback.hpp"

#include <system_error>

#include <fmt/format.h>

#include "subscription/file_io.hpp"

namespace velq::subscription {
namespace fs = std::filesystem;

std::expected<PreviousConfig, std::string> read_previous_config(const fs::path& path) {
    PreviousConfig previous{path, std::nullopt, std::nullopt};
    auto bytes = file_io::read_bytes(path);
    if (bytes) {
        previous.contents = std::move(*bytes);
    } else if (bytes.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(fmt::format("read previous configuration: {}",
                                           file_io::os_error_text(bytes.error())));
    }
    std::error_code ec;
    const fs::file_time_type modified = fs::last_write_time(path, ec);
    if (!ec) previous.modified = modified;
    return previous;
}

std::expected<void, std::string> restore_previous_config(const PreviousConfig& previous) {
    if (!previous.contents) {
        std::error_code ec;
        fs::remove(previous.path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return std::unexpected(
                fmt::format("remove failed configuration: {}", file_io::os_error_text(ec)));
        }
        return {};
    }
    const fs::path staging = file_io::staging_path(previous.path, "restore.tmp");
    if (auto ec = file_io::write_bytes(staging, *previous.contents)) {
        return std::unexpected(
            fmt::format("stage previous configuration: {}", file_io::os_error_text(ec)));
    }
    if (previous.modified) {
        if (auto ec = file_io::set_modified(staging, *previous.modified)) {
            return std::unexpected(
                fmt::format("restore configuration age: {}", file_io::os_error_text(ec)));
        }
    }
    if (auto ec = file_io::rename_over(staging, previous.path)) {
        return std::unexpected(
            fmt::format("restore previous configuration: {}", file_io::os_error_text(ec)));
    }
    return {};
}

}  // namespace velq::subscription
