#include "framework/files.hpp"

#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../support/scratch.hpp"
#include "framework/runtime/clock.hpp"

namespace velq::files {
namespace {

namespace fs = std::filesystem;
using velq::test::read_file;
using velq::test::ScratchDir;
using velq::test::write_file;

TEST(StagingPath, ReplacesTheLastExtension) {
    struct Case {
        const char* target;
        const char* suffix;
        const char* staging;
    };
    const Case cases[] = {
        {"d/config.yaml", "direct.tmp", "d/config.direct.tmp"},
        {"d/config.yaml", "yaml.tmp", "d/config.yaml.tmp"},
        {"d/config.update.yaml", "yaml.tmp", "d/config.update.yaml.tmp"},
        {"d/configs.json", "updated.tmp", "d/configs.updated.tmp"},
        {"d/configs.json", "save.tmp", "d/configs.save.tmp"},
        {"d/config", "direct.tmp", "d/config.direct.tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(staging_path(c.target, c.suffix), fs::path(c.staging)) << c.target;
    }
}

TEST(ReadBytes, WholeFileOrTheErrorCode) {
    ScratchDir dir;
    const std::string bytes("a\r\n\0\xff", 5);
    write_file(dir / "f", bytes);
    EXPECT_EQ(read_bytes(dir / "f"), bytes);

    auto missing = read_bytes(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    auto folder = read_bytes(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

// Every way a file changes gives another stamp, even when its size and modification time are
// put back as they were; an untouched file keeps its stamp.
TEST(FileStamp, ChangesWithEveryChangeOfTheFile) {
    ScratchDir dir;
    const fs::path target = dir / "configs.json";
    write_file(target, "{\"holdProxy\": true }");
    const auto age = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(target, age);
    auto first = read_stamped(target, rt::steady_clock());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bytes, "{\"holdProxy\": true }");
    EXPECT_EQ(stamp_of(target), first->stamp);
    EXPECT_EQ(stamp_of(target), first->stamp);

    struct Case {
        const char* change;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"replaced by a rename, same size and age",
         [&] { ASSERT_TRUE(replace_file(target, "{\"holdProxy\":false }", "save.tmp", age).has_value()); }},
        {"written in place, same size and age",
         [&] {
             write_file(target, "{\"holdProxy\": 1234 }");
             fs::last_write_time(target, age);
         }},
        {"only its age changed", [&] { fs::last_write_time(target, age + std::chrono::seconds(1)); }},
    };
    FileStamp before = first->stamp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // The change time moves in the system's clock ticks: let one pass.
        velq::test::wait_for_the_change_clock_to_pass(target);
        c.make();
        auto now = stamp_of(target);
        ASSERT_TRUE(now.has_value());
        EXPECT_NE(*now, before);
        before = *now;
    }
    EXPECT_EQ(stamp_of(dir / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_stamped(dir / "missing", rt::steady_clock()).error(), std::errc::no_such_file_or_directory);
}

// A reading is settled only once the file has been still for longer than its stamps'
// granularity (a twentieth of a second here), whatever age its modification time shows. The
// read's start is the clock's wall time: one set at the file's change time and after it.
TEST(FileStamp, AReadingSettlesOnceTheFileHasBeenStill) {
    using namespace std::chrono_literals;
    ScratchDir dir;
    const fs::path target = dir / "config.yaml";
    write_file(target, "proxies: []\n");
    fs::last_write_time(target, fs::file_time_type::clock::now() - std::chrono::hours(5));
    const FileStamp stamp = stamp_of(target).value();
    ASSERT_NE(stamp.changed % 1'000'000'000, 0) << "a file system of whole seconds has a granularity of two";
    // Nanoseconds since 1970, as the system clock counts.
    const std::chrono::system_clock::time_point changed(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp.changed)));
    struct Case {
        const char* read;
        std::chrono::system_clock::duration after_the_change;
        bool settled;
    };
    const Case cases[] = {
        {"before the change", -1s, false}, {"at the change", 0ms, false}, {"within the granularity", 45ms, false},
        {"just past it", 51ms, true},      {"an hour on", 1h, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        rt::ManualClock clock(changed + c.after_the_change);
        auto read = read_stamped(target, clock);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->settled, c.settled);
        EXPECT_EQ(read->stamp, stamp);
        EXPECT_EQ(read->bytes, "proxies: []\n");
    }
}

TEST(ReplaceFile, WritesBytesAndAgeAndLeavesNoStaging) {
    ScratchDir dir;
    const fs::path target = dir / "config.yaml";
    write_file(target, "old content that is longer\n");
    const auto age = fs::file_time_type::clock::now() - std::chrono::hours(50);

    ASSERT_TRUE(replace_file(target, "new\n", "yaml.tmp", age).has_value());
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(fs::last_write_time(target), age);
    EXPECT_FALSE(fs::exists(dir / "config.yaml.tmp"));

    // A stale staging file of an earlier run is taken over.
    write_file(dir / "config.yaml.tmp", "stale");
    ASSERT_TRUE(replace_file(target, "", "yaml.tmp").has_value());
    EXPECT_EQ(read_file(target), "");
    EXPECT_FALSE(fs::exists(dir / "config.yaml.tmp"));
}

// A failed replacement leaves the target as it was and removes only a staging file it opened.
TEST(ReplaceFile, FailureRemovesOnlyWhatItCreated) {
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&)> block;  // makes the replacement fail
        ReplaceStep step;
        std::errc code;
        bool staging_kept;  // something not ours stands at the staging path
    };
    const Case cases[] = {
        {"folder at the staging path", [](const ScratchDir& d) { fs::create_directories(d / "t.save.tmp" / "inner"); },
         ReplaceStep::write, std::errc::is_a_directory, true},
        {"empty folder at the staging path", [](const ScratchDir& d) { fs::create_directories(d / "t.save.tmp"); },
         ReplaceStep::write, std::errc::is_a_directory, true},
        {"target is a folder",
         [](const ScratchDir& d) {
             fs::remove(d / "t.json");
             fs::create_directories(d / "t.json" / "inner");
         },
         ReplaceStep::rename, std::errc::is_a_directory, false},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const fs::path target = dir / "t.json";
        write_file(target, "before");
        c.block(dir);

        auto r = replace_file(target, "after", "save.tmp");
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().step, c.step) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().code.message();
        if (fs::is_directory(target)) {
            EXPECT_TRUE(fs::exists(target / "inner")) << c.name;
        } else {
            EXPECT_EQ(read_file(target), "before") << c.name;
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / "t.save.tmp")), c.staging_kept) << c.name;
    }
}

