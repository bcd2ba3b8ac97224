/*
 * Checks how a program's path tells an installed copy from a build tree, and what follows from it:
 * which command link names the program and where its helper executable is looked for. The prefix
 * cases pass bare path names, while the link and search cases build real files, modes and symlinks
 * under a scratch folder. The search tests share a fixture that hands PATH, home and the
 * system-wide folder over as data, so the host's own setup does not decide the outcome. Failed
 * searches are compared by message and by their list of places.
 */
#include "framework/install_layout.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../support/scratch.hpp"
#include "framework/process/launcher.hpp"

namespace velq {
namespace {

namespace fs = std::filesystem;

// The prefix is what remains once lib/velquarrine/velquarrine is taken off the end, so
// /usr/local/lib/velquarrine/velquarrine gives /usr/local. With nothing left in front the answer
// is the root folder, not an empty path, and a "." segment does not hide the layout.
TEST(InstallPrefix, OnlyAProgramInLibVelquarrineIsInstalled) {
    const struct {
        const char* program;
        // No value means that the path is not an installed layout.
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
    // The layout alone is not enough: the path has the installed form, but without a link there is
    // no command name to give.
    EXPECT_EQ(install::command_link(program), std::nullopt);  // no link

    // Making a symlink does not create its parent folders, and nothing has been put in usr/bin so
    // far.
    fs::create_directories(link.parent_path());
    // A relative target is resolved from the link's own folder, so
    // usr/bin/../lib/velquarrine/velquarrine reaches the program inside the scratch root.
    fs::create_symlink("../lib/velquarrine/velquarrine", link);
    // The answer is the path of the link itself, not the file it resolves to.
    EXPECT_EQ(install::command_link(program), link);

    // A link to another program, and a program outside an install layout.
    const fs::path other = root / "opt/velquarrine";
    test::write_file(other, "other");
    // The old link has to go first, because creating a symlink over an existing name fails.
    // Removing it leaves the program it pointed to in place.
    fs::remove(link);
    fs::create_symlink(other, link);
    EXPECT_EQ(install::command_link(program), std::nullopt);
    const fs::path build_tree = root / "build/velquarrine";
    test::write_file(build_tree, "built");
    EXPECT_EQ(install::command_link(build_tree), std::nullopt);
}

// Each test gets a new fixture object and so its own scratch tree. The program paths are only
// names here: no test creates the files, and the search works from where they would be.
class SidecarLookup : public ::testing::Test {
protected:
    // An executable (or plain) file at `path`.
    static fs::path put(const fs::path& path, bool executable = true) {
        // The file exists either way, and only the execute bits differ. With 0644 not even root
        // may execute it, so the "cannot run" cases do not depend on the user running the tests.
        test::write_file(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    }

    // The installed program's search, with the folders kept for the user's core in the scratch.
    process::SidecarSearch installed_search(std::optional<std::string> path_variable,
                                            std::optional<std::string> home) const {
        // The override folder is not set here, so it keeps its default and the ordinary search
        // order applies.
        return {.program = installed,
                .path_variable = std::move(path_variable),
                .home = std::move(home),
                .local_folder = local};
    }

    // Members are initialised in the order they are declared, and the paths below are built from
    // this one, so it must stay first.
    test::ScratchDir root{"velq-sidecar-lookup"};
    fs::path installed = root / "usr/lib/velquarrine/velquarrine";
    fs::path build_tree = root / "build/velquarrine";
    fs::path local = root / "usr/local/lib/velquarrine";
    fs::path home = root / "home";
};

// An installed program looks in the system-wide folder, the user's own, PATH, and only last
// beside itself, where the package puts nothing; the first runnable file wins.
TEST_F(SidecarLookup, InstalledProgramLooksInTheUsersFoldersThenPathThenBesideItself) {
    const fs::path first = root / "first";
    const fs::path second = root / "second";
    fs::create_directories(first);
    // Besides two absolute folders, this PATH has a relative entry and an empty one, which a shell
    // would read as the current folder. The search must step over both and still reach the second
    // folder.
    const std::string path_variable = "relative/bin:" + first.string() + "::" + second.string();
    const fs::path beside = root / "usr/lib/velquarrine/binaries/mihomo";
    const fs::path in_home = home / ".local/lib/velquarrine/mihomo";
    // Most cases set a file against a rival in a lower place. The last one has the home, beside
    // and system-wide files at once, and the system-wide file must win.
    const struct {
        const char* name;
        std::vector<std::pair<fs::path, bool>> files;  // file, runnable
        fs::path found;
    } cases[] = {
        {"beside the program only", {{beside, true}}, beside},
        {"PATH before beside", {{beside, true}, {second / "mihomo", true}}, second / "mihomo"},
        {"a PATH file that cannot run is passed over",
         {{first / "mihomo", false}, {second / "mihomo", true}},
         second / "mihomo"},
        {"earlier PATH folder wins", {{first / "mihomo", true}, {second / "mihomo", true}}, first / "mihomo"},
        {"the user's folder before PATH", {{first / "mihomo", true}, {in_home, true}}, in_home},
        {"the user's file that cannot run is passed over",
         {{first / "mihomo", true}, {in_home, false}},
         first / "mihomo"},
        {"the system-wide folder first", {{in_home, true}, {beside, true}, {local / "mihomo", true}}, local / "mihomo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one tree, so a file left by an earlier case could win a later one.
        // Removing a folder that is not there is no error.
        for (const auto& dir : {first, second, home, local, beside.parent_path()}) fs::remove_all(dir);
        fs::create_directories(first);
        for (const auto& [file, runs] : c.files) put(file, runs);
        auto found = process::find_sidecar_in(installed_search(path_variable, home.string()), "mihomo");
        // Reading the path out of a failed result is undefined, so the test stops here on failure.
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, c.found);
    }
}

TEST_F(SidecarLookup, NotFoundNamesWhereItLooked) {
    const fs::path bin = root / "bin";
    // Runnable files wait on PATH and in the home folder, so the failure below shows that neither
    // was considered.
    put(bin / "mihomo");
    put(home / ".local/lib/velquarrine/mihomo");

    // A build tree never looks on PATH nor in the user's folders.
    auto from_build = process::find_sidecar_in(
        {.program = build_tree, .path_variable = bin.string(), .home = home.string(), .local_folder = local}, "mihomo");
    ASSERT_FALSE(from_build);
    EXPECT_EQ(from_build.error().message, "executable not found: " + (root / "build/binaries/mihomo").string());
    ASSERT_TRUE(from_build.error().missing);
    EXPECT_EQ(from_build.error().missing->expected, root / "build/binaries/mihomo");
    EXPECT_FALSE(from_build.error().missing->searched_path);
    EXPECT_TRUE(from_build.error().missing->local_files.empty());
    // The last search in this test passes this home again and expects to find nothing, so the file
    // put there must be gone.
    fs::remove_all(home);

    // Only relative entries, or no PATH at all; no home, or a relative one: the installed
    // program looks in the system-wide folder, on PATH and beside itself.
    for (const auto& path_variable : std::vector<std::optional<std::string>>{"bin:.", std::nullopt}) {
        // An absent, an empty and a relative home must all count as no home, which gives six
        // combinations with one expected result.
        for (const auto& no_home : std::vector<std::optional<std::string>>{std::nullopt, "", "home"}) {
            SCOPED_TRACE(path_variable.value_or("(no PATH)") + " / " + no_home.value_or("(no HOME)"));
            auto found = process::find_sidecar_in(installed_search(path_variable, no_home), "mihomo");
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message, "executable not found: " + (local / "mihomo").string() +
                                                 ", mihomo on PATH, nor " +
                                                 (root / "usr/lib/velquarrine/binaries/mihomo").string());
            ASSERT_TRUE(found.error().missing);
            EXPECT_EQ(found.error().missing->local_files, std::vector<fs::path>{local / "mihomo"});
            // This flag says that PATH is part of the search, even when the variable is unset and
            // no folder could be taken from it.
            EXPECT_TRUE(found.error().missing->searched_path);
            EXPECT_TRUE(found.error().missing->path_folders.empty());
        }
    }

    // The absolute PATH folders it looked in, in PATH's order, a folder with a file that cannot
    // be run among them; with a home, the user's folder after the system-wide one.
    const fs::path plain = root / "plain";
    put(plain / "mihomo", false);
    // Of the four entries "rel" is dropped, and the other three are reported whether or not they
    // exist.
    auto missing = process::find_sidecar_in(installed_search("/nonexistent/a:rel:" + plain.string() + ":/nonexistent/b",
                                                             home.string()),
                                            "mihomo");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().missing);
    EXPECT_EQ(missing.error().message, "executable not found: " + (local / "mihomo").string() + ", " +
                                           (home / ".local/lib/velquarrine/mihomo").string() +
                                           ", mihomo on PATH, nor " +
                                           (root / "usr/lib/velquarrine/binaries/mihomo").string());
    EXPECT_EQ(missing.error().missing->local_files,
              (std::vector<fs::path>{local / "mihomo", home / ".local/lib/velquarrine/mihomo"}));
    EXPECT_EQ(missing.error().missing->expected, root / "usr/lib/velquarrine/binaries/mihomo");
    EXPECT_EQ(missing.error().missing->file_name, "mihomo");
    EXPECT_EQ(missing.error().missing->path_folders,
              (std::vector<fs::path>{"/nonexistent/a", plain, "/nonexistent/b"}));

    // The program's own lookup has the system-wide folder in place.
    EXPECT_EQ(process::SidecarSearch{}.local_folder, fs::path("/usr/local/lib/velquarrine"));
}

// Runnable files are put in all the usual places, so any fallback from the override folder would
// turn the expected failure into a success.
TEST_F(SidecarLookup, OverrideFolderIsTheOnlyPlaceLookedAt) {
    const fs::path bin = root / "bin";
    put(bin / "mihomo");
    put(root / "usr/lib/velquarrine/binaries/mihomo");
    const fs::path chosen = root / "chosen";
    fs::create_directories(chosen);

    put(local / "mihomo");
    put(home / ".local/lib/velquarrine/mihomo");
    const process::SidecarSearch search{.program = installed,
                                        .override_dir = chosen.string(),
                                        .path_variable = bin.string(),
                                        .home = home.string(),
                                        .local_folder = local};
    auto missing = process::find_sidecar_in(search, "mihomo");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "executable not found: " + (chosen / "mihomo").string());
    ASSERT_TRUE(missing.error().missing);
    EXPECT_EQ(missing.error().missing->expected, chosen / "mihomo");
    EXPECT_FALSE(missing.error().missing->searched_path);
    // The same search record is used again, so only the new file on disk can change the answer.
    put(chosen / "mihomo");
    EXPECT_EQ(process::find_sidecar_in(search, "mihomo"), chosen / "mihomo");
}

}  // namespace
}  // namespace velq
