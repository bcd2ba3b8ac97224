#include "framework/install_layout.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../support/scratch.hpp"
#include "framework/process/launcher.hpp"

namespace velq {
namespace {

namespace fs = std::filesystem;

TEST(InstallPrefix, OnlyAProgramInLibVelquarrineIsInstalled) {
    const struct {
        const char* program;
        std::optional<fs::path> prefix;
    } cases[] = {
        {"/usr/lib/velquarrine/velquarrine", fs::path("/usr")},
        {"/usr/local/lib/velquarrine/velquarrine", fs::path("/usr/local")},
        {"/tmp/root/usr/lib/velquarrine/velquarrine", fs::path("/tmp/root/usr")},
        {"/lib/velquarrine/velquarrine", fs::path("/")},
        {"/usr/lib/velquarrine/./velquarrine", fs::path("/usr")},
        // A build tree, another folder name, one level only, a relative path.
        {"/work/main/build/velquarrine", std::nullopt},
        {"/usr/lib/other/velquarrine", std::nullopt},
        {"/usr/lib64/velquarrine/velquarrine", std::nullopt},
        {"/velquarrine/velquarrine", std::nullopt},
        {"/velquarrine", std::nullopt},
        {"lib/velquarrine/velquarrine", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(install::install_prefix(c.program), c.prefix);
    }
}

// The packaged program is named by its /usr/bin link only when the link leads to it.
TEST(CommandLink, TheBinLinkOfAnInstalledProgramWhenItLeadsThere) {
    test::ScratchDir root{"velq-command-link"};
    const fs::path program = root / "usr/lib/velquarrine/velquarrine";
    const fs::path link = root / "usr/bin/velquarrine";
    test::write_file(program, "program");
    EXPECT_EQ(install::command_link(program), std::nullopt);  // no link

    fs::create_directories(link.parent_path());
    fs::create_symlink("../lib/velquarrine/velquarrine", link);
    EXPECT_EQ(install::command_link(program), link);

    // A link to another program, and a program outside an install layout.
    const fs::path other = root / "opt/velquarrine";
    test::write_file(other, "other");
    fs::remove(link);
    fs::create_symlink(other, link);
    EXPECT_EQ(install::command_link(program), std::nullopt);
    const fs::path build_tree = root / "build/velquarrine";
    test::write_file(build_tree, "built");
    EXPECT_EQ(install::command_link(build_tree), std::nullopt);
}

class SidecarLookup : public ::testing::Test {
protected:
    // An executable (or plain) file at `path`.
    static fs::path put(const fs::path& path, bool executable = true) {
        test::write_file(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    }

    test::ScratchDir root{"velq-sidecar-lookup"};
    fs::path installed = root / "usr/lib/velquarrine/velquarrine";
    fs::path build_tree = root / "build/velquarrine";
};

TEST_F(SidecarLookup, InstalledProgramFallsBackToPathAfterItsOwnFolder) {
    const fs::path first = root / "first";
    const fs::path second = root / "second";
    fs::create_directories(first);
    put(second / "mihomo");
    const std::string path_variable = "relative/bin:" + first.string() + "::" + second.string();

    auto found = process::find_sidecar_in({.program = installed, .path_variable = path_variable}, "mihomo");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, second / "mihomo");

    // A file that cannot be run is passed over; an earlier runnable one wins.
    put(first / "mihomo", false);
    EXPECT_EQ(process::find_sidecar_in({.program = installed, .path_variable = path_variable}, "mihomo"),
              second / "mihomo");
    put(first / "mihomo");
    EXPECT_EQ(process::find_sidecar_in({.program = installed, .path_variable = path_variable}, "mihomo"),
              first / "mihomo");

    // The one beside the program comes before PATH.
    const fs::path beside = put(root / "usr/lib/velquarrine/binaries/mihomo");
    EXPECT_EQ(process::find_sidecar_in({.program = installed, .path_variable = path_variable}, "mihomo"), beside);
}

TEST_F(SidecarLookup, NotFoundNamesWhereItLooked) {
    const fs::path bin = root / "bin";
    put(bin / "mihomo");

    // A build tree never looks on PATH.
    auto from_build = process::find_sidecar_in({.program = build_tree, .path_variable = bin.string()}, "mihomo");
    ASSERT_FALSE(from_build);
    EXPECT_EQ(from_build.error().message, "executable not found: " + (root / "build/binaries/mihomo").string());
    ASSERT_TRUE(from_build.error().missing);
    EXPECT_EQ(from_build.error().missing->expected, root / "build/binaries/mihomo");
    EXPECT_FALSE(from_build.error().missing->searched_path);

    // Only relative entries, or no PATH at all: the installed program finds nothing.
    for (const auto& path_variable : std::vector<std::optional<std::string>>{"bin:.", std::nullopt}) {
        auto found = process::find_sidecar_in({.program = installed, .path_variable = path_variable}, "mihomo");
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message,
                  "executable not found: " + (root / "usr/lib/velquarrine/binaries/mihomo").string() +
                      ", nor mihomo on PATH");
        ASSERT_TRUE(found.error().missing);
        EXPECT_TRUE(found.error().missing->searched_path);
        EXPECT_TRUE(found.error().missing->path_folders.empty());
    }

    // The absolute PATH folders it looked in, in PATH's order, a folder with a file that cannot
    // be run among them.
    const fs::path plain = root / "plain";
    put(plain / "mihomo", false);
    auto missing = process::find_sidecar_in(
        {.program = installed, .path_variable = "/nonexistent/a:rel:" + plain.string() + ":/nonexistent/b"}, "mihomo");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().missing);
    EXPECT_EQ(missing.error().missing->expected, root / "usr/lib/velquarrine/binaries/mihomo");
    EXPECT_EQ(missing.error().missing->file_name, "mihomo");
    EXPECT_EQ(missing.error().missing->path_folders,
              (std::vector<fs::path>{"/nonexistent/a", plain, "/nonexistent/b"}));
}

TEST_F(SidecarLookup, OverrideFolderIsTheOnlyPlaceLookedAt) {
    const fs::path bin = root / "bin";
    put(bin / "mihomo");
    put(root / "usr/lib/velquarrine/binaries/mihomo");
    const fs::path chosen = root / "chosen";
    fs::create_directories(chosen);

    const process::SidecarSearch search{.program = installed,
                                        .override_dir = chosen.string(),
                                        .path_variable = bin.string()};
    auto missing = process::find_sidecar_in(search, "mihomo");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "executable not found: " + (chosen / "mihomo").string());
    ASSERT_TRUE(missing.error().missing);
    EXPECT_EQ(missing.error().missing->expected, chosen / "mihomo");
    EXPECT_FALSE(missing.error().missing->searched_path);
    put(chosen / "mihomo");
    EXPECT_EQ(process::find_sidecar_in(search, "mihomo"), chosen / "mihomo");
}

}  // namespace
}  // namespace velq
