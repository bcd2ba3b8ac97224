/*
 * Checks probe_core and wait_core_ready from the controller's answer down to the connections to
 * the listener ports. A probe asks the controller for /proxies first, then connects to the
 * target's ports in order, and the tests make it fail at different steps of that path. Most tests
 * play the core with a local HTTP server plus CountingListener or StalledListener. The tests on
 * StandinFixture start a real child process instead, and there the order is spawn, wait for
 * readiness, probe, stop. Failures are told apart by CoreProbeError's kind, port, I/O error and
 * display text.
 */
#include "clash/probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "../support/test_http_server.hpp"
#include "clash/core_process.hpp"
#include "framework/runtime/tcp_connect.hpp"
#include "framework/runtime/timeout.hpp"
#include "standin.hpp"
#include "../support/core_fixture.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::clash {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::CoreFixture;

// A loopback listener that accepts every connection and counts it and the bytes it receives.
class CountingListener {
public:
    // The first accept is queued before the thread starts, because io_context::run() returns at
    // once when it has no work and the listener would then never count anything.
    CountingListener() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // An accept is nearly always pending, so run() would not end by itself: stop() makes it
    // return, and only then can join() finish. The join also has to come before the members are
    // destroyed, since the handlers use them through `this`, and destroying a joinable std::thread
    // ends the program.
    ~CountingListener() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return connections_; }
    int bytes() const { return bytes_; }

private:
    // Each completed accept queues the next one, so the listener keeps taking connections; an
    // error ends the chain without queuing another.
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            ++connections_;
            read(std::make_shared<tcp::socket>(std::move(socket)));
            accept();
        });
    }
    // Reads until the peer closes or an error occurs. The handler captures the socket and its
    // buffer by shared_ptr, which keeps both alive while a read is pending; when the chain ends,
    // the last reference goes and the socket closes.
    void read(std::shared_ptr<tcp::socket> socket) {
        auto buffer = std::make_shared<std::array<char, 256>>();
        socket->async_read_some(asio::buffer(*buffer),
                                [this, socket, buffer](boost::system::error_code ec, std::size_t n) {
                                    if (ec) return;
                                    bytes_ += static_cast<int>(n);
                                    read(socket);
                                });
    }

    // Declared before the acceptor, which is built on it, so that it is also destroyed after it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    // Both counters are atomic because thread_ writes them while the test thread reads them.
    std::atomic<int> connections_{0};
    std::atomic<int> bytes_{0};
};

// A listener whose accept queue is full: further connection attempts never complete their
// handshake. Filled with connections that are never accepted.
class StalledListener {
public:
    // Asks for the shortest backlog and then dials its own port until an attempt gets no answer
    // within 300 ms. How many connections the system queues for a backlog of 0 varies, so the
    // count is found by trying, with 64 attempts as the limit. The io_context is never run: the
    // system completes handshakes for queued connections without an accept.
    explicit StalledListener(rt::Runtime& runtime) : acceptor_(io_) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen(0);
        const std::uint16_t port = acceptor_.local_endpoint().port();
        for (int i = 0; i < 64 && !full_; ++i) {
            auto attempt = runtime.block_on(rt::tcp_connect("127.0.0.1", port, std::chrono::milliseconds(300)));
            if (attempt) {
                // Keeping the socket keeps its connection open and its place in the queue taken.
                fillers_.push_back(std::move(*attempt));
            } else {
                // Only a timeout shows a full queue. Any other error leaves full_ false and the
                // loop tries again, so callers must check full() before they rely on the stall.
                full_ = attempt.error() == asio::error::timed_out;
            }
        }
    }
    bool full() const { return full_; }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> fillers_;
    bool full_ = false;
};

// Runs one probe to its end on the fixture and returns its result, so the tests can stay free of
// coroutines.
std::expected<void, CoreProbeError> probe(CoreFixture& f, std::string secret, ProbeTarget target) {
    return f.run(probe_core(std::move(secret), std::move(target)));
}

