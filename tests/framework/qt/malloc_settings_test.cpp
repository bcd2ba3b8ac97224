// The malloc settings: the web engine's processes get them from the start through the
// environment; this process only once start-up is over. Each case runs in a child process of its
// own, since the settings are the whole process's.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/qt/app.hpp"

#include "../../support/sanitizers.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>

namespace velq::shell {
namespace {

// Whether a block of `bytes` is mapped on its own (rather than taken from the heap).
bool mapped_on_its_own(std::size_t bytes) {
    const auto before = mallinfo2().hblks;
    void* volatile block = std::malloc(bytes);
    std::memset(block, 1, bytes);
    const bool mapped = mallinfo2().hblks > before;
    std::free(block);
    return mapped;
}

[[noreturn]] void fail(int code, const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(code);
}

void clear_outside_settings() {
    for (const char* name :
         {"GLIBC_TUNABLES", "MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
        ::unsetenv(name);
    }
}

// Whether this process maps blocks from 128 KiB up on their own, probed on a thread of its own:
// unless told otherwise glibc raises its limit past a freed mapped block (4 MiB here), so a
// 1.5 MiB block then comes from the heap, whose free top was handed back first.
bool small_mapping_limit_in_force(const std::function<void()>& between = {}) {
    bool in_force = false;
    std::thread probe([&] {
        (void)mapped_on_its_own(4 * 1024 * 1024);
        if (between) between();
        malloc_trim(0);
        in_force = mapped_on_its_own(1536 * 1024);
    });
    probe.join();
    return in_force;
}

// Adopts the settings; exits with `code` unless the 128 KiB limit is then in force. glibc's
// limits show only in the blocks glibc hands out, so under a sanitizer it only adopts.
void adopt_and_check(int code) {
    if (velq::test::kSanitizerAllocates) {
        adopt_malloc_settings();
    } else if (!small_mapping_limit_in_force(adopt_malloc_settings)) {
        fail(code, "the 128 KiB limit was not in force after adoption");
    }
}

TEST(MallocSettings, ChildProcessesAtOnceThisProcessOnlyWhenAdopted) {
    // Before adoption: the children's settings are in the environment, this process has glibc's.
    EXPECT_EXIT(
        {
            clear_outside_settings();
            configure_malloc();
            for (const char* setting :
                 {"MALLOC_ARENA_MAX=2", "MALLOC_MMAP_THRESHOLD_=131072", "MALLOC_TRIM_THRESHOLD_=131072"}) {
                const std::string name(setting, std::strchr(setting, '=') - setting);
                const char* value = std::getenv(name.c_str());
                if (value == nullptr || name + "=" + value != setting) fail(2, setting);
            }
            if (!velq::test::kSanitizerAllocates && small_mapping_limit_in_force()) {
                fail(3, "the 128 KiB limit was in force before adoption");
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            clear_outside_settings();
            configure_malloc();
            adopt_and_check(4);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// A program whose web engine runs in a process it starts keeps its settings to itself, so that
// the engine's browser side takes them after its own start-up, not from its first allocation.
TEST(MallocSettings, ThisProcessOnlyLeavesTheEnvironmentAlone) {
    EXPECT_EXIT(
        {
            clear_outside_settings();
            configure_malloc(MallocSettingsFor::ThisProcess);
            for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
                if (std::getenv(name) != nullptr) fail(2, name);
            }
            adopt_and_check(3);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Settings made from outside are left alone, here and for the children.
TEST(MallocSettings, OutsideSettingsAreKept) {
    EXPECT_EXIT(
        {
            clear_outside_settings();
            ::setenv("MALLOC_MMAP_THRESHOLD_", "4194304", 1);
            configure_malloc();
            const char* value = std::getenv("MALLOC_MMAP_THRESHOLD_");
            if (value == nullptr || std::string(value) != "4194304") fail(2, "the outside setting was replaced");
            if (small_mapping_limit_in_force(adopt_malloc_settings)) {
                fail(3, "the 128 KiB limit was put in force over the outside one");
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velq::shell

#endif
