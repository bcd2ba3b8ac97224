#include "framework/files.hpp"

// Before <windows.h>: the clock brings Asio, which includes winsock2.h itself.
#include "framework/runtime/clock.hpp"

#include <cerrno>
#include <chrono>
#include <ratio>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velq::files {
namespace fs = std::filesystem;

namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

#ifdef _WIN32
// Not inheritable (as O_CLOEXEC below): a child started while the file is open must not keep it
// open, which would hold it against its replacement for the child's whole life.
int open_read(const fs::path& p) { return ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int open_write(const fs::path& p, FileMode) {
    return ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
long long sys_read(int fd, char* buf, std::size_t n) {
    return ::_read(fd, buf, static_cast<unsigned>(n > 1u << 30 ? 1u << 30 : n));
}
long long sys_write(int fd, const char* buf, std::size_t n) {
    return ::_write(fd, buf, static_cast<unsigned>(n > 1u << 30 ? 1u << 30 : n));
}
int sys_sync(int fd) { return ::_commit(fd); }
int sys_close(int fd) { return ::_close(fd); }
#else
int open_read(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }
// Always a new file: whatever stands at the name (a stale staging file, or a link someone
// planted there) is removed first, never written through, and a name taken again in between
// fails the open. A folder cannot be unlinked, and its error is the answer. The mode is set on
// the open file as well, before anything is written, since the umask may have narrowed it.
int open_write(const fs::path& p, FileMode mode) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return -1;
    const bool owner_only = mode == FileMode::owner_only;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd >= 0 && owner_only && ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
long long sys_read(int fd, char* buf, std::size_t n) { return ::read(fd, buf, n); }
long long sys_write(int fd, const char* buf, std::size_t n) { return ::write(fd, buf, n); }
int sys_sync(int fd) { return ::fsync(fd); }
int sys_close(int fd) { return ::close(fd); }
#endif

#ifdef _WIN32
std::error_code last_win_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::int64_t ticks(const FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

std::expected<FileStamp, std::error_code> stamp_of_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        !::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return std::unexpected(last_win_error());
    }
    FileStamp stamp;
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modified = ticks(info.ftLastWriteTime);
    stamp.changed = static_cast<std::int64_t>(basic.ChangeTime.QuadPart);
    return stamp;
}

std::expected<FileStamp, std::error_code> stamp_of_fd(int fd) {
    return stamp_of_handle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
}
#else
std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp stamp_from(const struct stat& st) {
    FileStamp stamp;
    stamp.volume = static_cast<std::uint64_t>(st.st_dev);
    stamp.file = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modified = nanoseconds(st.st_mtim);
    stamp.changed = nanoseconds(st.st_ctim);
    return stamp;
}

std::expected<FileStamp, std::error_code> stamp_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_errno());
    return stamp_from(st);
}
#endif

// Reads the open file to its end.
std::expected<std::string, std::error_code> read_to_end(int fd) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        long long n = sys_read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_errno());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads the open file to its end, then closes it.
std::expected<std::string, std::error_code> read_and_close(int fd) {
    auto out = read_to_end(fd);
    sys_close(fd);
    return out;
}

#ifdef _WIN32
constexpr std::int64_t kStampUnitsPerSecond = 10'000'000;  // FILETIME: 100 ns since 1601
constexpr std::int64_t kStampEpochSince1970 = 11'644'473'600 * kStampUnitsPerSecond;
#else
constexpr std::int64_t kStampUnitsPerSecond = 1'000'000'000;  // nanoseconds since 1970
constexpr std::int64_t kStampEpochSince1970 = 0;
#endif

// `clock`'s wall time, in FileStamp's units.
std::int64_t stamp_time_now(const rt::Clock& clock) {
    using Units = std::chrono::duration<std::int64_t, std::ratio<1, kStampUnitsPerSecond>>;
    const auto since_1970 = clock.wall_now().time_since_epoch();
    return std::chrono::duration_cast<Units>(since_1970).count() + kStampEpochSince1970;
}

// How far apart two writes can be and still leave one stamp: two seconds where the file system
// keeps whole seconds (FAT keeps two), otherwise a margin over the tick of the clock the system
// stamps files from (4 to 10 ms on Linux, 15.6 ms on Windows), which lags the precise clock.
std::int64_t stamp_granularity(const FileStamp& stamp) {
    if (stamp.changed % kStampUnitsPerSecond == 0 && stamp.modified % kStampUnitsPerSecond == 0) {
        return 2 * kStampUnitsPerSecond;
    }
    return kStampUnitsPerSecond / 20;
}

