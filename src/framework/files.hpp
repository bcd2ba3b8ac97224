#pragma once
// Low-level file steps: whole-file reads and replacing a file through a staging file beside it.
// Errors are bare error codes; each caller words them in its own terms.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Only named here: the clock brings Asio, which must not come into Windows sources that include
// <windows.h> first.
namespace velq::rt {
class Clock;
}  // namespace velq::rt

namespace velq::files {

// A path from its UTF-8 text and back. The narrow forms (path(std::string), string()) go through
// the ANSI code page on Windows, which cannot hold every name; these never do.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The staging file of `target`: its last extension replaced by `suffix` (appended when it has
// none), in the same folder. ("config.yaml", "direct.tmp") -> "config.direct.tmp".
std::filesystem::path staging_path(const std::filesystem::path& target, std::string_view suffix);

// The whole file as bytes.
std::expected<std::string, std::error_code> read_bytes(const std::filesystem::path& path);

// What a file is at one moment, to tell whether it changed since it was read: its identity on
// its volume, its size, and its modification and change times. Replacing a file through a rename
// gives it another identity, and a write or a change of its times moves the change time, so any
// change shows as another stamp (one written in place within the system's time resolution
// excepted). On Windows the identity is the volume serial number and the file index.
struct FileStamp {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the system's own units
    std::int64_t changed = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` (followed when it is a link).
std::expected<FileStamp, std::error_code> stamp_of(const std::filesystem::path& path);

// The whole file as bytes, with the stamp of the very file that was read, taken before the read.
// `settled` tells that the bytes are the file's whole content under that stamp: the stamp was
// the same after the read, and its change time older than the read's start by more than the
// stamps' granularity. A write moves the stamp as it starts, and writes in place within one
// tick of the clock the stamps come from share one, so a file written during the read or just
// before it may show its final stamp over bytes read before they were all written.
struct StampedBytes {
    std::string bytes;
    FileStamp stamp;
    bool settled = false;
};
// The read's start is `clock`'s wall time (rt::steady_clock() for the system's; a test holds
// its own, to have a file read as settled or as just written whatever the machine's speed).
std::expected<StampedBytes, std::error_code> read_stamped(const std::filesystem::path& path, const rt::Clock& clock);

// The step of a replacement that failed.
enum class ReplaceStep { write, set_modified, rename };

struct ReplaceError {
    ReplaceStep step;
    std::error_code code;
};

// Who may read the new file. owner_only is for files that hold a secret: on Linux the staging
// file gets mode 0600 before a byte is written (also when a stale one already stood there), so
// the renamed target has it too. On Windows files under the user's profile are already the
// user's only, and the option changes nothing.
enum class FileMode { standard, owner_only };

// One entry of a folder listing: its name, or the error that kept it from being read.
using FolderEntry = std::expected<std::filesystem::path, std::error_code>;

// The names in `folder`, in the order the system lists them. A failure to read the next name
// ends the list with an error entry; a folder that cannot be opened is the error.
std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder);

// Creates `folder` and every missing ancestor. On Linux each folder this call creates is its
// user's alone (0700) from the moment it exists, and `folder` itself, when it was already there
// (left open by an earlier build or umask), loses all access by group and others, but only
// when it is a folder of this user's and not a link, and not sticky (a shared temporary
// folder); a failure to change it is no error. Ancestors already there keep their mode.
// On Windows, as create_directories: folders under the user's profile are already private.
std::error_code create_private_dirs(const std::filesystem::path& folder);

// Writes `bytes` to staging_path(target, staging_suffix), flushes them to the disk, sets the
// modification time when `modified` is given, and renames the staging file over `target`, so
// readers see the old or the new content, never a part. On Linux the staging file is always
// one this call creates: a file or link already at its name (a stale one, or one planted
// there) is removed, not written through. On failure `target` is untouched and the staging
// file is removed only when this call made it: a folder at the staging path is left alone and
// fails the write.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                               std::string_view staging_suffix,
                                               std::optional<std::filesystem::file_time_type> modified = std::nullopt,
                                               FileMode mode = FileMode::standard);

}  // namespace velq::files
