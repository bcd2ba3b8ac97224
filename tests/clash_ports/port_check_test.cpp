/*
 * Runs the port check against real sockets on the loopback address, so a bind fails only when a
 * port is truly taken. HeldPort and HeldPair occupy ports, ScriptedQueries answers who owns them
 * and records the lookups and stops asked for, and CountedPauses replaces sleeping. A test holds a
 * port first, scripts an owner under that port's number, then calls preflight_ports, which may
 * stop a conflicting core, or recheck_ports, which only reports. It then compares the message, the
 * conflicts, the recorded stops and sometimes the log. The last two tests use the system's own
 * queries, with this process or a forked child as the owner.
 */
#include "clash_ports/clash_ports.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "framework/logging.hpp"
#include "../support/eventually.hpp"
#include "../support/log_capture.hpp"
#include "../support/scripted_queries.hpp"

namespace velq::clash_ports {
namespace {

namespace fs = std::filesystem;
using platform::SocketProtocol;
using platform::ToolOutput;
using platform::ToolResult;
using records::PortConflict;

// Expected when at least one owner is not a core that may be stopped; in that case no stop is
// tried for the other owners either. Compared as a whole, so a change of wording must be made here
// too.
constexpr const char* kOccupied =
    "Required ports are occupied. Close the listed programs and retry, or contact support. "
    "No conflicting programs were stopped.";
// Expected when the stop itself worked but a port was still busy at the deadline.
constexpr const char* kRemain =
    "Ports remain occupied after stopping the conflicting proxy core. Close its parent application and retry, "
    "or contact support.";

// A socket of this test on 127.0.0.1; TCP ones listen. Port 0 picks a free one.
struct HeldPort {
    // -1 means nothing is held; held() and release() both go by it.
    int fd = -1;
    // Stays 0 if the bind failed. release() keeps the number, so a test can probe the same port
    // after freeing it.
    std::uint16_t port = 0;

