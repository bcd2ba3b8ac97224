// The mode and node commands through the dispatcher against the stand-in core: which of them
// close the core's open connections when "closeConnections" is absent, given or not theirs.
// The core takes the program's fixed ports: the suite is named CorePorts*.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "commands/controller/controller.hpp"
#include "connect_support.hpp"

namespace velq::commands {
namespace {

using namespace std::chrono_literals;
using testing::ConnectFixture;

// A tunnel through the core's HTTP port to `port`, open until the object goes.
class Tunnel {
public:
    // Every early return leaves open_ false, so a caller must check open() before counting on the
    // tunnel. The constructor blocks in recv until the core answers the CONNECT or drops the
    // connection.
    explicit Tunnel(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(4780);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string head = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)!::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // The leading space ties the match to the status field, as in "HTTP/1.1 200"; recv giving
        // 0 or -1 counts as not open.
        open_ = n > 0 && std::string(buf, static_cast<std::size_t>(n)).find(" 200") != std::string::npos;
    }
    ~Tunnel() { ::close(fd_); }
    bool open() const { return open_; }

private:
    int fd_ = -1;
    bool open_ = false;
};

// A failed request gives 99, a count no case expects, so it can't pass for "all closed". An answer
// whose list is missing or null counts as 0.
std::size_t core_connections(const std::string& secret) {
    auto answer = controller_get_json_blocking(secret, "/connections");
    if (!answer) return 99;
    const auto& list = (*answer)["connections"];
    return list.is_array() ? list.size() : 0;
}

TEST(CorePortsSelectionCommands, CloseConnectionsDefaultsPerCommand) {
    ConnectFixture f;
    ASSERT_TRUE(f.invoke("start_clash").ok);
    velq::test::TestHttpServer target([](const velq::test::SeenRequest&) { return velq::test::Reply{204}; });

    struct Case {
        const char* mode;
        const char* command;
        const char* args;
        bool closes;
    };
    // In advanced mode select_proxy keeps connections unless told true; in smart mode
    // select_home_proxy closes them unless told false. A null counts as absent in both, and
    // select_selector closes nothing even when given true.
    const Case cases[] = {
        {"advanced", "select_selector", R"({"selector": "Proxy", "proxy": "节点 b", "closeConnections": true})", false},
        {"advanced", "select_proxy", R"({"selector": "Proxy", "proxy": "node a"})", false},
        {"advanced", "select_proxy", R"({"selector": "Proxy", "proxy": "node a", "closeConnections": null})", false},
        {"advanced", "select_proxy", R"({"selector": "Proxy", "proxy": "节点 b", "closeConnections": true})", true},
        {"smart", "select_home_proxy", R"({"proxy": "node a", "closeConnections": false})", false},
        {"smart", "select_home_proxy", R"({"proxy": "节点 b"})", true},
        {"smart", "select_home_proxy", R"({"proxy": "node a", "closeConnections": null})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        // The mode is set before the tunnel opens, so whatever the switch does to connections
        // can't be put down to the command under test.
        ASSERT_TRUE(f.invoke("set_proxy_mode", std::string(R"({"mode": ")") + c.mode + "\"}").ok);
        Tunnel tunnel(target.port());
        ASSERT_TRUE(tunnel.open());
        // Exactly one means that the previous case's tunnel has left the core's list and this one
        // has entered it.
        ASSERT_TRUE(velq::test::eventually([&] { return core_connections(f.secret()) == 1; }, 60s));
        const auto answer = f.invoke(c.command, c.args);
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        // Read once, without waiting: a command that closes connections must have done so by the
        // time it answers.
        EXPECT_EQ(core_connections(f.secret()), c.closes ? 0u : 1u);
    }
}

}  // namespace
}  // namespace velq::commands
