/*
 * Checks that a configuration file can be remembered with read_previous_config and put back with
 * restore_previous_config after something else has overwritten it. The snapshot holds the path,
 * the bytes and the modification time, and a file that was missing is remembered as absent, so
 * restoring it removes whatever came in between. Restoring goes through a temporary file beside
 * the target, so a failure while staging leaves the current file as it was.
 */
#include "subscription/rollback.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace velq::subscription {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(PreviousConfig, RestoresBytesAndModificationTime) {
    ScratchDir dir;
    const fs::path path = dir / "config.yaml";
    // The length is given because the text has a zero byte inside: 12 characters, CR LF, the zero,
    // 0xff and 5 more make 21. Without it the string would end at the zero.
    const std::string bytes("proxies: [a]\r\n\0\xff tail", 21);
    testing::write_file(path, bytes);
    // An old time tells a restored timestamp from one that merely comes from writing the file now.
    fs::last_write_time(path, testing::old_mtime());

    auto previous = read_previous_config(path);
    ASSERT_TRUE(previous.has_value()) << previous.error();
    EXPECT_EQ(previous->path, path);
    EXPECT_EQ(previous->contents, bytes);
    EXPECT_EQ(previous->modified, testing::old_mtime());

    testing::write_file(path, "a newer download\n");
    ASSERT_TRUE(restore_previous_config(*previous).has_value());
    EXPECT_EQ(testing::read_file(path), bytes);
    EXPECT_EQ(fs::last_write_time(path), testing::old_mtime());
    EXPECT_FALSE(fs::exists(dir / "config.restore.tmp"));

    // The settings file is staged under its own name.
    const fs::path settings = dir / "configs.json";
    testing::write_file(settings, "{}");
    auto saved = read_previous_config(settings);
    ASSERT_TRUE(saved.has_value());
    fs::create_directories(dir / "config.restore.tmp");  // not in the way of configs.json
    testing::write_file(settings, "{\"a\": 1}");
    ASSERT_TRUE(restore_previous_config(*saved).has_value());
    EXPECT_EQ(testing::read_file(settings), "{}");
}

TEST(PreviousConfig, MissingFileRestoresToAbsence) {
    ScratchDir dir;
    const fs::path path = dir / "config.yaml";
    auto previous = read_previous_config(path);
    ASSERT_TRUE(previous.has_value()) << previous.error();
    EXPECT_FALSE(previous->contents.has_value());
    EXPECT_FALSE(previous->modified.has_value());

    testing::write_file(path, "written in between\n");
    ASSERT_TRUE(restore_previous_config(*previous).has_value());
    EXPECT_FALSE(fs::exists(path));
    // Already absent: still fine.
    EXPECT_TRUE(restore_previous_config(*previous).has_value());
}

// A folder in the file's place exists but cannot be read. Taking that for a missing file would be
// dangerous, since restoring an absent file deletes what is at the path.
TEST(PreviousConfig, ReadFailureOtherThanMissing) {
    ScratchDir dir;
    fs::create_directories(dir / "config.yaml");
    auto previous = read_previous_config(dir / "config.yaml");
    ASSERT_FALSE(previous.has_value());
    EXPECT_TRUE(previous.error().starts_with("read previous configuration: ")) << previous.error();
    EXPECT_NE(previous.error().find("(os error "), std::string::npos) << previous.error();
}

TEST(PreviousConfig, FailedRestoreLeavesTheCurrentFile) {
    ScratchDir dir;
    const fs::path path = dir / "config.yaml";
    testing::write_file(path, "old\n");
    auto previous = read_previous_config(path);
    ASSERT_TRUE(previous.has_value());
    testing::write_file(path, "new\n");
    const auto new_mtime = fs::last_write_time(path);

    // The folder has a child, so it cannot simply be removed or overwritten, and the restore fails
    // before it reaches config.yaml.
    fs::create_directories(dir / "config.restore.tmp" / "inner");
    auto restored = restore_previous_config(*previous);
    ASSERT_FALSE(restored.has_value());
    EXPECT_TRUE(restored.error().starts_with("stage previous configuration: ")) << restored.error();
    EXPECT_EQ(testing::read_file(path), "new\n");
    EXPECT_EQ(fs::last_write_time(path), new_mtime);
}

}  // namespace
}  // namespace velq::subscription