// Writes all of `bytes` to the open file, flushes them to the disk and closes it.
std::error_code write_and_close(int fd, std::string_view bytes) {
    auto fail = [fd]() {
        auto ec = last_errno();
        sys_close(fd);
        return ec;
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        long long n = sys_write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        done += static_cast<std::size_t>(n);
    }
    if (sys_sync(fd) != 0) return fail();
    if (sys_close(fd) != 0) return last_errno();
    return {};
}

}  // namespace

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

fs::path staging_path(const fs::path& target, std::string_view suffix) {
    fs::path out = target;
    out.replace_extension(fs::path(std::string(suffix)));
    return out;
}

std::expected<std::string, std::error_code> read_bytes(const fs::path& path) {
    int fd = open_read(path);
    if (fd < 0) return std::unexpected(last_errno());
    return read_and_close(fd);
}

std::expected<FileStamp, std::error_code> stamp_of(const fs::path& path) {
#ifdef _WIN32
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_win_error());
    auto stamp = stamp_of_handle(handle);
    ::CloseHandle(handle);
    return stamp;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_errno());
    return stamp_from(st);
#endif
}

std::expected<StampedBytes, std::error_code> read_stamped(const fs::path& path, const rt::Clock& clock) {
    const std::int64_t began = stamp_time_now(clock);
    int fd = open_read(path);
    if (fd < 0) return std::unexpected(last_errno());
    auto stamp = stamp_of_fd(fd);
    if (!stamp) {
        sys_close(fd);
        return std::unexpected(stamp.error());
    }
    auto bytes = read_to_end(fd);
    const bool unchanged = bytes && stamp_of_fd(fd) == *stamp;
    sys_close(fd);
    if (!bytes) return std::unexpected(bytes.error());
    // By the change time, since the modification time can be set back.
    const bool settled = unchanged && stamp->changed < began - stamp_granularity(*stamp);
    return StampedBytes{std::move(*bytes), *stamp, settled};
}

std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(ec);
    std::vector<FolderEntry> out;
    while (it != fs::directory_iterator()) {
        out.emplace_back(it->path().filename());
        it.increment(ec);
        // The iterator is at its end after a failed read.
        if (ec) {
            out.emplace_back(std::unexpected(ec));
            break;
        }
    }
    return out;
}

#ifndef _WIN32
namespace {

// Makes `folder` and its missing ancestors, each by one mkdir with its final mode.
std::error_code make_missing_dirs(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || fs::is_directory(folder, ec)) return {};
    if (const fs::path parent = folder.parent_path(); !parent.empty() && parent != folder) {
        if (auto failed = make_missing_dirs(parent)) return failed;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_errno();
    if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

// Takes group and others off `folder` when it is a folder of this user's itself: a link is not followed,
// and a sticky folder (a shared temporary folder) is left as it is. A folder that cannot be
// changed (a file system without modes) stays usable as it is.
void tighten_own_dir(fs::path folder) {
    // A trailing separator would make the open follow a link.
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0 &&
        (st.st_mode & 077) != 0) {
        (void)::fchmod(fd, st.st_mode & 0700);
    }
    ::close(fd);
}

}  // namespace
#endif

std::error_code create_private_dirs(const fs::path& folder) {
#ifdef _WIN32
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec;
#else
    if (auto failed = make_missing_dirs(folder)) return failed;
    if (!folder.empty()) tighten_own_dir(folder);
    return {};
#endif
}

std::expected<void, ReplaceError> replace_file(const fs::path& target, std::string_view bytes,
                                               std::string_view staging_suffix,
                                               std::optional<fs::file_time_type> modified, FileMode mode) {
    const fs::path staging = staging_path(target, staging_suffix);
    int fd = open_write(staging, mode);
    // Nothing was opened, so nothing here is ours to remove.
    if (fd < 0) return std::unexpected(ReplaceError{ReplaceStep::write, last_errno()});

    auto fail = [&staging](ReplaceStep step, std::error_code code) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        return std::unexpected(ReplaceError{step, code});
    };
    if (auto ec = write_and_close(fd, bytes)) return fail(ReplaceStep::write, ec);
    if (modified) {
        std::error_code ec;
        fs::last_write_time(staging, *modified, ec);
        if (ec) return fail(ReplaceStep::set_modified, ec);
    }
    std::error_code ec;
    fs::rename(staging, target, ec);
    if (ec) return fail(ReplaceStep::rename, ec);
    return {};
}

}  // namespace velq::files
