/*
 * Remembers a configuration file before an update and puts it back when the update fails. Bytes
 * and modification time are kept together, so a restored file also gets its old age back instead
 * of looking newly downloaded. Absence is a state of its own and is restored by removing the file.
 */
#include "subscription/rollback.hpp"

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "framework/files.hpp"
#include "subscription/file_io.hpp"

namespace velq::subscription {
namespace fs = std::filesystem;

std::expected<PreviousConfig, std::string> read_previous_config(const fs::path& path) {
    PreviousConfig previous{path, std::nullopt, std::nullopt};
    auto bytes = files::read_bytes(path);
    if (bytes) {
        previous.contents = std::move(*bytes);
    } else if (bytes.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(fmt::format("read previous configuration: {}", file_io::os_error_text(bytes.error())));
    }
    // An unreadable time is no failure: the contents matter more, and the restore then passes on
    // no time. For a missing file both fields stay empty.
    std::error_code ec;
    const fs::file_time_type modified = fs::last_write_time(path, ec);
    if (!ec) previous.modified = modified;
    return previous;
}

std::expected<void, std::string> restore_previous_config(const PreviousConfig& previous) {
    if (!previous.contents) {
        std::error_code ec;
        fs::remove(previous.path, ec);
        // A file that is already gone is the state wanted here, so it counts as restored.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return std::unexpected(fmt::format("remove failed configuration: {}", file_io::os_error_text(ec)));
        }
        return {};
    }
    auto replaced = files::replace_file(previous.path, *previous.contents, "restore.tmp", previous.modified,
                                        files::FileMode::owner_only);
    if (replaced) return {};
    std::string_view what;
    // Without a default case, a compiler that checks enum switches can point out a newly added
    // step.
    switch (replaced.error().step) {
        case files::ReplaceStep::write: what = "stage previous configuration"; break;
        case files::ReplaceStep::set_modified: what = "restore configuration age"; break;
        case files::ReplaceStep::rename: what = "restore previous configuration"; break;
    }
    return std::unexpected(fmt::format("{}: {}", what, file_io::os_error_text(replaced.error().code)));
}

}  // namespace velq::subscription