// A link at the staging name, planted or stale, is removed rather than written through: the
// file it leads to keeps its bytes and mode, and the target is replaced.
TEST(ReplaceFile, ALinkAtTheStagingNameIsNeverWrittenThrough) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& other, const fs::path& staging)> plant;
    };
    const Case cases[] = {
        {"symbolic link to another file", [](const fs::path& o, const fs::path& s) { fs::create_symlink(o, s); }},
        {"hard link to another file", [](const fs::path& o, const fs::path& s) { fs::create_hard_link(o, s); }},
        {"symbolic link into a missing folder",
         [](const fs::path& o, const fs::path& s) { fs::create_symlink(o.parent_path() / "gone" / "x", s); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const FileMode mode : {FileMode::standard, FileMode::owner_only}) {
            ScratchDir dir;
            const fs::path target = dir / "t.json";
            const fs::path other = dir / "elsewhere" / "keys";
            write_file(target, "before");
            write_file(other, "someone else's");
            fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
            c.plant(other, staging_path(target, "save.tmp"));

            auto r = replace_file(target, "after", "save.tmp", std::nullopt, mode);
            ASSERT_TRUE(r.has_value()) << r.error().code.message();
            EXPECT_EQ(read_file(target), "after");
            EXPECT_FALSE(fs::is_symlink(target));
            EXPECT_EQ(read_file(other), "someone else's");
            EXPECT_EQ(fs::status(other).permissions() & fs::perms::mask,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
            EXPECT_FALSE(fs::exists(fs::symlink_status(staging_path(target, "save.tmp"))));
        }
    }
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// A secret's file is its user's alone from the first byte on: a new file, one that replaces a
// readable file, and one written through a stale staging file that others could read.
TEST(ReplaceFile, OwnerOnlyFilesAreCreatedWithMode0600) {
    ScratchDir dir("velq-files");
    const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        const char* why;
        bool target_exists;
        bool stale_staging;
    };
    for (const Case c : {Case{"new file", false, false}, Case{"readable target", true, false},
                         Case{"stale readable staging file", true, true}}) {
        SCOPED_TRACE(c.why);
        const fs::path target = dir / "config.yaml";
        fs::remove(target);
        if (c.target_exists) {
            write_file(target, "old");
            fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
        }
        if (c.stale_staging) {
            write_file(staging_path(target, "yaml.tmp"), "stale");
            fs::permissions(staging_path(target, "yaml.tmp"), fs::perms::all);
        }
        ASSERT_TRUE(replace_file(target, "secret: s", "yaml.tmp", std::nullopt, FileMode::owner_only).has_value());
        EXPECT_EQ(read_file(target), "secret: s");
        EXPECT_EQ(mode_of(target), owner);
        EXPECT_FALSE(fs::exists(staging_path(target, "yaml.tmp")));
    }
}

// Under a umask that leaves folders readable by everyone, the folders the call makes are still
// the user's alone; an ancestor that was already there keeps its mode, and a file in the way
// fails.
TEST(CreatePrivateDirs, NewFoldersAre0700WhateverTheUmask) {
    ScratchDir dir("velq-files");
    const mode_t umask_before = ::umask(022);
    const fs::path existing = dir / "existing";
    fs::create_directory(existing);
    fs::permissions(existing, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    const fs::path deep = existing / "a" / "b" / "c";
    const std::error_code made = create_private_dirs(deep);
    const std::error_code again = create_private_dirs(deep);
    write_file(dir / "plain", "x");
    const std::error_code blocked = create_private_dirs(dir / "plain" / "sub");
    ::umask(umask_before);

    EXPECT_FALSE(made) << made.message();
    EXPECT_FALSE(again) << again.message();
    for (const fs::path& created : {existing / "a", existing / "a" / "b", deep}) {
        EXPECT_EQ(mode_of(created), fs::perms::owner_all) << created;
    }
    EXPECT_EQ(mode_of(existing), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(fs::exists(dir / "plain" / "sub"));
}

// The folder asked for, already there and open to others, becomes its user's alone; what is
// not the user's own folder is never changed: a link (nor where it leads), a sticky shared
// folder, a folder of another user.
TEST(CreatePrivateDirs, AnOpenFolderAskedForIsTightenedWhenItIsTheUsersOwn) {
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    const fs::perms shared = fs::perms::all | fs::perms::sticky_bit;
    struct Case {
        const char* name;
        fs::perms mode;   // of the folder that is there
        bool link;        // asked through a link to it
        bool trailing;    // asked with a trailing separator
        bool other_user;  // the folder is another user's (needs root)
        fs::perms expected;
    };
    const Case cases[] = {
        {"open folder", open, false, false, false, fs::perms::owner_all},
        {"open folder with a trailing separator", open, false, true, false, fs::perms::owner_all},
        {"link to an open folder", open, true, false, false, open},
        {"link to an open folder with a trailing separator", open, true, true, false, open},
        {"sticky shared folder", shared, false, false, false, shared},
        {"folder of another user", open, false, false, true, open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_user && ::geteuid() != 0) continue;
        ScratchDir dir("velq-files");
        const fs::path real = dir / "real";
        fs::create_directory(real);
        fs::permissions(real, c.mode);
        if (c.other_user) {
            ASSERT_EQ(0, ::chown(real.c_str(), 65534, 65534));
        }
        fs::path asked = real;
        if (c.link) fs::create_directory_symlink(real, asked = dir / "data");
        if (c.trailing) asked /= "";

        EXPECT_FALSE(create_private_dirs(asked));
        EXPECT_EQ(fs::status(real).permissions() & (fs::perms::mask | fs::perms::sticky_bit), c.expected);
    }
}

TEST(PathText, Utf8BothWays) {
    const std::string text = "/tmp/数据 dir/config.yaml";
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
    EXPECT_EQ(path_from_utf8(text).filename(), fs::path(u8"config.yaml"));
}

}  // namespace
}  // namespace velq::files
