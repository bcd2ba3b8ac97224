/*
 * Checks the PowerShell texts built for Windows and, separately, the Linux queries that answer in
 * the same shape: an exit code with JSON on out or a message on err. The script tests only compare
 * strings and run nothing. The Linux tests work on real processes and sockets that they create
 * themselves, so they look for their own pid or port and leave whatever else runs on the machine
 * alone. FakeCore supplies the processes, and its destructor ends them even when an assertion
 * leaves a test early.
 */
#include "platform/powershell_scripts.hpp"
#include "platform/system_queries.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>

#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "../support/eventually.hpp"

namespace velq::platform {
namespace {

namespace fs = std::filesystem;

TEST(PowerShellScripts, ExactTexts) {
    // A length and an ending stand in for the full text, so an edit that changes the script's
    // length has to update the number here.
    EXPECT_EQ(core_listing_script().size(), 558u);
    EXPECT_TRUE(core_listing_script().ends_with("-InputObject $items"));
    // The port goes in once and the address three times. An endpoint matches if it has the asked
    // address or a wildcard one, or if the asked address is itself a wildcard.
    EXPECT_EQ(socket_owner_script("Get-NetUDPEndpoint", 4781, "::1"),
              "$ErrorActionPreference = 'Stop';\n"
              "        [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false;\n"
              "        $items = @(Get-NetUDPEndpoint | Where-Object { $_.LocalPort -eq 4781 -and\n"
              "            ($_.LocalAddress -eq '::1' -or $_.LocalAddress -eq '0.0.0.0' -or $_.LocalAddress -eq '::' "
              "-or '::1' -eq '0.0.0.0' -or '::1' -eq '::') } |\n"
              "            ForEach-Object { $owner = Get-Process -Id $_.OwningProcess -ErrorAction SilentlyContinue;\n"
              "                @{pid = [uint32]$_.OwningProcess; name = $(if ($owner) {$owner.ProcessName} else "
              "{'Unknown process'})} });\n"
              "        ConvertTo-Json -Compress -InputObject $items");
    // The name travels as Base64, here "mihomo" as bWlob21v, so it needs no PowerShell quoting,
    // while the pid is inserted as a plain number.
    auto stop = identity_stop_script(4242, "mihomo");
    EXPECT_NE(stop.find("FromBase64String('bWlob21v')"), std::string::npos);
    EXPECT_NE(stop.find("Get-Process -Id 4242 -ErrorAction"), std::string::npos);
    EXPECT_TRUE(stop.ends_with("\n        }"));
}

// Quotes are added for blanks, inner quotes and the empty argument. Backslashes are doubled only
// in front of a quote, so the trailing one in the folder case is doubled to keep the closing quote
// from being escaped, and a\\b passes unchanged.
TEST(PowerShellScripts, WindowsQuoting) {
    const std::pair<std::string, std::string> quoted[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
        {"a\\\\b", "a\\\\b"},
    };
    for (const auto& [in, out] : quoted) EXPECT_EQ(quote_windows_arg(in), out) << in;
}

// A copy of sleep(1) named mihomo, run from a folder whose name holds a blank.
struct FakeCore {
    fs::path dir;
    pid_t pid = -1;

