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

#include "../support/scratch.hpp"
#include "framework/runtime/clock.hpp"

namespace velq::subscription::testing {

// Both of its clocks move only when advance() is called.
using ManualClock = rt::ManualClock;

// 2025-01-01T00:00:00Z.
inline std::chrono::system_clock::time_point new_year_2025() {
    using namespace std::chrono;
    return sys_days(year{2025} / January / 1);
}

using velq::test::read_file;
using velq::test::ScratchDir;
using velq::test::write_file;

// A modification time well in the past, with a sub-second part, to tell it from "now".
inline std::filesystem::file_time_type old_mtime() {
    using namespace std::chrono;
    return file_clock::from_sys(sys_days(year{2020} / March / 14) + hours(1) + nanoseconds(592653589));
}

}  // namespace velq::subscription::testing
