/*
 * Works out which sockets a core config would open, tests each by binding it, and asks a system
 * query tool who holds the busy ones. preflight_ports stops the holders only if all conflicts are
 * identified proxy cores, then waits until the ports can be bound. recheck_ports makes the same
 * scan later but stops nothing, so a holder found there is an error. Refusals carry the conflicts
 * found, while a bind that fails for another reason than a port in use ends the check with its own
 * text.
 */
#include "clash_ports/clash_ports.hpp"

#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "framework/logging.hpp"
#include "framework/text.hpp"
#include "framework/yaml/yaml.hpp"
#include "platform/sockets.hpp"

namespace velq::clash_ports {
namespace {

constexpr const char* kLogTarget = "velquarrine_dero_lib::clash_ports";

constexpr const char* kOccupied =
    "Required ports are occupied. Close the listed programs and retry, or contact support. "
    "No conflicting programs were stopped.";
constexpr const char* kRemainOccupied =
    "Ports remain occupied after stopping the conflicting proxy core. Close its parent application and retry, "
    "or contact support.";
constexpr const char* kRefused = "Refusing to stop this process";
constexpr const char* kNewClaim = "A new process claimed this port after startup preflight; it was not stopped";
constexpr const char* kNoRows = "insufficient permission to identify the owner";

// ---- addresses ----

// Standard text forms only; IPv6 scope ids are refused.
std::optional<SocketAddress> parse_ip(std::string_view text) {
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    boost::system::error_code ec;
    SocketAddress a;
    // An IPv4 address takes the first four bytes of the array, which is where ip_text reads them
    // back.
    if (auto v4 = boost::asio::ip::make_address_v4(s, ec); !ec) {
        const auto bytes = v4.to_bytes();
        std::copy(bytes.begin(), bytes.end(), a.ip.begin());
        return a;
    }
    if (auto v6 = boost::asio::ip::make_address_v6(s, ec); !ec) {
        const auto bytes = v6.to_bytes();
        std::copy(bytes.begin(), bytes.end(), a.ip.begin());
        a.v6 = true;
        return a;
    }
    return std::nullopt;
}

// IPv4 "a.b.c.d:port" or "[v6]:port"; no host names, no scope ids.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    std::string_view host, port;
    // An IPv6 host contains colons itself, so its end is found by "]:" instead. "[::1]:9090" gives
    // the host "::1" and the port "9090".
    bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto ip = parse_ip(host);
    // The length is checked first, so a port padded with zeros to six digits, such as "000080", is
    // refused.
    auto p = port.size() > 5 ? std::nullopt : velq::text::parse_port(port);
    if (!ip || !p || ip->v6 != bracketed) return std::nullopt;
    ip->port = *p;
    return ip;
}

// ---- binding ----

std::optional<platform::BindFailure> try_bind(const CoreListener& listener) {
    const platform::BindAddress address{listener.address.v6, listener.address.ip, listener.address.port};
    return platform::try_bind(address, listener.protocol == Protocol::Tcp ? platform::SocketProtocol::Tcp
                                                                          : platform::SocketProtocol::Udp);
}

// ---- the query tool ----

// A tool that could not start, or ended with a non-zero code, fails with a readable text.
std::expected<std::string, std::string> tool_stdout(const platform::ToolResult& result) {
    if (!result) return std::unexpected(fmt::format("inspect/stop socket owner: {}", result.error()));
    if (result->exit_code != 0) return std::unexpected(std::string(text::trim(text::from_utf8_lossy(result->err))));
    return result->out;
}

// ---- the check ----

struct Owner {
    std::string name;
    std::uint32_t pid;
};

// What one scan found: conflicts are for the report, owners are the processes that could be
// stopped. A holder that could not be identified appears only in conflicts, and one process
// holding several listeners appears several times in both.
struct Scan {
    std::vector<records::PortConflict> conflicts;
    std::vector<Owner> owners;
};

std::expected<Scan, PortCheckError> scan(const std::vector<CoreListener>& listeners, platform::SystemQueries& queries) {
    Scan result;
    for (const auto& listener : listeners) {
        auto state = test_bind(listener);
        // A bind error other than a port in use ends the scan, and the conflicts collected so far
        // are dropped.
        if (!state) return std::unexpected(PortCheckError{state.error(), {}});
        if (*state == BindState::Free) continue;

        const std::string address = listener.address.to_string();
        const std::string protocol(protocol_text(listener.protocol));
        auto owners = find_port_owners(listener, queries);
        if (owners && !owners->empty()) {
            for (const auto& row : *owners) {
                result.conflicts.push_back({listener.service, address, protocol, row.pid, row.name});
                result.owners.push_back({row.name, row.pid});
            }
            continue;
        }
        // The tool either ran and named nobody, or failed with a text of its own; the conflict is
        // reported in both cases, without a PID.
        const std::string reason = owners ? std::string(kNoRows) : owners.error();
        // test_bind gives no system message for a busy port, so a second bind fetches it. If the
        // port was freed in between, the detail is empty and the conflict is still listed.
        auto rebind = try_bind(listener);
        const std::string detail = rebind ? rebind->message : std::string();
        result.conflicts.push_back({listener.service, address, protocol, std::nullopt,
                                    fmt::format("Unknown process ({}; {})", detail, reason)});
    }
    return result;
}

// True for an empty list, so a scan without conflicts passes. A single conflict without a PID or
// with another name makes it false.
bool only_proxy_cores(const std::vector<records::PortConflict>& conflicts) {
    for (const auto& c : conflicts) {
        if (!c.pid || !is_proxy_core_name(c.process_name)) return false;
    }
    return true;
}

PortCheckError could_not_stop(const Owner& owner, std::string_view reason,
                              std::vector<records::PortConflict> conflicts) {
    return {fmt::format("Could not stop {} (PID {}): {}. Close it and retry, or contact support.", owner.name,
                        owner.pid, reason),
            std::move(conflicts)};
}

// Polls by binding and blocks the calling thread between rounds. The conflicts passed in are those
// found before the wait and are only used for the error at the deadline.
std::expected<void, PortCheckError> wait_for_free_ports(const std::vector<CoreListener>& listeners,
                                                        std::vector<records::PortConflict> conflicts,
                                                        const PortCheckOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.free_wait_deadline;
    for (;;) {
        bool all_free = true;
        for (const auto& listener : listeners) {
            auto state = test_bind(listener);
            if (!state) return std::unexpected(PortCheckError{state.error(), {}});
            // The loop goes on after a busy port, so that a hard bind error on a later listener is
            // reported now and not after the wait.
            if (*state == BindState::Busy) all_free = false;
        }
        if (all_free) return {};
        // Checked after the binds, so there is at least one round even with a zero deadline, and a
        // port freed during the last pause still counts.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(PortCheckError{kRemainOccupied, std::move(conflicts)});
        }
        // The option replaces the pause only; the deadline still runs on the steady clock.
        if (options.sleep) options.sleep(options.free_wait_pause);
        else std::this_thread::sleep_for(options.free_wait_pause);
    }
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
    SocketAddress a;
    std::copy(octets.begin(), octets.end(), a.ip.begin());
    a.port = port;
    return a;
}

