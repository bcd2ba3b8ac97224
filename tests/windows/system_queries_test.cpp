// PowerShell and taskkill as the program runs them: the three query scripts reach PowerShell
// byte for byte (the prefix's powershell.exe is the helper, which answers with what it was
// given), a hung PowerShell is stopped after 15 seconds, and taskkill ends a process.
#include "platform/system_queries.hpp"

#include <gtest/gtest.h>

#include "platform/powershell_scripts.hpp"
#include "support.hpp"

namespace velq::wintest {
namespace {

using platform::SocketProtocol;

TEST(WindowsSystemQueries, ScriptsReachPowerShellByteForByte) {
    auto& queries = platform::system_queries();
    struct Case {
        const char* name;
        std::function<platform::ToolResult()> run;
        std::string script;
    };
    const Case cases[] = {
        {"core listing", [&] { return queries.list_core_processes(); }, platform::core_listing_script()},
        {"TCP owners", [&] { return queries.find_socket_owners(SocketProtocol::Tcp, 7890, "127.0.0.1"); },
         platform::socket_owner_script("Get-NetTCPConnection -State Listen", 7890, "127.0.0.1")},
        {"UDP owners", [&] { return queries.find_socket_owners(SocketProtocol::Udp, 53, "::"); },
         platform::socket_owner_script("Get-NetUDPEndpoint", 53, "::")},
        {"identity stop", [&] { return queries.stop_proxy_core(4242, "Clash.Мета \"q\""); },
         platform::identity_stop_script(4242, "Clash.Мета \"q\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.run();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->exit_code, 0) << result->err;
        EXPECT_EQ(result->err, "-NoProfile|-NonInteractive|-Command");
        EXPECT_EQ(result->out, c.script);
    }
}

TEST(WindowsSystemQueries, HungPowerShellIsStoppedAfterFifteenSeconds) {
    ScopedEnv hang(L"VELQ_STANDIN_POWERSHELL", L"hang");
    const auto start = GetTickCount64();
    auto result = platform::system_queries().list_core_processes();
    const auto took = GetTickCount64() - start;
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, -1);
    EXPECT_EQ(result->err, "did not finish within 15 seconds");
    EXPECT_GE(took, 14500u);
    EXPECT_LT(took, 40000u);
}

TEST(WindowsSystemQueries, TaskkillEndsARunningProcessAndFailsForAMissingOne) {
    HelperProcess child({"sleep", "60"});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.read_line(), "up");
    auto killed = platform::system_queries().force_kill(child.pid());
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->exit_code, 0) << killed->out << killed->err;
    EXPECT_TRUE(child.ended_within(10000));

    // A pid no process has: ids are multiples of four.
    auto missing = platform::system_queries().force_kill(0x7FFFFFF1u);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_NE(missing->exit_code, 0);
}

}  // namespace
}  // namespace velq::wintest