// The two listeners are shared by all the cases, and only the first case gets past the API check.
// Their counts therefore also show that a failed API check does not go on to the ports.
TEST(ProbeCore, ControllerAnswersDecideTheApiCheck) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    CountingListener http_listener;
    CountingListener socks_listener;
    struct Case {
        const char* name;
        test::Reply reply;
        std::optional<std::string> error_start;  // none: the probe passes
    };
    // What counts is that the answer is an object whose "proxies" member is itself an object: {}
    // passes though it is empty, while [] fails with the same text as a missing member. For an
    // error status the text carries the code and its reason phrase. The 204 case fixes only the
    // prefix, since the rest is the decoder's wording.
    const std::vector<Case> cases = {
        {"empty object of proxies", test::Reply::json(200, R"({"proxies":{}})"), std::nullopt},
        {"proxies as an array", test::Reply::json(200, R"({"proxies":[]})"),
         "mihomo API probe failed: mihomo returned no proxies"},
        {"no proxies member", test::Reply::json(200, R"({"mode":"rule"})"),
         "mihomo API probe failed: mihomo returned no proxies"},
        {"top level is an array", test::Reply::json(200, R"([{"proxies":{}}])"),
         "mihomo API probe failed: mihomo returned no proxies"},
        {"wrong secret", test::Reply::text(401, "Unauthorized"),
         "mihomo API probe failed: server answered 401 Unauthorized"},
        {"server error", test::Reply::text(503, "busy"),
         "mihomo API probe failed: server answered 503 Service Unavailable"},
        {"no content", test::Reply::text(204, ""), "mihomo API probe failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestHttpServer server([&](const test::SeenRequest&) { return c.reply; });
        auto result = probe(f, "probe-secret",
                            ProbeTarget(server.base_url(), {http_listener.port(), socks_listener.port()}));
        // Exactly one request means the probe does not retry by itself. This is an ASSERT because
        // the next lines index the first request.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/proxies");
        EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer probe-secret");
        if (!c.error_start) {
            // The message after << is evaluated only when the check fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << result.error().display();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), CoreProbeError::Kind::Api);
        EXPECT_THAT(result.error().display(), StartsWith(*c.error_start));
    }
    // A passing probe connects to each listener once and sends nothing there.
    EXPECT_TRUE(f.eventually([&] { return http_listener.connections() == 1 && socks_listener.connections() == 1; }));
    EXPECT_EQ(http_listener.bytes() + socks_listener.bytes(), 0);
}

// A 204 has no body to decode, so the error has to be about decoding and not about the content of
// an answer. Ports 1 and 2 only fill the target, as the API check fails before them.
TEST(ProbeCore, NoContentFailsWithTheDecodeErrorNotTheProxiesText) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    test::TestHttpServer server([](const test::SeenRequest&) { return test::Reply::text(204, ""); });
    auto result = probe(f, "s", ProbeTarget(server.base_url(), {1, 2}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreProbeError::Kind::Api);
    EXPECT_THAT(result.error().display(), Not(HasSubstr("no proxies")));
    EXPECT_GT(result.error().api_text().size(), 0u);
}

// A controller that cannot be reached gives the same Api kind and prefix as one that answers
// badly, so callers need no separate case for it.
TEST(ProbeCore, ControllerNotListening) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    test::RefusingPort controller;
    auto result = probe(f, "s", ProbeTarget(controller.base_url(), {1, 2}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreProbeError::Kind::Api);
    EXPECT_THAT(result.error().display(), StartsWith("mihomo API probe failed: "));
}

// The refusing port comes first in the target, so the check of the second port must not start. The
// error names the port that failed and keeps the raw Asio code beside the display text.
TEST(ProbeCore, RefusedHttpListenerStopsBeforeTheSocksPort) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    test::TestHttpServer server([](const test::SeenRequest&) { return test::Reply::json(200, R"({"proxies":{}})"); });
    test::RefusingPort http_port;
    CountingListener socks_listener;
    auto result = probe(f, "s", ProbeTarget(server.base_url(), {http_port.port(), socks_listener.port()}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreProbeError::Kind::ListenerFailed);
    EXPECT_EQ(result.error().port(), http_port.port());
    EXPECT_EQ(result.error().io_error(), asio::error::connection_refused);
    EXPECT_THAT(result.error().display(),
                StartsWith(fmt::format("connection check for mihomo TCP port {} failed: ", http_port.port())));
    // A connection of the test's own as a marker: one the probe had made would be accepted first.
    asio::io_context io;
    tcp::socket marker(io);
    marker.connect({asio::ip::address_v4::loopback(), socks_listener.port()});
    ASSERT_TRUE(f.eventually([&] { return socks_listener.connections() >= 1; }));
    EXPECT_EQ(socks_listener.connections(), 1) << "the probe went on to the SOCKS port";
}

TEST(ProbeCore, ListenerThatNeverCompletesTheHandshakeTimesOut) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    test::TestHttpServer server([](const test::SeenRequest&) { return test::Reply::json(200, R"({"proxies":{}})"); });
    CountingListener http_listener;
    StalledListener socks(f.runtime());
    // Without a full queue the connection could succeed and the test would show nothing about
    // timeouts, so it stops here.
    ASSERT_TRUE(socks.full()) << "the accept queue could not be filled";
    // The clock starts after the queue is filled, because the filling itself spends at least one
    // 300 ms timeout. The lower bound of 900 ms below shows that the probe really waited and did
    // not give up early.
    const auto started = std::chrono::steady_clock::now();
    auto result = probe(f, "s", ProbeTarget(server.base_url(), {http_listener.port(), socks.port()}));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreProbeError::Kind::ListenerTimedOut);
    EXPECT_EQ(result.error().display(), fmt::format("connection check for mihomo TCP port {} timed out", socks.port()));
    EXPECT_GE(took, std::chrono::milliseconds(900));
}

