#pragma once
// Handing the heaps' freed pages back to the system now and then. The shell's 30 s timer calls
// check() on its main thread; not thread-safe. Trimming does nothing outside glibc.
//
// Why the resident size decides, not malloc's count of free memory: a free chunk counts as free
// whether or not its pages were handed back, so after one trim a second burst as big as the
// first uses those chunks again, frees them, and leaves the count where the trim left it while
// the pages are resident once more. Why not trim every time: each trim hands back every free
// page again, flushing every CPU's TLB, and the pages fault back in on next use; an idle program
// would pay that for nothing. So a trim is due only once the resident size stands more than the
// slack above where the last trim left it (or its lowest since).

#include <cstddef>
#include <optional>

namespace velq::shell {

class FreedMemoryReturn {
public:
    static constexpr std::size_t kSlack = 1024 * 1024;

    // Trims the heaps when a trim is due by the resident size now; answers whether it trimmed.
    bool check();

    // The decision alone. Whether a trim is due at `resident` bytes; when it is not, the figure
    // may lower the floor.
    bool due(std::size_t resident);
    // Where a trim left the resident size.
    void trimmed(std::size_t resident) { floor_ = resident; }

private:
    std::size_t floor_ = 0;
};

// Hands every heap's freed pages back at once, whatever the resident size: for the moment a
// large part of what the process held was just let go (a window's process released, with the
// buffers and threads' heaps that served it), which the 30 s looks would only find later or,
// within the slack, never. Safe from any thread; does nothing outside glibc.
void return_freed_memory();

// The resident size of this process in bytes (/proc/self/statm); nothing where it cannot be read.
std::optional<std::size_t> resident_bytes();

}  // namespace velq::shell