std::string SocketAddress::ip_text() const {
    if (v6) return boost::asio::ip::address_v6(ip).to_string();
    return boost::asio::ip::address_v4({ip[0], ip[1], ip[2], ip[3]}).to_string();
}

// The brackets keep the port apart from the colons of an IPv6 address, in the form
// parse_socket_address reads.
std::string SocketAddress::to_string() const {
    if (v6) return fmt::format("[{}]:{}", ip_text(), port);
    return fmt::format("{}:{}", ip_text(), port);
}

std::string_view protocol_text(Protocol protocol) { return protocol == Protocol::Tcp ? "TCP" : "UDP"; }

std::expected<SocketAddress, std::string> parse_listener_address(std::string_view text) {
    std::string rewritten;
    if (text.starts_with(":")) rewritten = "0.0.0.0:" + std::string(text.substr(1));
    else if (text.starts_with("localhost:")) rewritten = "127.0.0.1:" + std::string(text.substr(10));
    else rewritten = std::string(text);
    auto address = parse_socket_address(rewritten);
    if (!address)
        return std::unexpected(fmt::format("invalid listener address {}: invalid socket address syntax", rewritten));
    return *address;
}

// Lists the sockets in a fixed order: proxy ports, controllers, then DNS. The config key serves as
// the service name in later messages. One invalid value fails the whole list.
std::expected<std::vector<CoreListener>, std::string> collect_listeners(const yaml::Value& config) {
    std::vector<CoreListener> listeners;

    SocketAddress bind_address = SocketAddress::v4({127, 0, 0, 1}, 0);
    const auto* allow_lan = config.get("allow-lan");
    if (allow_lan && allow_lan->as_bool() == true) {
        const auto* bind = config.get("bind-address");
        auto text = bind ? bind->as_string() : std::nullopt;
        // A missing bind-address, one that is no string, and "*" all mean every IPv4 interface.
        if (!text || *text == "*") {
            bind_address = SocketAddress::v4({0, 0, 0, 0}, 0);
        } else {
            auto ip = parse_ip(*text);
            if (!ip) return std::unexpected(std::string("invalid bind-address: invalid IP address syntax"));
            bind_address = *ip;
        }
    }

    struct PortKey {
        const char* key;
        bool udp;
    };
    // The flag tells whether the port is opened for UDP as well: socks-port 7891 yields a TCP and
    // a UDP listener, port 7890 a TCP one alone.
    static constexpr PortKey kPortKeys[] = {
        {"port", false}, {"socks-port", true}, {"mixed-port", true}, {"redir-port", false}, {"tproxy-port", true}};
    for (const auto& [key, udp] : kPortKeys) {
        const auto* value = config.get(key);
        if (!value) continue;
        auto n = value->as_int();
        // The range is checked before the cast to 16 bits, which would turn 65536 into 0.
        if (!n || *n < 0 || *n > 65535) {
            return std::unexpected(fmt::format("invalid {}: expected a port between 0 and 65535", key));
        }
        // Port 0 is accepted as valid but adds no listener.
        if (*n == 0) continue;
        auto address = bind_address;
        address.port = static_cast<std::uint16_t>(*n);
        listeners.push_back({key, address, Protocol::Tcp});
        if (udp) listeners.push_back({key, address, Protocol::Udp});
    }

    // Controllers carry their own address, so allow-lan and bind-address do not affect them.
    for (const char* key : {"external-controller", "external-controller-tls", "external-controller-grpc"}) {
        const auto* value = config.get(key);
        auto text = value ? value->as_string() : std::nullopt;
        if (!text || text->empty()) continue;
        auto address = parse_listener_address(*text);
        if (!address) return std::unexpected(address.error());
        listeners.push_back({key, *address, Protocol::Tcp});
    }

    if (const auto* dns = config.get("dns")) {
        const auto* enable = dns->get("enable");
        const auto* listen = dns->get("listen");
        auto text = listen ? listen->as_string() : std::nullopt;
        // The listen address is parsed only when DNS is enabled, so an invalid one is ignored
        // while it is off.
        if (enable && enable->as_bool() == true && text && !text->empty()) {
            auto address = parse_listener_address(*text);
            if (!address) return std::unexpected(address.error());
            listeners.push_back({"dns.listen", *address, Protocol::Tcp});
            listeners.push_back({"dns.listen", *address, Protocol::Udp});
        }
    }
    return listeners;
}

