/*
 * Reads and replaces whole files through C stdio, whose handles allow an explicit flush to disk
 * before the rename.
 */
#include "config/files.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velq::config {
namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) { return std::generic_category().message(err); }

std::FILE* open_file(const fs::path& path, bool write) {
#ifdef _WIN32
    return _wfopen(path.c_str(), write ? L"wb" : L"rb");
#else
    return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

int flush_to_disk(std::FILE* f) {
#ifdef _WIN32
    return _commit(_fileno(f));
#else
    return ::fsync(fileno(f));
#endif
}

}  // namespace

// An empty file gives an empty string, which differs from the nullopt of a failure.
std::optional<std::string> read_file(const fs::path& path) {
    std::FILE* f = open_file(path, false);
    if (f == nullptr) return std::nullopt;
    std::string out;
    char buf[16384];
    std::size_t got = 0;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
    // fread returns 0 both at the end and on an error, so only ferror tells a complete read from a
    // partial one, which is dropped.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return out;
}

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes,
                                              std::string_view staging_extension) {
    fs::path staging = target;
    // "configs.json" with "save.tmp" gives "configs.save.tmp" in the same folder.
    staging.replace_extension(fs::path(staging_extension));

    std::FILE* f = open_file(staging, true);
    if (f == nullptr) return std::unexpected(os_error_text(errno));
    int err = 0;
    // The order matters: fflush hands the C buffer to the system, then flush_to_disk pushes it to
    // the disk, both before the rename exposes the file.
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0 ||
        flush_to_disk(f) != 0) {
        err = errno;
    }
    // The file is closed even after a failed write, and the first error is the one kept.
    if (std::fclose(f) != 0 && err == 0) err = errno;
    std::error_code ignored;
    if (err != 0) {
        fs::remove(staging, ignored);
        return std::unexpected(os_error_text(err));
    }
    std::error_code ec;
    fs::rename(staging, target, ec);
    if (ec) {
        fs::remove(staging, ignored);
        return std::unexpected(ec.message());
    }
    return {};
}

}  // namespace velq::config