    // A failed bind or listen does not throw but leaves fd at -1, so callers check held() before
    // they rely on the port.
    HeldPort(Protocol protocol, std::uint16_t wanted = 0, bool reuse_address = false) {
        fd = ::socket(AF_INET, protocol == Protocol::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        int on = 1;
        // Must come before bind, which is the call that looks at this option. Left off by default,
        // so that a plain HeldPort also fails on a port with lingering connections.
        if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(wanted);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            (protocol == Protocol::Tcp && ::listen(fd, 4) != 0)) {
            release();
            return;
        }
        // With port 0 the kernel chooses the number during bind, so it has to be read back from
        // the socket.
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~HeldPort() { release(); }
    bool held() const { return fd >= 0; }
    // A second call does nothing, because fd is already -1. That lets a test release early and the
    // destructor run later.
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A port held on both TCP and UDP, as a SOCKS listener holds it.
struct HeldPair {
    // Pointers, so that each try in the constructor can replace both sockets.
    std::unique_ptr<HeldPort> tcp, udp;
    // The kernel picks a number that is free for TCP, but UDP may be taken on it, so up to 20
    // numbers are tried. If all fail, udp exists but is not held, which is why users assert
    // udp->held().
    HeldPair() {
        // The new TCP socket is made before the assignment closes the old one, so a retry gets a
        // different number.
        for (int i = 0; i < 20 && !(udp && udp->held()); ++i) {
            tcp = std::make_unique<HeldPort>(Protocol::Tcp);
            udp = std::make_unique<HeldPort>(Protocol::Udp, tcp->port);
        }
    }
    std::uint16_t port() const { return tcp->port; }
    void release() {
        tcp->release();
        udp->release();
    }
};

// The temporary socket closes as the function returns. Nothing reserves the number after that, so
// it should be used soon.
std::uint16_t free_port() { return HeldPort(Protocol::Tcp).port; }

// The service is the config key that shows up again in conflicts and in bind errors.
CoreListener loopback(const char* service, std::uint16_t port, Protocol protocol = Protocol::Tcp) {
    return {service, SocketAddress::v4({127, 0, 0, 1}, port), protocol};
}

// Builds the lookup tool's output: {{42, "mihomo"}} becomes [{"pid":42,"name":"mihomo"}] and a
// line end. Names go in without escaping, so they must hold no quotes or backslashes. Rows keep
// their order and duplicates.
std::string rows(std::initializer_list<std::pair<std::uint32_t, const char*>> owners) {
    std::string out = "[";
    for (const auto& [pid, name] : owners) {
        // The text starts as "[", so a length above 1 means that a row is already there.
        if (out.size() > 1) out += ",";
        out += "{\"pid\":" + std::to_string(pid) + ",\"name\":\"" + name + "\"}";
    }
    // The carriage return and newline make every parsed listing also show that trailing blanks are
    // accepted.
    return out + "]\r\n";
}

using test::ScriptedQueries;

// Pauses that take no time and are counted; `on_pause` sees the count.
struct CountedPauses {
    int count = 0;
    // Runs after the count has gone up, so the first pause sees 1. It may be left empty.
    std::function<void(int)> on_pause;
    // The returned sleep function points back to this object, which must therefore outlive the
    // check. The deadline is measured in time that really passes: WaitForFreePorts fits two pauses
    // of a nominal hour into three seconds.
    PortCheckOptions options(std::chrono::milliseconds deadline = std::chrono::seconds(3)) {
        PortCheckOptions o;
        o.free_wait_deadline = deadline;
        // So long that a check which slept for real, past the injected function, would hang the
        // test instead of passing unnoticed.
        o.free_wait_pause = std::chrono::hours(1);  // never really slept
        o.sleep = [this](std::chrono::milliseconds) {
            ++count;
            if (on_pause) on_pause(count);
        };
        // RefusedAndFailedStops scripts this pid as an owner to see that the check refuses to stop
        // itself.
        o.own_pid = 777;
        return o;
    }
};

// Where the port check logs.
constexpr std::string_view kPortsLog = "velquarrine_dero_lib::clash_ports";

// Busy and Free are both values of the result; an error is kept for binds that fail for another
// reason than a taken port.
TEST(BindTest, FreeBusyAndOtherFailures) {
    HeldPort tcp(Protocol::Tcp);
    ASSERT_TRUE(tcp.held());
    EXPECT_EQ(test_bind(loopback("port", tcp.port)), BindState::Busy);
    // A busy loopback port is busy for the wildcard address too.
    EXPECT_EQ(test_bind({"port", SocketAddress::v4({0, 0, 0, 0}, tcp.port), Protocol::Tcp}), BindState::Busy);
    tcp.release();
    EXPECT_EQ(test_bind(loopback("port", tcp.port)), BindState::Free);

    HeldPort udp(Protocol::Udp);
    ASSERT_TRUE(udp.held());
    EXPECT_EQ(test_bind(loopback("socks-port", udp.port, Protocol::Udp)), BindState::Busy);

    // The probe itself leaves nothing behind: the same port binds again at once.
    const auto port = free_port();
    EXPECT_EQ(test_bind(loopback("port", port)), BindState::Free);
    EXPECT_EQ(test_bind(loopback("port", port)), BindState::Free);
    EXPECT_TRUE(HeldPort(Protocol::Tcp, port).held());

    // An address of no local interface (bound only, nothing is sent).
    auto other = test_bind({"mixed-port", SocketAddress::v4({192, 0, 2, 1}, 7890), Protocol::Udp});
    ASSERT_FALSE(other);
    // The error names the protocol, address, service and system text, so the user can find the
    // setting to change. Treating it as Busy would start an owner lookup for a port that nobody
    // holds.
    EXPECT_EQ(other.error(), "Cannot bind UDP 192.0.2.1:7890 (mixed-port): Cannot assign requested address");
}

// Connections the listener's side closed first linger in TIME_WAIT after the listener is gone.
TEST(BindTest, PortWithOnlyLingeringConnectionsIsFree) {
    // Accepted connections inherit the option. On Linux both the lingering connection and the new
    // socket must have it for a later bind to succeed, so without it here the final check could
    // not pass.
    HeldPort listener(Protocol::Tcp, 0, /*reuse_address=*/true);  // as the core listens
    ASSERT_TRUE(listener.held());
    for (int i = 0; i < 3; ++i) {
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(listener.port);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The side that closes first is the one that lingers. The served end has the listener's
        // port and is closed before the client, so the lingering entries stay on the port under
        // test.
        int served = ::accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(served, 0);
        ::close(served);
        char byte;
        EXPECT_EQ(::recv(client, &byte, 1, 0), 0);  // the served side's close has arrived
        ::close(client);
    }
    listener.release();
    // Without reuse the port still looks taken: the fixture really left connections behind.
    ASSERT_TRUE(velq::test::eventually([&] { return !HeldPort(Protocol::Tcp, listener.port).held(); }));
    // This bind can succeed only if the probe sets SO_REUSEADDR itself; a plain HeldPort was just
    // refused on the same port.
    auto state = test_bind(loopback("external-controller", listener.port));
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, BindState::Free);
}

// Covers how the tool's answer becomes owners or an error: a listing in order, a tool that could
// not run, a nonzero exit, and output that does not parse.
TEST(FindPortOwners, ToolOutcomes) {
    ScriptedQueries q;
    // Written in a long form on purpose; the lookup recorded below must carry the short form ::1.
    const CoreListener v6{"external-controller", *parse_listener_address("[0:0::1]:9090"), Protocol::Tcp};
    const CoreListener udp = loopback("socks-port", 4781, Protocol::Udp);

    q.owners[{SocketProtocol::Tcp, 9090}] = ToolOutput{0, rows({{42, "mihomo"}, {42, "mihomo"}, {7, "Clash.Meta"}}),
                                                       ""};
    auto found = find_port_owners(v6, q);
    ASSERT_TRUE(found) << found.error();
    // Duplicates are kept here. Stopping each process once is left to the later step, as
    // StopsInOrderUntilOneFails shows with pid 10.
    EXPECT_EQ(*found, (std::vector<records::Item>{{42, "mihomo"}, {42, "mihomo"}, {7, "Clash.Meta"}}));
    ASSERT_EQ(q.lookups.size(), 1u);
    EXPECT_EQ(q.lookups[0], "TCP ::1 9090");

    struct Case {
        ToolResult result;
        std::string error;
    };
    // A tool that could not run gets a prefix before its error. A nonzero exit counts as failure
    // even when the output is a valid "[]", and its trimmed error text is used alone. The invalid
    // byte FF turns into the three bytes EF BF BD, the replacement character, so the message stays
    // valid UTF-8. With no error text the error is empty, but still an error.
    const Case cases[] = {
        {std::unexpected(std::string("The system cannot find the file specified.")),
         "inspect/stop socket owner: The system cannot find the file specified."},
        {ToolOutput{1, "[]", "  Get-NetUDPEndpoint : Access is denied.\r\n"}, "Get-NetUDPEndpoint : Access is denied."},
        {ToolOutput{1, "", "bad \xFF byte\n"}, "bad \xEF\xBF\xBD byte"},
        {ToolOutput{5, "", ""}, ""},
    };
    for (const auto& c : cases) {
        q.owners[{SocketProtocol::Udp, 4781}] = c.result;
        auto r = find_port_owners(udp, q);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(q.lookups.back(), "UDP 127.0.0.1 4781");

    // Valid JSON of the wrong shape: a single object is refused, not read as a list of one.
    q.owners[{SocketProtocol::Udp, 4781}] = ToolOutput{0, "{\"pid\":1,\"name\":\"x\"}", ""};
    auto not_array = find_port_owners(udp, q);
    ASSERT_FALSE(not_array);
    EXPECT_TRUE(not_array.error().starts_with("read socket owners: ")) << not_array.error();
    // Empty output is a parse error, unlike "[]", which means that no owner was found.
    q.owners[{SocketProtocol::Udp, 4781}] = ToolOutput{0, "", ""};
    EXPECT_TRUE(find_port_owners(udp, q).error().starts_with("read socket owners: "));
}

// Owners are looked up only for a busy port, so free ports cause no query at all. An empty
// listener list succeeds as well.
TEST(PortCheck, NoConflictsBindsAndSucceedsWithoutPause) {
    ScriptedQueries q;
    CountedPauses pauses;
    const std::vector<CoreListener> listeners = {loopback("mixed-port", free_port()),
                                                 loopback("mixed-port", free_port(), Protocol::Udp)};
    EXPECT_TRUE(preflight_ports(listeners, q, pauses.options()));
    EXPECT_TRUE(recheck_ports(listeners, q, pauses.options()));
    EXPECT_TRUE(preflight_ports({}, q, pauses.options()));
    EXPECT_EQ(pauses.count, 0);
    EXPECT_TRUE(q.lookups.empty());
    EXPECT_TRUE(q.stops.empty());
}

// A single owner that may not be stopped blocks every stop, since killing a core would not free
// all the ports anyway.
TEST(PortCheck, OwnersThatMustNotBeStopped) {
    HeldPort a(Protocol::Tcp), b(Protocol::Tcp);
    ASSERT_TRUE(a.held() && b.held());
    const std::vector<CoreListener> listeners = {loopback("port", a.port), loopback("external-controller", b.port)};
    const std::string addr_a = "127.0.0.1:" + std::to_string(a.port);
    const std::string addr_b = "127.0.0.1:" + std::to_string(b.port);
    struct Case {
        const char* why;
        std::string owners_a, owners_b;
        std::vector<PortConflict> conflicts;
    };
    // Conflicts follow the order of the listeners, then of the rows within each one. In the last
    // case port a has two rows and port b none, which gives three conflicts: two with a pid, and
    // one without a pid whose name carries the reason.
    const Case cases[] = {
        {"foreign program",
         rows({{4242, "nginx"}}),
         rows({{4242, "nginx"}}),
         {{"port", addr_a, "TCP", 4242, "nginx"}, {"external-controller", addr_b, "TCP", 4242, "nginx"}}},
        {"one core, one foreign",
         rows({{10, "mihomo"}}),
         rows({{11, "httpd"}}),
         {{"port", addr_a, "TCP", 10, "mihomo"}, {"external-controller", addr_b, "TCP", 11, "httpd"}}},
        {"owner not found by the lookup",
         rows({{10, "mihomo"}}),
         rows({{12, "Unknown process"}}),
         {{"port", addr_a, "TCP", 10, "mihomo"}, {"external-controller", addr_b, "TCP", 12, "Unknown process"}}},
        {"one row per socket",
         rows({{10, "clash"}, {11, "svchost"}}),
         "[]",
         {{"port", addr_a, "TCP", 10, "clash"},
          {"port", addr_a, "TCP", 11, "svchost"},
          {"external-controller", addr_b, "TCP", std::nullopt,
           "Unknown process (Address already in use; insufficient permission to identify the owner)"}}},
    };
    for (const auto& c : cases) {
        // Both entry points must give the same answer, so the look for foreign owners has to come
        // before recheck_ports refuses to stop a core.
        for (bool first_attempt : {true, false}) {
            ScriptedQueries q;
            q.owners[{SocketProtocol::Tcp, a.port}] = ToolOutput{0, c.owners_a, ""};
            q.owners[{SocketProtocol::Tcp, b.port}] = ToolOutput{0, c.owners_b, ""};
            CountedPauses pauses;
            auto r = first_attempt ? preflight_ports(listeners, q, pauses.options())
                                   : recheck_ports(listeners, q, pauses.options());
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error().message, kOccupied) << c.why;
            EXPECT_EQ(r.error().conflicts, c.conflicts) << c.why;
            EXPECT_TRUE(q.stops.empty()) << c.why;
            EXPECT_EQ(pauses.count, 0) << c.why;
        }
    }
}

// When no owner is known, the name is built as "Unknown process (bind detail; reason)". The bind
// detail comes from a second bind made after the lookup.
TEST(PortCheck, UnknownOwnerCarriesBindDetailAndReason) {
    HeldPort held(Protocol::Udp);
    ASSERT_TRUE(held.held());
    const auto listener = loopback("dns.listen", held.port, Protocol::Udp);
    const std::string address = "127.0.0.1:" + std::to_string(held.port);

    ScriptedQueries q;
    // A failed lookup does not end the check; it only turns into the reason inside the conflict.
    q.owners[{SocketProtocol::Udp, held.port}] = std::unexpected(
        std::string("The system cannot find the file specified."));
    auto r = preflight_ports({listener}, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kOccupied);
    EXPECT_EQ(r.error().conflicts,
              (std::vector<PortConflict>{{"dns.listen", address, "UDP", std::nullopt,
                                          "Unknown process (Address already in use; inspect/stop socket owner: The "
                                          "system cannot find the file specified.)"}}));

    q.owners[{SocketProtocol::Udp, held.port}] = ToolOutput{0, "oops", ""};
    r = recheck_ports({listener}, q);
    ASSERT_FALSE(r);
    // Only the start is compared, because the rest is the JSON parser's own wording.
    EXPECT_TRUE(r.error().conflicts.at(0).process_name.starts_with(
        "Unknown process (Address already in use; read socket owners: "))
        << r.error().conflicts.at(0).process_name;

    // The port was freed while its owner was looked up: the re-bind works and the detail is empty.
    q.owners[{SocketProtocol::Udp, held.port}] = ToolOutput{0, "[]", ""};
    // Frees the port between the first bind, which saw it busy, and the second. The conflict is
    // still reported, with nothing before the semicolon.
    q.on_lookup = [&] { held.release(); };
    r = preflight_ports({listener}, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().conflicts.at(0).process_name,
              "Unknown process (; insufficient permission to identify the owner)");
    EXPECT_TRUE(q.stops.empty());
}

// The three names show that a core is recognised in different letter cases and with a suffix, and
// that the stop query gets the name exactly as the lookup gave it.
TEST(PortCheck, StrayCoreStoppedOnceOnFirstAttempt) {
    for (const char* name : {"mihomo", "Clash.Meta", "CLASH-verge"}) {
        HeldPair socks;
        ASSERT_TRUE(socks.udp->held());
        const std::vector<CoreListener> listeners = {loopback("socks-port", socks.port()),
                                                     loopback("socks-port", socks.port(), Protocol::Udp)};
        ScriptedQueries q;
        // The same pid owns the TCP and the UDP port, so two conflicts must lead to one stop.
        q.owners[{SocketProtocol::Tcp, socks.port()}] = ToolOutput{0, rows({{4242, name}}), ""};
        q.owners[{SocketProtocol::Udp, socks.port()}] = ToolOutput{0, rows({{4242, name}}), ""};
        // Frees both ports as the death of a real core would. The next pass then binds at once,
        // which is why no pause is counted.
        q.on_stop = [&](std::uint32_t) {
            socks.release();
            return ToolOutput{0, "", ""};
        };
        CountedPauses pauses;
        test::LogCapture log(kPortsLog);
        auto r = preflight_ports(listeners, q, pauses.options());
        ASSERT_TRUE(r) << name << ": " << r.error().message;
        EXPECT_EQ(q.stops, (std::vector<std::pair<std::uint32_t, std::string>>{{4242, name}})) << name;
        // One lookup for each busy listener and none after the stop, as the ports are free by
        // then.
        EXPECT_EQ(q.lookups.size(), 2u);
        EXPECT_EQ(pauses.count, 0);
        EXPECT_EQ(log.text(), std::string("info stopped conflicting proxy core ") + name + " (PID 4242)\n");
    }
}

// Both owners are cores, which preflight_ports would stop. On a later attempt they are only
// reported: the message names the first conflict, pid 4242, while the list holds both.
TEST(PortCheck, StrayCoreOnLaterAttemptIsNotStopped) {
    HeldPair socks;
    ASSERT_TRUE(socks.udp->held());
    const std::string address = "127.0.0.1:" + std::to_string(socks.port());
    ScriptedQueries q;
    q.owners[{SocketProtocol::Tcp, socks.port()}] = ToolOutput{0, rows({{4242, "mihomo"}}), ""};
    q.owners[{SocketProtocol::Udp, socks.port()}] = ToolOutput{0, rows({{4243, "clash"}}), ""};
    test::LogCapture log(kPortsLog);
    auto r = recheck_ports({loopback("socks-port", socks.port()), loopback("socks-port", socks.port(), Protocol::Udp)},
                           q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Could not stop mihomo (PID 4242): A new process claimed this port after startup preflight; it was not "
              "stopped. Close it and retry, or contact support.");
    EXPECT_EQ(r.error().conflicts, (std::vector<PortConflict>{{"socks-port", address, "TCP", 4242, "mihomo"},
                                                              {"socks-port", address, "UDP", 4243, "clash"}}));
    EXPECT_TRUE(q.stops.empty());
    EXPECT_EQ(log.text(), "");
}

// The port stays held throughout, so each case ends at the stop and never reaches the wait for
// free ports.
TEST(PortCheck, RefusedAndFailedStops) {
    HeldPort held(Protocol::Tcp);
    ASSERT_TRUE(held.held());
    const std::vector<CoreListener> listeners = {loopback("mixed-port", held.port)};
    // Pattern for the expected conflict; the loop puts in the pid of each case.
    const std::vector<PortConflict> one = {
        {"mixed-port", "127.0.0.1:" + std::to_string(held.port), "TCP", 0, "mihomo"}};
    struct Case {
        std::uint32_t pid;
        ToolResult stop;
        std::string reason;
        bool stop_tried;
    };
    // For pids 0, 1 and 777 the refusal must come before the query. Their empty stop result would
    // count as success if it were used, so a missing refusal would change the message. In the
    // other cases the query runs and its own error is the reason.
    const Case cases[] = {
        {0, ToolOutput{}, "Refusing to stop this process", false},
        {1, ToolOutput{}, "Refusing to stop this process", false},
        {777, ToolOutput{}, "Refusing to stop this process", false},  // the injected own pid
        {4242, ToolOutput{1, "", "Process identity changed; it was not stopped\r\n"},
         "Process identity changed; it was not stopped", true},
        {4242, std::unexpected(std::string("Access is denied.")), "inspect/stop socket owner: Access is denied.", true},
    };
    for (const auto& c : cases) {
        ScriptedQueries q;
        q.owners[{SocketProtocol::Tcp, held.port}] = ToolOutput{0, rows({{c.pid, "mihomo"}}), ""};
        q.on_stop = [&](std::uint32_t) { return c.stop; };
        CountedPauses pauses;
        auto r = preflight_ports(listeners, q, pauses.options());
        ASSERT_FALSE(r) << c.reason;
        // The reason is trimmed before the full stop is added; otherwise the line end from the
        // tool would split the sentence.
        EXPECT_EQ(r.error().message, "Could not stop mihomo (PID " + std::to_string(c.pid) + "): " + c.reason +
                                         ". Close it and retry, or contact support.");
        auto conflicts = one;
        conflicts[0].pid = c.pid;
        EXPECT_EQ(r.error().conflicts, conflicts);
        EXPECT_EQ(q.stops.size(), c.stop_tried ? 1u : 0u) << c.reason;
        EXPECT_EQ(pauses.count, 0);
    }

    // The real own pid is refused without options.
    ScriptedQueries q;
    // Without options the check takes its own pid from the system, so this process must be refused
    // just as 777 was.
    const auto self = static_cast<std::uint32_t>(::getpid());
    q.owners[{SocketProtocol::Tcp, held.port}] = ToolOutput{0, rows({{self, "mihomo"}}), ""};
    auto r = preflight_ports(listeners, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not stop mihomo (PID " + std::to_string(self) +
                                     "): Refusing to stop this process. Close it and retry, or contact support.");
    EXPECT_TRUE(q.stops.empty());
}

// Pid 10 appears on both ports but is stopped once. Pid 11 fails, which ends the stopping, so pid
// 12 is never tried.
TEST(PortCheck, StopsInOrderUntilOneFails) {
    HeldPort a(Protocol::Tcp), b(Protocol::Tcp);
    ASSERT_TRUE(a.held() && b.held());
    ScriptedQueries q;
    q.owners[{SocketProtocol::Tcp, a.port}] = ToolOutput{0, rows({{10, "mihomo"}, {11, "clash"}}), ""};
    q.owners[{SocketProtocol::Tcp, b.port}] = ToolOutput{0, rows({{10, "mihomo"}, {12, "mihomo"}}), ""};
    q.on_stop = [](std::uint32_t pid) {
        return pid == 11 ? ToolOutput{1, "", "Process identity changed; it was not stopped"} : ToolOutput{};
    };
    test::LogCapture log(kPortsLog);
    auto r = preflight_ports({loopback("port", a.port), loopback("mixed-port", b.port)}, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Could not stop clash (PID 11): Process identity changed; it was not stopped. Close it and retry, or "
              "contact support.");
    // Two rows for each of two ports: the list keeps the repeated pid 10, although stops do not
    // repeat.
    EXPECT_EQ(r.error().conflicts.size(), 4u);
    EXPECT_EQ(q.stops, (std::vector<std::pair<std::uint32_t, std::string>>{{10, "mihomo"}, {11, "clash"}}));
    // Only the stop that worked is logged; the failed one is told by the returned error.
    EXPECT_EQ(log.text(), "info stopped conflicting proxy core mihomo (PID 10)\n");
}

TEST(PortCheck, WaitForFreePorts) {
    HeldPort held(Protocol::Tcp);
    ASSERT_TRUE(held.held());
    const std::vector<CoreListener> listeners = {loopback("port", held.port)};
    ScriptedQueries q;
    q.owners[{SocketProtocol::Tcp, held.port}] = ToolOutput{0, rows({{4242, "mihomo"}}), ""};

    // The stopped core's parent keeps the port: the check gives up at the deadline.
    CountedPauses stuck;
    // The pauses return at once, so the check keeps binding until 30 ms have really passed. A
    // short deadline keeps the test quick.
    auto r = preflight_ports(listeners, q, stuck.options(std::chrono::milliseconds(30)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kRemain);
    EXPECT_EQ(r.error().conflicts,
              (std::vector<PortConflict>{{"port", "127.0.0.1:" + std::to_string(held.port), "TCP", 4242, "mihomo"}}));
    // The exact count depends on the speed of the machine, so only a lower limit holds.
    EXPECT_GE(stuck.count, 1);

    // The port comes free after the second pause: a third pass succeeds.
    CountedPauses freed;
    // Passes one and two find the port busy and each is followed by a pause. The second pause
    // frees it, so pass three succeeds with the count at 2.
    freed.on_pause = [&](int count) {
        if (count == 2) held.release();
    };
    ASSERT_TRUE(preflight_ports(listeners, q, freed.options()));
    EXPECT_EQ(freed.count, 2);
}

TEST(PortCheck, BindErrorEndsTheCheck) {
    // The conflicts found so far are dropped.
    HeldPort busy(Protocol::Tcp);
    ASSERT_TRUE(busy.held());
    ScriptedQueries q;
    q.owners[{SocketProtocol::Tcp, busy.port}] = ToolOutput{0, rows({{9, "nginx"}}), ""};
    for (bool first_attempt : {true, false}) {
        // The busy port comes first, so a conflict with nginx is already collected when the second
        // listener fails to bind. The error must still come back with an empty conflict list.
        const std::vector<CoreListener> bad = {loopback("port", busy.port),
                                               {"external-controller", SocketAddress::v4({192, 0, 2, 1}, 9090),
                                                Protocol::Tcp}};
        auto e = first_attempt ? preflight_ports(bad, q) : recheck_ports(bad, q);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), (PortCheckError{"Cannot bind TCP 192.0.2.1:9090 (external-controller): Cannot assign "
                                             "requested address",
                                             {}}));
    }
}

// The real queries of this system: a port this test holds is traced to this test process.
TEST(PortCheckRealQueries, BusyLoopbackPortOwnedByThisProcess) {
    HeldPort held(Protocol::Tcp);
    ASSERT_TRUE(held.held());
    // The kernel cuts this name to 15 characters, so it is read from there and not taken from the
    // program's path.
    std::ifstream comm("/proc/self/comm");
    std::string own_name;
    std::getline(comm, own_name);

    // Without a queries argument the check uses the system's own lookup. This process is not named
    // like a core, so it counts as a foreign owner.
    auto r = preflight_ports({loopback("mixed-port", held.port)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kOccupied);
    EXPECT_EQ(r.error().conflicts,
              (std::vector<PortConflict>{{"mixed-port", "127.0.0.1:" + std::to_string(held.port), "TCP",
                                          static_cast<std::uint32_t>(::getpid()), own_name}}));
}

// A process named mihomo, holding a TCP and a UDP socket of one loopback port that it inherited.
struct StrayCore {
    fs::path dir;
    // Above 0 only while there is a child that has not been reaped by the test; the destructor
    // goes by it.
    pid_t pid = -1;
    std::uint16_t port = 0;

    // Runs a copy of sleep under the name mihomo, since the process name follows the file that is
    // executed. The child gets the two sockets through fork and keeps them through exec.
    StrayCore() {
        // The pid in the folder name keeps test processes that run at the same time apart.
        dir = fs::temp_directory_path() / ("velq-ports-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const auto exe = (dir / "mihomo").string();
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        HeldPair pair;  // created without close-on-exec, so the child keeps them
        // Leaves pid at -1, which the test's first assertion catches.
        if (!pair.udp->held()) return;
        port = pair.port();
        // The child only execs or exits. If exec fails it must not return, or a second copy of the
        // test run would go on. Sleep ends after 30 seconds, so a child left behind does not hold
        // the port for long.
        pid = ::fork();
        if (pid == 0) {
            ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // If this process kept its copies, the port would stay busy after the child is killed, and
        // the lookup could name this process as an owner too.
        pair.release();  // only the child holds the port now
        // Until exec is done the child still runs the test binary and would be looked up under
        // that name.
        velq::test::eventually([&] {
            // A link that cannot be read gives an empty path instead of an exception, which just
            // means another try.
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe;
        });
    }
    ~StrayCore() {
        // The guard matters: kill with pid -1 signals every process this user may signal. The wait
        // after the kill reaps the child, so none is left as a zombie.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }
    // Returns true while the child has not ended. Once it has ended, this call reaps it, and a
    // later waitpid for the same pid would fail.
    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

// The recheck goes first because it must leave the core alive for preflight_ports, which then has
// to stop it for real.
TEST(PortCheckRealQueries, StrayCoreReportedOnRecheckAndStoppedByPreflight) {
    StrayCore core;
    ASSERT_GT(core.pid, 0);
    const std::string address = "127.0.0.1:" + std::to_string(core.port);
    const auto pid = static_cast<std::uint32_t>(core.pid);
    const std::vector<CoreListener> listeners = {loopback("socks-port", core.port),
                                                 loopback("socks-port", core.port, Protocol::Udp)};

    auto later = recheck_ports(listeners);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "Could not stop mihomo (PID " + std::to_string(pid) +
                                         "): A new process claimed this port after startup preflight; it was not "
                                         "stopped. Close it and retry, or contact support.");
    EXPECT_EQ(later.error().conflicts, (std::vector<PortConflict>{{"socks-port", address, "TCP", pid, "mihomo"},
                                                                  {"socks-port", address, "UDP", pid, "mihomo"}}));
    EXPECT_TRUE(core.running());

    test::LogCapture log(kPortsLog);
    auto first = preflight_ports(listeners);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(log.text(), "info stopped conflicting proxy core mihomo (PID " + std::to_string(pid) + ")\n");
    EXPECT_EQ(test_bind(listeners[0]), BindState::Free);
    EXPECT_EQ(test_bind(listeners[1]), BindState::Free);
    // The killed child stays a zombie until this wait. A death by signal shows that it was stopped
    // and did not just finish its sleep.
    int status = 0;
    ASSERT_EQ(::waitpid(core.pid, &status, 0), core.pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Already reaped, so the destructor must not signal a pid that the system may have given to
    // another process.
    core.pid = -1;
}

}  // namespace
}  // namespace velq::clash_ports