// Three outcomes: free, busy, or an error for any other bind failure. The answer holds for that
// moment only, since another process can take the port right after.
std::expected<BindState, std::string> test_bind(const CoreListener& listener) {
    auto failure = try_bind(listener);
    if (!failure) return BindState::Free;
    if (failure->in_use) return BindState::Busy;
    return std::unexpected(fmt::format("Cannot bind {} {} ({}): {}", protocol_text(listener.protocol),
                                       listener.address.to_string(), listener.service, failure->message));
}

// An empty list is a success here; scan is what treats it as an unidentified holder.
std::expected<std::vector<records::Item>, std::string> find_port_owners(const CoreListener& listener,
                                                                        platform::SystemQueries& queries) {
    auto protocol = listener.protocol == Protocol::Tcp ? platform::SocketProtocol::Tcp : platform::SocketProtocol::Udp;
    auto out = tool_stdout(queries.find_socket_owners(protocol, listener.address.port, listener.address.ip_text()));
    if (!out) return std::unexpected(out.error());
    auto rows = records::read_item_rows(*out);
    if (!rows) return std::unexpected(fmt::format("read socket owners: {}", rows.error()));
    return std::move(*rows);
}

bool is_proxy_core_name(std::string_view name) {
    auto sep = name.find_last_of("/\\");
    auto last = sep == std::string_view::npos ? name : name.substr(sep + 1);
    // Six characters are enough for both prefixes. "/usr/bin/Mihomo-alpha" is cut to "Mihomo" and
    // matches, and "clash.exe" matches through "clash.".
    const std::string lower = velq::text::ascii_lower(last.substr(0, 6));
    return lower.starts_with("clash") || lower.starts_with("mihomo");
}

