/*
 * Checks which of the listed processes cleanup_orphan_cores kills, with a scripted listing and
 * recorded kills, so no real process is touched. A test puts a JSON listing into ScriptedQueries,
 * calls the cleanup with a data folder and a config path, and reads back the result and the pids.
 * The result is true after a kill, false when nothing matches, and an error when the listing, its
 * parsing or a kill fails. The quoting of paths has its own test because the match depends on it.
 */
#include "clash_process/clash_process.hpp"

#include <gtest/gtest.h>

#include "../support/scripted_queries.hpp"

namespace velq::clash_process {
namespace {

using platform::ToolOutput;
using platform::ToolResult;

using test::ScriptedQueries;

// The command goes in as it stands, so it must already be JSON: a quoted, escaped string, or null
// for a process without a command line.
std::string row(int pid, const char* command_json, bool parent_alive) {
    return "{\"pid\":" + std::to_string(pid) + ",\"command\":" + command_json +
           ",\"parentAlive\":" + (parent_alive ? "true" : "false") + "}";
}

TEST(QuotePathArg, QuotesOnlyBlankOrTab) {
    EXPECT_EQ(quote_path_arg("C:\\Users\\a\\data"), "C:\\Users\\a\\data");
    EXPECT_EQ(quote_path_arg("C:\\Users\\a b\\data"), "\"C:\\Users\\a b\\data\"");
    EXPECT_EQ(quote_path_arg("tab\there"), "\"tab\there\"");
    // An empty path stays empty and gets no pair of quotes.
    EXPECT_EQ(quote_path_arg(""), "");
}

TEST(OrphanCleanup, KillsOnlyOrphanedCoresWithOurPaths) {
    const std::string data = "C:\\Users\\A B\\AppData\\Roaming\\app";
    const std::string config = "C:\\Users\\A B\\AppData\\Roaming\\app\\clash-configs\\config.yaml";
    // Escaped once for C++ and once for JSON. After parsing it reads -d "C:\Users\A B\..." -f
    // "C:\Users\A B\...", with the quotes that quote_path_arg adds because of the blank.
    const std::string ending =
        " -d \\\"C:\\\\Users\\\\A B\\\\AppData\\\\Roaming\\\\app\\\" -f "
        "\\\"C:\\\\Users\\\\A B\\\\AppData\\\\Roaming\\\\app\\\\clash-configs\\\\config.yaml\\\"";
    const std::string unquoted_ending =
        " -d C:\\\\Users\\\\A B\\\\AppData\\\\Roaming\\\\app -f "
        "C:\\\\Users\\\\A B\\\\AppData\\\\Roaming\\\\app\\\\clash-configs\\\\config.yaml";
    struct Case {
        std::string row;
        bool killed;
        const char* why;
    };
    // Each row that is spared differs from a killable one in one point, so a failure shows which
    // condition was lost.
    const Case cases[] = {
        {row(10, ("\"\\\"C:\\\\Program Files\\\\V\\\\mihomo.exe\\\"" + ending + "\"").c_str(), false), true,
         "quoted program"},
        {row(11, ("\"C:\\\\V\\\\mihomo" + ending + "  \"").c_str(), false), true, "no extension, trailing blanks"},
        {row(12, ("\"C:\\\\V\\\\mihomo.exe" + ending + "\"").c_str(), true), false, "parent alive"},
        {row(13, ("\"C:\\\\V\\\\MIHOMO.EXE" + ending + "\"").c_str(), false), false, "other letter case"},
        {row(14, "null", false), false, "no command line"},
        {row(1, ("\"mihomo.exe" + ending + "\"").c_str(), false), false, "pid 1"},
        // The same paths, left unquoted although they hold blanks: the quoting alone differs.
        {row(15, ("\"C:\\\\V\\\\mihomo.exe" + unquoted_ending + "\"").c_str(), false), false, "paths not quoted"},
        {row(16, ("\"C:\\\\V\\\\notmihomo.exe" + ending + "\"").c_str(), false), false, "other program"},
    };
    for (const auto& c : cases) {
        ScriptedQueries q;
        q.kills_allowed = true;
        q.listing = ToolOutput{0, "[" + c.row + "]\r\n", ""};
        auto result = cleanup_orphan_cores(data, config, q);
        ASSERT_TRUE(result) << c.why << ": " << result.error();
        EXPECT_EQ(*result, c.killed) << c.why;
        EXPECT_EQ(q.killed.size(), c.killed ? 1u : 0u) << c.why;
    }
}

// The kills stop at the first failure: 20 is killed, 21 is tried and fails, 22 is never reached.
TEST(OrphanCleanup, FailuresEndTheCall) {
    const std::string cmd = "\"mihomo -d d -f c\"";
    ScriptedQueries q;
    q.kills_allowed = true;
    q.listing = ToolOutput{0,
                           "[" + row(20, cmd.c_str(), false) + "," + row(21, cmd.c_str(), false) + "," +
                               row(22, cmd.c_str(), false) + "]",
                           ""};
    q.failing_pid = 21;
    auto r = cleanup_orphan_cores("d", "c", q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not stop orphaned mihomo (PID 21)");
    EXPECT_EQ(q.killed, (std::vector<std::uint32_t>{20, 21}));

    q.listing = ToolOutput{0, "[]", ""};
    // True only for a result that holds false; an error would not compare equal.
    EXPECT_EQ(cleanup_orphan_cores("d", "c", q), false);
    // On a nonzero exit the tool's own text is left out of the error, unlike the case below, where
    // the tool could not run.
    q.listing = ToolOutput{1, "", "boom"};
    EXPECT_EQ(cleanup_orphan_cores("d", "c", q).error(), "could not inspect orphaned mihomo processes");
    q.listing = std::unexpected(std::string("The system cannot find the file specified."));
    EXPECT_EQ(cleanup_orphan_cores("d", "c", q).error(),
              "inspect orphaned mihomo: The system cannot find the file specified.");
    q.listing = ToolOutput{0, "{\"pid\":1}", ""};
    EXPECT_TRUE(cleanup_orphan_cores("d", "c", q).error().starts_with("read orphaned mihomo processes: invalid type"));
}

}  // namespace
}  // namespace velq::clash_process
