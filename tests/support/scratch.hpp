#pragma once
// A scratch folder removed at the end of the test, and whole-file helpers for fixtures.

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace velq::test {

class ScratchDir {
public:
    // Unique per process and per instance: other checkouts may run the same tests at once.
    explicit ScratchDir(std::string_view prefix = "velq-test") {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Waits until the clock the system stamps changes by has moved past the change time of the file
// at `path`, so that the next change of the file gives it another change time: a probe file
// beside it is written until its own change time is the later one. The deadline only ends a
// hang, at a failure.
inline void wait_for_the_change_clock_to_pass(const std::filesystem::path& path) {
    const auto changed = [](const std::filesystem::path& file) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
        return std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
    };
    const auto target = changed(path);
    const std::filesystem::path probe = path.parent_path() / ".change-clock-probe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::ofstream(probe, std::ios::binary | std::ios::trunc) << 'x';
        if (changed(probe) > target) break;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the change clock never moved");
        std::this_thread::yield();
    }
    std::filesystem::remove(probe);
}

// Replaces the file with `bytes`, creating its folder first.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velq::test
