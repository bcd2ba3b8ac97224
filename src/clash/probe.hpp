#pragma once
// The readiness and health probe of the core: its controller must answer GET /proxies with
// an object of proxies, then its HTTP and SOCKS listeners must accept a TCP connection, in
// that order. Nothing here logs or changes the published status.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "clash/addresses/core_addresses.hpp"

namespace velq::http {
class Error;
}

namespace velq::clash {

class CoreState;

// The core's listeners, tried in this order.
inline constexpr std::array<std::uint16_t, 2> PROBE_PORTS{kCoreHttpPort, kCoreSocksPort};
// Total limit of the probe's controller request.
inline constexpr std::chrono::seconds kProbeRequestTimeout{2};
// Limit of one listener connection check.
inline constexpr std::chrono::seconds kListenerCheckLimit{1};
// Pause between two readiness probes.
inline constexpr std::chrono::milliseconds kReadinessPause{250};

// Where a probe goes: the controller and the two listener ports. The default is the
// program's own core; tests point it at their peers. Not an aggregate (GCC 12, co_await).
class ProbeTarget {
public:
    ProbeTarget() = default;
    ProbeTarget(std::string controller_base, std::array<std::uint16_t, 2> ports)
        : controller_base(std::move(controller_base)), ports(ports) {}

    std::string controller_base{kControllerBase};
    std::array<std::uint16_t, 2> ports = PROBE_PORTS;
};

class CoreProbeError {
public:
    enum class Kind { Api, ListenerTimedOut, ListenerFailed };

    static CoreProbeError api(std::string text);
    static CoreProbeError listener_timed_out(std::uint16_t port);
    static CoreProbeError listener_failed(std::uint16_t port, boost::system::error_code error);

    Kind kind() const { return kind_; }
    // Api only.
    const std::string& api_text() const { return text_; }
    // The listener variants only.
    std::uint16_t port() const { return port_; }
    // ListenerFailed only; keeps the kind (compare with boost::asio::error::address_in_use).
    boost::system::error_code io_error() const { return error_; }

    // "mihomo API probe failed: {}", "connection check for mihomo TCP port {} timed out",
    // "connection check for mihomo TCP port {} failed: {}".
    std::string display() const;

private:
    CoreProbeError(Kind kind, std::string text, std::uint16_t port, boost::system::error_code error)
        : kind_(kind), text_(std::move(text)), port_(port), error_(error) {}

    Kind kind_;
    std::string text_;
    std::uint16_t port_ = 0;
    boost::system::error_code error_;
};

// The error's display text followed by ": " and each of its causes in turn.
std::string error_chain_text(const http::Error& error);

// One TCP connection to 127.0.0.1:port, closed at once. No time limit of its own.
boost::asio::awaitable<std::expected<void, boost::system::error_code>> check_tcp_listener(std::uint16_t port);

// One complete probe with the controller secret. Uses the process-wide probe client (2 s
// total per request, no proxy), built on first use; a failed build fails every probe.
boost::asio::awaitable<std::expected<void, CoreProbeError>> probe_core(std::string secret, ProbeTarget target = {});

// Probes every 250 ms until one probe passes (ok) or the core child is gone: then the
// recorded status error, else "mihomo stopped during startup". Each failed probe's display
// text replaces `last_readiness_check`, which the caller owns and reads when it gives up
// (the caller awaits this at once, under its own deadline). No deadline of its own.
boost::asio::awaitable<std::expected<void, std::string>> wait_core_ready(CoreState& core_state, std::string secret,
                                                                         std::string& last_readiness_check,
                                                                         ProbeTarget target = {});

}  // namespace velq::clash
