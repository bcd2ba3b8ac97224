// The port preflight's bind test with Winsock: a port held by another socket reads busy however
// it was bound, and by another process too; a free one reads free.
#include "platform/sockets.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket_address.hpp"
#include "support.hpp"

namespace velq::wintest {
namespace {

using platform::SocketProtocol;

// The port is in host byte order. hold() passes 0 so the system picks a free one, and the test
// then passes that picked number on to try_bind.
platform::BindAddress loopback(bool v6, std::uint16_t port) {
    platform::BindAddress a;
    a.v6 = v6;
    if (v6) {
        // Only the last byte is set, so the address is ::1 because the rest of a new BindAddress
        // is zero.
        a.ip[15] = 1;
    } else {
        a.ip = {127, 0, 0, 1};
    }
    a.port = port;
    return a;
}

// With none and other_process the test closes its own socket again before the bind test; with the
// other three it keeps the socket open.
enum class Holder { none, plain, exclusive, reuse, other_process };

// A socket of this process bound to a port the system picked, with the option `holder` names.
struct HeldPort {
    SOCKET socket = INVALID_SOCKET;
    std::uint16_t port = 0;
    // The port stays held as long as this object lives, so resetting the owning pointer frees the
    // number for another socket.
    ~HeldPort() {
        if (socket != INVALID_SOCKET) closesocket(socket);
    }
};

// Binds to loopback port 0, then asks which port was given. Returns nullptr if bind or listen
// fails, and the HeldPort destructor closes the socket on that way out.
std::unique_ptr<HeldPort> hold(bool v6, SocketProtocol protocol, Holder holder) {
    const bool tcp = protocol == SocketProtocol::Tcp;
    auto held = std::make_unique<HeldPort>();
    held->socket = socket(v6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    BOOL on = TRUE;
    // Both options affect how bind claims the address, so they must be set before it; plain sets
    // neither.
    if (holder == Holder::exclusive) {
        setsockopt(held->socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    }
    if (holder == Holder::reuse) {
        setsockopt(held->socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    }
    sockaddr_storage storage;
    int len = static_cast<int>(platform::detail::to_sockaddr(loopback(v6, 0), storage));
    if (bind(held->socket, reinterpret_cast<sockaddr*>(&storage), len) != 0) return nullptr;
    if (tcp && listen(held->socket, 1) != 0) return nullptr;
    // Port 0 went into bind, so the real number is known only from here, in network byte order.
    getsockname(held->socket, reinterpret_cast<sockaddr*>(&storage), &len);
    held->port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return held;
}

TEST(WindowsPortPreflight, HeldPortsReadBusyAndFreeOnesFree) {
    WSADATA data;
    // Winsock must be started before hold() makes its first socket.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const std::pair<Holder, const char*> holders[] = {{Holder::none, "free"},
                                                      {Holder::plain, "default options"},
                                                      {Holder::exclusive, "SO_EXCLUSIVEADDRUSE"},
                                                      {Holder::reuse, "SO_REUSEADDR"},
                                                      {Holder::other_process, "another process"}};
    for (bool v6 : {false, true}) {
        for (auto protocol : {SocketProtocol::Tcp, SocketProtocol::Udp}) {
            for (const auto& [holder, name] : holders) {
                SCOPED_TRACE(std::string(v6 ? "IPv6 " : "IPv4 ") + (protocol == SocketProtocol::Tcp ? "TCP " : "UDP ") +
                             name);
                // For other_process a plain socket serves only to find a free port number for the
                // helper.
                auto held = hold(v6, protocol, holder == Holder::other_process ? Holder::plain : holder);
                ASSERT_TRUE(held);
                const std::uint16_t port = held->port;
                std::unique_ptr<HelperProcess> other;
                // This must come before the helper starts, or the helper would find the port still
                // held by this process.
                if (holder == Holder::none || holder == Holder::other_process) held.reset();
                if (holder == Holder::other_process) {
                    other = std::make_unique<HelperProcess>(
                        std::vector<std::string>{"hold", protocol == SocketProtocol::Tcp ? "tcp" : "udp",
                                                 v6 ? "v6" : "v4", std::to_string(port)});
                    // Waiting for the helper's line ensures that try_bind runs after the helper
                    // reports, not while it is still starting.
                    ASSERT_EQ(other->read_line(), "ready");
                }
                auto failure = platform::try_bind(loopback(v6, port), protocol);
                if (holder == Holder::none) {
                    EXPECT_FALSE(failure) << failure->message;
                } else {
                    ASSERT_TRUE(failure);
                    EXPECT_TRUE(failure->in_use) << failure->message;
                    EXPECT_TRUE(failure->message.ends_with(")")) << failure->message;
                }
            }
        }
    }
}

}  // namespace
}  // namespace velq::wintest
