#pragma once
// The peak resident memory one piece of work adds, for a forked child that does nothing else:
// start_peak() gives the freed heap back and resets the high-water mark (Linux), and
// peak_growth_kib() tells how far the peak rose above where it started.

#include <malloc.h>

#include <fstream>
#include <string>
#include <string_view>

namespace velq::test {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it is missing.
inline long status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// The resident size to measure from.
inline long start_peak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kib("VmRSS");
}

inline long peak_growth_kib(long start) { return status_kib("VmHWM") - start; }

}  // namespace velq::test
