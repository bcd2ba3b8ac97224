/*
 * Trims glibc's heaps, either at once or when the resident size has grown enough. check()
 * measures, asks due(), trims and measures again, so that the next decision starts from what the
 * trim left.
 */
#include "framework/freed_memory.hpp"

#include <algorithm>
#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace velq::shell {

bool FreedMemoryReturn::due(std::size_t resident) {
    // The floor starts at 0, so the first reading above 1 MiB is due.
    if (resident > floor_ + kSlack) return true;
    // The floor only falls here; slow growth therefore adds up until it exceeds the slack.
    floor_ = std::min(floor_, resident);
    return false;
}

bool FreedMemoryReturn::check() {
#if defined(__GLIBC__)
    const std::optional<std::size_t> resident = resident_bytes();
    if (!resident || !due(*resident)) return false;
    malloc_trim(0);
    // If the second reading fails, the size before the trim becomes the floor.
    trimmed(resident_bytes().value_or(*resident));
    return true;
#else
    return false;
#endif
}

void return_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::optional<std::size_t> resident_bytes() {
#if defined(__GLIBC__)
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return std::nullopt;
    // Both figures are in pages, hence the multiplication by the page size below.
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    if (read != 2) return std::nullopt;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#else
    return std::nullopt;
#endif
}

}  // namespace velq::shell