// The message comes first and each cause follows after ": ". Without causes the message stands
// alone, with no trailing separator.
TEST(ErrorChainText, JoinsTheCauses) {
    EXPECT_EQ(error_chain_text(http::Error(http::ErrorKind::Other, "request failed", {"connect", "refused"})),
              "request failed: connect: refused");
    EXPECT_EQ(error_chain_text(http::Error(http::ErrorKind::Timeout, "timed out")), "timed out");
}

TEST(ProbeCore, AgainstTheStandInCore) {
    testing::StandinFixture f;
    const auto& core = f.standin();
    ASSERT_TRUE(f.spawn());
    // Lives outside the wait, which updates it by reference, so the reason of the latest failed
    // check is still there to print after a timeout.
    std::string last_check;
    auto ready = f.run(rt::with_timeout(wait_core_ready(f.core(), core.secret(), last_check, core.target()),
                                        std::chrono::seconds(60)));
    // Two layers: the outer result is empty when the 60 seconds run out, the inner one when the
    // wait itself answers with an error.
    ASSERT_TRUE(ready && *ready) << last_check;

    EXPECT_TRUE(probe(f, core.secret(), core.target()));
    auto wrong = probe(f, "not-the-secret", core.target());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), CoreProbeError::Kind::Api);
    EXPECT_THAT(wrong.error().display(), HasSubstr("401 Unauthorized"));
    EXPECT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
}

TEST(ProbeCore, StandInWithARefusedHttpListener) {
    testing::StandinFixture f;
    const auto& core = f.standin();
    // Has to come before spawn(), as the setting is meant for the child that spawn() starts.
    f.sidecar().use_standin({{"STANDIN_CORE_REFUSE", "port"}});
    ASSERT_TRUE(f.spawn());
    std::string last_check;
    const std::string expected_start = fmt::format("connection check for mihomo TCP port {} failed: ",
                                                   core.http_port());
    // The readiness wait goes on while the listener refuses; the last check says why (once
    // the controller is up: until then it names the controller).
    for (int slice = 0; slice < 60 && !last_check.starts_with(expected_start); ++slice) {
        auto waited = f.run(rt::with_timeout(wait_core_ready(f.core(), core.secret(), last_check, core.target()),
                                             std::chrono::seconds(1)));
        ASSERT_FALSE(waited.has_value()) << "the wait answered although a listener refuses";
    }
    EXPECT_THAT(last_check, StartsWith(expected_start));
    // By now the controller is known to answer, so a single probe must get past the API check and
    // fail at the listener.
    auto result = probe(f, core.secret(), core.target());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreProbeError::Kind::ListenerFailed);
    EXPECT_EQ(result.error().io_error(), asio::error::connection_refused);
    EXPECT_TRUE(f.run(stop_core_and_wait(lib::core_context(f.app()))));
}

// No child is spawned here, so the wait must answer from the recorded status: a general text when
// no error is stored, otherwise the stored error word for word. The untouched last_check and the
// empty request list show that no probe ran.
TEST(WaitCoreReady, ChildGoneAnswersTheRecordedErrorWithoutProbing) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    test::TestHttpServer server([](const test::SeenRequest&) { return test::Reply::json(200, R"({"proxies":{}})"); });
    const ProbeTarget target(server.base_url(), {1, 2});
    std::string last_check = "earlier";

    auto no_error = f.run(wait_core_ready(f.core(), "s", last_check, target));
    ASSERT_FALSE(no_error);
    EXPECT_EQ(no_error.error(), "mihomo stopped during startup");

    {
        // `inner` holds the lock until the block closes, so the state is free again before the
        // next wait reads it.
        auto inner = f.core().lock();
        inner->status.error = "mihomo exited: code Some(1), signal None\nRecent mihomo output:\nboom";
    }
    auto recorded = f.run(wait_core_ready(f.core(), "s", last_check, target));
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), "mihomo exited: code Some(1), signal None\nRecent mihomo output:\nboom");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(last_check, "earlier");
}

}  // namespace
}  // namespace velq::clash
