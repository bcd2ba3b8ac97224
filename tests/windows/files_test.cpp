// framework/files on Windows: names outside ASCII, exact bytes, atomic replace, stamps, listing,
// and a replace refused while another handle holds the file.
#include "framework/files.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace velq::wintest {
namespace {

// Folder and file names in Cyrillic, CJK and emoji (the emoji lies outside the BMP: a surrogate
// pair in UTF-16).
const char* const kNames[] = {"Дмитрий", "用户数据", "проба 😀 emoji"};

TEST(WindowsFiles, NonAsciiNamesKeepExactBytesThroughReplaceReadAndListing) {
    Scratch scratch;
    const std::string bytes("line\r\n\0\xff\xfe end", 15);
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        const fs::path folder = scratch / name;
        ASSERT_FALSE(files::create_private_dirs(folder));
        const fs::path target = folder / utf8_path(std::string(name) + ".yaml");
        ASSERT_TRUE(files::replace_file(target, bytes, "update.yaml"));
        auto back = files::read_bytes(target);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, bytes);
        EXPECT_EQ(files::path_to_utf8(target.filename()), std::string(name) + ".yaml");

        auto listed = files::list_folder(folder);
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 1u) << "the staging file is gone after the rename";
        ASSERT_TRUE(listed->front());
        EXPECT_EQ(files::path_to_utf8(*listed->front()), std::string(name) + ".yaml");
    }
}

TEST(WindowsFiles, StampsChangeWithEachReplaceAndMatchTheFileRead) {
    Scratch scratch;
    const fs::path target = scratch / "用户数据.json";
    ASSERT_TRUE(files::replace_file(target, "{}", "tmp"));
    auto first = files::read_stamped(target);
    ASSERT_TRUE(first);
    auto again = files::stamp_of(target);
    ASSERT_TRUE(again);
    EXPECT_EQ(first->stamp, *again) << "an unchanged file keeps its stamp";
    EXPECT_EQ(first->stamp.size, 2u);

    ASSERT_TRUE(files::replace_file(target, "{}", "tmp"));
    auto replaced = files::stamp_of(target);
    ASSERT_TRUE(replaced);
    EXPECT_NE(first->stamp.file, replaced->file) << "a rename brings another file";
    EXPECT_NE(first->stamp, *replaced);

    // A kept modification time: the rewrite carries the time it is given.
    const auto kept = fs::last_write_time(target) - std::chrono::hours(30);
    ASSERT_TRUE(files::replace_file(target, "{\"a\":1}", "tmp", kept));
    EXPECT_EQ(fs::last_write_time(target), kept);
}

TEST(WindowsFiles, ReplaceWhileAnotherHandleHoldsTheFileIsRefusedAndKeepsBoth) {
    Scratch scratch;
    const fs::path target = scratch / "Дмитрий.yaml";
    ASSERT_TRUE(files::replace_file(target, "old", "tmp"));
    // Held as a reader that does not share deletion, as an editor or a scanner may.
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto replaced = files::replace_file(target, "new", "tmp");
    CloseHandle(held);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, files::ReplaceStep::rename);
    EXPECT_FALSE(replaced.error().code.message().empty());
    EXPECT_EQ(files::read_bytes(target).value_or(""), "old");
    EXPECT_FALSE(fs::exists(files::staging_path(target, "tmp"))) << "the staging file is removed";
    // Once the other handle is gone the replace goes through.
    EXPECT_TRUE(files::replace_file(target, "new", "tmp"));
    EXPECT_EQ(files::read_bytes(target).value_or(""), "new");
}

}  // namespace
}  // namespace velq::wintest
