#pragma once
// Shared pieces of the subscription tests: a clock that moves only when told, and a scratch
// folder removed at the end of the test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

#include "subscription/clock.hpp"

namespace velq::subscription::testing {

class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}

    std::chrono::system_clock::time_point wall_now() const override { return wall_; }
    std::chrono::steady_clock::time_point steady_now() const override { return steady_; }

    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> d) {
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }

private:
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
};

// 2025-01-01T00:00:00Z.
inline std::chrono::system_clock::time_point new_year_2025() {
    using namespace std::chrono;
    return sys_days(year{2025} / January / 1);
}

class ScratchDir {
public:
    ScratchDir() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("velq-subscription-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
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

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A modification time well in the past, with a sub-second part, to tell it from "now".
inline std::filesystem::file_time_type old_mtime() {
    using namespace std::chrono;
    return file_clock::from_sys(sys_days(year{2020} / March / 14) + hours(1) + nanoseconds(592653589));
}

}  // namespace velq::subscription::testing
