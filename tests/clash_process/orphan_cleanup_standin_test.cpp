// Orphaned stand-in cores on this machine: the real process listing finds and kills the one
// started on our folders and leaves the other alone.
#include <filesystem>
#include <string>

#include <unistd.h>
#include <gtest/gtest.h>

#include "clash_process/clash_process.hpp"
#include "../support/scratch.hpp"
#include "../support/standin_process.hpp"

namespace velq::clash_process {
namespace {

namespace fs = std::filesystem;
using test::StandinProcess;

TEST(OrphanCleanupStandin, KillsTheOrphanOnOurFoldersOnly) {
    // Blanks in the folders: the command line quotes them, and so must the match.
    test::ScratchDir scratch("velq-orphans");
    const fs::path ours = scratch / "our data";
    const fs::path other = scratch / "other data";
    for (const auto& dir : {ours, other}) {
        // No listeners, so the two cores and any other test's core never meet.
        test::write_file(dir / "clash-configs" / "config.yaml", "mixed-port: 0\nexternal-controller: ''\n");
    }
    const fs::path our_config = ours / "clash-configs" / "config.yaml";

    StandinProcess mine({"-d", ours.string(), "-f", our_config.string()}, StandinProcess::Parent::Gone);
    StandinProcess foreign({"-d", other.string(), "-f", (other / "clash-configs" / "config.yaml").string()},
                           StandinProcess::Parent::Gone);
    ASSERT_GT(mine.pid(), 0);
    ASSERT_GT(foreign.pid(), 0);
    ASSERT_FALSE(mine.ended());
    ASSERT_FALSE(foreign.ended());
    // Orphans that a live subreaper adopts look like children of a running parent here.
    const auto adopter = test::proc_stat_field(mine.pid(), 4);
    if (adopter != "1") GTEST_SKIP() << "orphans are adopted by PID " << adopter.value_or("?") << ", not by init";

    auto result = cleanup_orphan_cores(ours.string(), our_config.string());
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    EXPECT_TRUE(test::eventually([&] { return mine.ended(); }, std::chrono::seconds(30)))
        << "the orphan on our folders still runs";
    EXPECT_FALSE(foreign.ended()) << "the orphan on other folders was stopped";

    // Nothing of ours is left: a second pass finds nothing to do.
    result = cleanup_orphan_cores(ours.string(), our_config.string());
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_FALSE(foreign.ended());
}

}  // namespace
}  // namespace velq::clash_process
