// Reachability measured by a TCP handshake, on loopback only.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/core_fixture.hpp"
#include "commands/tcp_ping.hpp"
#include "dispatch_support.hpp"

namespace velq::commands {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// The fixture offers two routes to the same command: ping() awaits the coroutine on runtime_,
// while the last test goes through fixture_ and its command table.
class TcpPing : public ::testing::Test {
protected:
    rt::Runtime runtime_;
    clash::testing::CoreFixture fixture_{velq::clash::testing::fake_proxy()};

    // Blocks until the coroutine ends. A missing answer is recorded as a failure and turned into a
    // null JSON value, so the caller goes on, and a later at("delay") on that null throws.
    json ping(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit = kTcpPingLimit) {
        auto answer = runtime_.block_on(tcp_ping(host, port, limit));
        EXPECT_TRUE(answer.has_value());
        return answer ? *answer : json();
    }
};

TEST_F(TcpPing, AListenerIsReachedAndSeesAConnectionClosedWithoutData) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back below, so parallel runs don't
    // collide.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    // The listener is bound to IPv4 only, yet "localhost" can also resolve to ::1, so that name
    // has to reach the IPv4 address to pass.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const json answer = ping(host, port);
        ASSERT_TRUE(answer.at("delay").is_number_integer()) << answer;
        EXPECT_GE(answer.at("delay").get<std::int64_t>(), 0);
        EXPECT_LT(answer.at("delay").get<std::int64_t>(), 5000);
        // The kernel completes the handshake from the listen queue, so no thread has to accept
        // while ping() blocks. The connection is picked up here afterwards, one per host.
        tcp::socket peer = acceptor.accept();
        char byte;
        boost::system::error_code ec;
        // Zero bytes with eof means an orderly close with nothing sent. A reset would give another
        // error code.
        EXPECT_EQ(0u, asio::read(peer, asio::buffer(&byte, 1), ec));
        EXPECT_EQ(asio::error::eof, ec);
    }
}

TEST_F(TcpPing, EveryFailureAnswersMinusOne) {
    const test::RefusingPort refusing;
    const std::uint16_t closed = refusing.port();
    struct Case {
        std::string host;
        std::uint16_t port;
    };
    // Only failures that need no name server: tests stay on loopback.
    for (const Case& c : std::vector<Case>{{"127.0.0.1", closed}, {"[::1]", closed}, {"localhost", closed}}) {
        SCOPED_TRACE(c.host);
        // The whole object is compared, so a failure has to carry delay and no other key.
        EXPECT_EQ(json({{"delay", -1}}), ping(c.host, c.port));
    }
}

TEST_F(TcpPing, AHandshakeThatNeverCompletesEndsAtTheLimit) {
    // A listener whose accept queue is full drops further handshakes without an answer.
    asio::io_context io;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // On Linux a backlog of 0 still leaves room for one finished connection, which is why a filler
    // is needed before the measured handshake.
    acceptor.listen(0);
    const auto port = acceptor.local_endpoint().port();
    // The one place in the queue is taken; the next handshake gets no answer.
    tcp::socket filler(io);
    // It is never accepted and has to stay open until the ping is over, or its place in the queue
    // would be free again.
    filler.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(json({{"delay", -1}}), ping("127.0.0.1", port, 300ms));
    // A loose ceiling: the 300 ms limit has to end the wait, with slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(TcpPing, ThroughTheCommandTable) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    auto answer = testing::call_command(fixture_.runtime(), fixture_.app(), "tcp_ping",
                                        json({{"host", "127.0.0.1"}, {"port", port}}).dump());
    ASSERT_TRUE(answer.ok) << answer;
    EXPECT_GE(json::parse(answer.payload).at("delay").get<std::int64_t>(), 0);
    // Bad arguments fail the command itself, unlike an unreachable host, which succeeds with -1.
    // The port has to be a JSON number that fits 16 bits, so 70000 (above 65535), -1 and the
    // string "80" are refused.
    for (const std::string args :
         {R"({"host": "127.0.0.1", "port": 70000})", R"({"host": "127.0.0.1", "port": -1})", R"({"host": "127.0.0.1"})",
          R"({"host": 1, "port": 80})", R"({"host": "127.0.0.1", "port": "80"})"}) {
        EXPECT_FALSE(testing::call_command(fixture_.runtime(), fixture_.app(), "tcp_ping", args).ok) << args;
    }
}

}  // namespace
}  // namespace velq::commands