std::expected<void, PortCheckError> preflight_ports(const std::vector<CoreListener>& listeners,
                                                    platform::SystemQueries& queries, const PortCheckOptions& options) {
    auto found = scan(listeners, queries);
    if (!found) return std::unexpected(std::move(found.error()));
    // Decided before anything is stopped: one foreign or unidentified holder leaves the proxy
    // cores running too.
    if (!only_proxy_cores(found->conflicts)) return std::unexpected(PortCheckError{kOccupied, found->conflicts});

    const std::uint32_t own_pid = options.own_pid ? *options.own_pid : platform::current_process_id();
    std::set<std::uint32_t> handled;
    for (const auto& owner : found->owners) {
        // A core holding both TCP and UDP of a port is listed twice but must be stopped once.
        if (!handled.insert(owner.pid).second) continue;
        // The last guard before a process is stopped, by PID as well as by name. A refusal here
        // can come after earlier owners in the list were already stopped.
        if (owner.pid == 0 || owner.pid == 1 || owner.pid == own_pid || !is_proxy_core_name(owner.name)) {
            return std::unexpected(could_not_stop(owner, kRefused, found->conflicts));
        }
        auto stopped = tool_stdout(queries.stop_proxy_core(owner.pid, owner.name));
        if (!stopped) return std::unexpected(could_not_stop(owner, stopped.error(), found->conflicts));
        log::get(kLogTarget)->info("stopped conflicting proxy core {} (PID {})", owner.name, owner.pid);
    }
    // Also reached without conflicts, when the first round normally finds the ports free. After a
    // stop, the wait gives the system time to release them.
    return wait_for_free_ports(listeners, std::move(found->conflicts), options);
}

std::expected<void, PortCheckError> recheck_ports(const std::vector<CoreListener>& listeners,
                                                  platform::SystemQueries& queries, const PortCheckOptions& options) {
    auto found = scan(listeners, queries);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!only_proxy_cores(found->conflicts)) return std::unexpected(PortCheckError{kOccupied, found->conflicts});
    // Past the check above each conflict has a PID and therefore an owner, so no owners means no
    // conflicts. The first owner is named in the error while the list carries them all.
    if (!found->owners.empty()) {
        return std::unexpected(could_not_stop(found->owners.front(), kNewClaim, std::move(found->conflicts)));
    }
    return wait_for_free_ports(listeners, std::move(found->conflicts), options);
}

}  // namespace velq::clash_ports
