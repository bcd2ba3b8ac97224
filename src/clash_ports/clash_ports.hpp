#pragma once
// The core's listeners and the check, before each start attempt, that they are free: busy ones
// are traced to their owning processes, and on the first attempt a stray proxy core that holds
// them is stopped after an identity check.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_queries.hpp"
#include "records/powershell_rows.hpp"
#include "records/status.hpp"

namespace velq::yaml {
class Value;
}

namespace velq::clash_ports {

// An IPv4 or IPv6 address and a port.
struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // network order; IPv4 uses the first four bytes
    std::uint16_t port = 0;

    static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);

    // Dotted decimal, or the compressed IPv6 form (RFC 5952), without brackets.
    std::string ip_text() const;
    // "a.b.c.d:port" or "[v6]:port".
    std::string to_string() const;

    bool operator==(const SocketAddress&) const = default;
};

enum class Protocol { Tcp, Udp };
std::string_view protocol_text(Protocol protocol);  // "TCP" or "UDP"

// One address on which the core will listen.
struct CoreListener {
    std::string service;  // the configuration key, or "dns.listen"
    SocketAddress address;
    Protocol protocol = Protocol::Tcp;
    bool operator==(const CoreListener&) const = default;
};

// A failed port check: the text for the user and the occupied listeners.
struct PortCheckError {
    std::string message;
    std::vector<records::PortConflict> conflicts;
    bool operator==(const PortCheckError&) const = default;
};

enum class BindState { Free, Busy };

// Timing and identity of a check; the defaults are the program's.
struct PortCheckOptions {
    std::chrono::milliseconds free_wait_deadline{3000};
    std::chrono::milliseconds free_wait_pause{100};
    // How a pause is spent; empty blocks the thread.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The process that must never be stopped; empty means this one.
    std::optional<std::uint32_t> own_pid;
};

// The listeners the core opens for the parsed configuration, in order: port keys (with the
// bind address), controllers, then the DNS listener.
std::expected<std::vector<CoreListener>, std::string> collect_listeners(const yaml::Value& config);

// "ip:port" or "[ipv6]:port"; ":port" means 0.0.0.0 and "localhost:port" 127.0.0.1.
std::expected<SocketAddress, std::string> parse_listener_address(std::string_view text);

// Binds the listener's address without address reuse and closes at once. Blocking.
std::expected<BindState, std::string> test_bind(const CoreListener& listener);

// Processes owning the sockets that could hold the listener's address. Blocking.
std::expected<std::vector<records::Item>, std::string> find_port_owners(
    const CoreListener& listener, platform::SystemQueries& queries = platform::system_queries());

// Names beginning with clash or mihomo (any case) after the last path separator.
bool is_proxy_core_name(std::string_view name);

// First start attempt: stray proxy cores holding the ports are stopped. Blocking.
std::expected<void, PortCheckError> preflight_ports(const std::vector<CoreListener>& listeners,
                                                    platform::SystemQueries& queries = platform::system_queries(),
                                                    const PortCheckOptions& options = {});

// Later attempts: nothing is stopped. Blocking.
std::expected<void, PortCheckError> recheck_ports(const std::vector<CoreListener>& listeners,
                                                  platform::SystemQueries& queries = platform::system_queries(),
                                                  const PortCheckOptions& options = {});

}  // namespace velq::clash_ports
