// When freed heap memory is handed back: after a burst of work that freed much of what it took,
// and again after the next one, with nothing handed back while nothing changed. Cases with
// real memory run in a child process of their own, since the figures are the whole process's.

#include "framework/freed_memory.hpp"

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "../support/sanitizers.hpp"

namespace velq::shell {
namespace {

// The decision from resident figures alone, as the 30 s looks would see them: nothing while the
// figure stays within the slack of where the last trim left it (or its lowest since), a trim
// once it stands above, again and again when the same pages come back.
TEST(FreedMemoryReturn, ATrimIsDueOnlyOnceTheResidentSizeGrewPastTheSlack) {
    constexpr std::size_t MiB = 1 << 20;
    struct Look {
        const char* what;
        std::size_t resident;
        bool due;
        std::size_t trimmed_to = 0;  // where the trim leaves it, when due
    };
    const Look looks[] = {
        {"the first look", 60 * MiB, true, 40 * MiB},
        {"nothing changed", 40 * MiB, false},
        {"grown within the slack", 41 * MiB, false},
        {"lower than the trim left it", 30 * MiB, false},
        {"back above the lowest", 32 * MiB, true, 30 * MiB},
        {"a burst's pages resident", 80 * MiB, true, 30 * MiB},
        {"the same pages used again", 80 * MiB, true, 30 * MiB},
        {"live memory that a trim cannot return", 50 * MiB, true, 50 * MiB},
        {"that memory, still live", 50 * MiB, false},
    };
    FreedMemoryReturn returner;
    for (const Look& look : looks) {
        SCOPED_TRACE(look.what);
        const bool due = returner.due(look.resident);
        EXPECT_EQ(due, look.due);
        if (due) returner.trimmed(look.trimmed_to);
    }
}

#if defined(__GLIBC__)

// About 50 MiB taken in small blocks and freed again but for the last, which keeps the freed
// ones inside the heap (as after a big sign-in or parse) instead of going back with its top.
void burst() {
    constexpr std::size_t kTotal = 50 << 20;
    std::vector<void*> blocks;
    blocks.reserve(kTotal / 200);
    for (std::size_t taken = 0, i = 0; taken < kTotal; ++i) {
        const std::size_t bytes = 200 + (i % 7) * 100;
        void* block = std::malloc(bytes);
        std::memset(block, 1, bytes);
        blocks.push_back(block);
        taken += bytes;
    }
    blocks.pop_back();
    for (void* block : blocks) std::free(block);
}

// A second burst as big as the first uses again the pages the first one's trim handed back;
// they are handed back again.
TEST(FreedMemoryReturn, PagesUsedAgainAfterATrimAreHandedBackAgain) {
    if (velq::test::kSanitizerAllocates) GTEST_SKIP() << "the sanitizer's allocator holds the blocks";
    EXPECT_EXIT(
        {
            // The program's own settings (shell::configure_malloc): without a fixed limit for
            // mapping blocks on their own, glibc would take the burst's list from the heap too.
            mallopt(M_MMAP_THRESHOLD, 128 * 1024);
            mallopt(M_TRIM_THRESHOLD, 128 * 1024);
            FreedMemoryReturn returner;
            // A first burst and its trim leave the heap as big as the bursts need.
            burst();
            (void)returner.check();
            std::size_t resident[2] = {};
            for (std::size_t& after : resident) {
                burst();
                (void)returner.check();
                const auto now = resident_bytes();
                if (!now) std::_Exit(9);
                after = *now;
            }
            constexpr std::size_t kSlack = 4 << 20;
            if (resident[1] > resident[0] + kSlack) {
                std::fprintf(stderr, "resident %zu KiB after the first burst, %zu KiB after the second\n",
                             resident[0] >> 10, resident[1] >> 10);
                std::_Exit(2);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Handed back at once, whichever thread's heap the freed pages sit in: the main one's, or that
// of a thread that is still alive (as the runtime's threads are once a view they served is gone).
TEST(FreedMemoryReturn, AReturnAtOnceHandsBackTheFreedPagesOfEveryHeap) {
    if (velq::test::kSanitizerAllocates) GTEST_SKIP() << "the sanitizer's allocator holds the blocks";
    for (const bool other_thread : {false, true}) {
        SCOPED_TRACE(other_thread ? "a live thread's heap" : "the main heap");
        EXPECT_EXIT(
            {
                mallopt(M_MMAP_THRESHOLD, 128 * 1024);
                mallopt(M_TRIM_THRESHOLD, 128 * 1024);
                std::mutex mutex;
                std::condition_variable changed;
                bool freed = false;
                bool done = false;
                std::thread worker;
                if (other_thread) {
                    // Its heap lives as long as it does: it waits until the figures are read.
                    worker = std::thread([&] {
                        burst();
                        std::unique_lock lock(mutex);
                        freed = true;
                        changed.notify_all();
                        changed.wait(lock, [&] { return done; });
                    });
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return freed; });
                } else {
                    burst();
                }
                const auto before = resident_bytes();
                return_freed_memory();
                const auto after = resident_bytes();
                {
                    std::lock_guard lock(mutex);
                    done = true;
                }
                changed.notify_all();
                if (worker.joinable()) worker.join();
                if (!before || !after) std::_Exit(9);
                // The burst freed about 50 MiB; at least half of it goes back.
                if (*after + (25u << 20) > *before) {
                    std::fprintf(stderr, "resident %zu KiB before the return, %zu KiB after\n", *before >> 10,
                                 *after >> 10);
                    std::_Exit(2);
                }
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

#endif

}  // namespace
}  // namespace velq::shell