    explicit FakeCore(const std::string& binary_name = "mihomo") {
        // The test's pid and the binary name keep folders apart, as one test holds a "mihomo" and
        // a "sleeper" at the same time.
        dir = fs::temp_directory_path() / ("velq q-" + std::to_string(::getpid()) + binary_name);
        fs::create_directories(dir);
        fs::copy_file("/bin/sleep", dir / binary_name, fs::copy_options::overwrite_existing);
        pid = ::fork();
        if (pid == 0) {
            // The full path is also passed as argv[0], which is what puts it in the command line
            // the listing test expects. If exec fails, _exit ends the child without running the
            // test program's own exit handlers.
            auto exe = (dir / binary_name).string();
            ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wait until the child runs the copy, not the forked test binary.
        velq::test::eventually([&] {
            // With an error code, a failed read gives an empty path, which does not match, so
            // polling continues where the throwing form would end the test.
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == dir / binary_name;
        });
    }
    // Waits for the killed child before removing its folder, so no zombie stays behind in the test
    // process.
    ~FakeCore() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
    }
    // waitpid gives 0 while the child runs. Once it has ended, the first call reaps it and returns
    // its pid, and later calls return -1, so both count as not running.
    bool running() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
    // A killed process may take a moment to end on a busy machine.
    bool ends_soon() const {
        return velq::test::eventually([&] { return !running(); });
    }
};

TEST(LinuxSystemQueries, ListsCoreProcessesWithWindowsStyleCommandLine) {
    FakeCore core;
    auto result = system_queries().list_core_processes();
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->exit_code, 0);
    auto rows = nlohmann::json::parse(result->out);
    nlohmann::json mine;
    // Other cores may be running on the machine, so only the row with this child's pid is used;
    // mine stays null if there is none.
    for (const auto& row : rows)
        if (row["pid"] == core.pid) mine = row;
    ASSERT_FALSE(mine.is_null()) << result->out;
    EXPECT_EQ(mine["command"], "\"" + (core.dir / "mihomo").string() + "\" 30");
    EXPECT_EQ(mine["parentAlive"], true);  // this test process is its parent
}

TEST(LinuxSystemQueries, SocketOwnersByPortAndAddress) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the zeroed struct, so the kernel picks a free one and getsockname
    // reports it.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto port = ntohs(addr.sin_port);

    auto& q = system_queries();
    auto same = q.find_socket_owners(SocketProtocol::Tcp, port, "127.0.0.1");
    auto wildcard = q.find_socket_owners(SocketProtocol::Tcp, port, "0.0.0.0");
    auto other_address = q.find_socket_owners(SocketProtocol::Tcp, port, "127.0.0.2");
    auto udp = q.find_socket_owners(SocketProtocol::Udp, port, "127.0.0.1");
    ::close(fd);
    ASSERT_TRUE(same && wildcard && other_address && udp);
    auto rows = nlohmann::json::parse(same->out);
    ASSERT_EQ(rows.size(), 1u) << same->out;
    EXPECT_EQ(rows[0]["pid"], ::getpid());
    EXPECT_EQ(nlohmann::json::parse(wildcard->out), rows);
    EXPECT_EQ(other_address->out, "[]");
    EXPECT_EQ(udp->out, "[]");
}

TEST(LinuxSystemQueries, IdentityCheckedStopAndForceKill) {
    auto& q = system_queries();
    FakeCore core;
    // The pid is a real core but the name differs, as after a pid has been reused, so the stop is
    // refused and the process must survive for the later stop.
    auto wrong_name = q.stop_proxy_core(static_cast<std::uint32_t>(core.pid), "clash");
    ASSERT_TRUE(wrong_name);
    EXPECT_NE(wrong_name->exit_code, 0);
    EXPECT_EQ(wrong_name->err, "Process identity changed; it was not stopped\n");
    EXPECT_TRUE(core.running());

    // Here the name does match the process, yet it is not a core's name, so a correct identity
    // alone is not enough.
    FakeCore not_a_core("sleeper");
    auto not_core = q.stop_proxy_core(static_cast<std::uint32_t>(not_a_core.pid), "sleeper");
    ASSERT_TRUE(not_core);
    EXPECT_NE(not_core->exit_code, 0);
    EXPECT_TRUE(not_a_core.running());

    auto stopped = q.stop_proxy_core(static_cast<std::uint32_t>(core.pid), "mihomo");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->exit_code, 0);
    EXPECT_TRUE(core.ends_soon());

    // Force kill takes only a pid and checks no name, so it ends the very process that the stop
    // refused.
    auto killed = q.force_kill(static_cast<std::uint32_t>(not_a_core.pid));
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_code, 0);
    EXPECT_TRUE(not_a_core.ends_soon());
    // This number is above the highest pid Linux hands out, so no process can have it, and it is
    // still positive as a signed pid.
    EXPECT_NE(q.force_kill(0x7ffffff0u)->exit_code, 0);
}

}  // namespace
}  // namespace velq::platform
