#pragma once
// The readiness and health probe of the core: its controller must answer GET /proxies with
// an object of proxies, then its HTTP and SOCKS listeners must accept a TCP connection, in
// that order. Nothing here logs or changes the published status.
//
// A probe's limits count the time the program itself ran (RunTimeClock): a probe that was
// waiting while the program was stopped or the machine slept is not failed for that pause,
// since the core had no chance to answer in it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "clash/addresses/core_addresses.hpp"
#include "framework/runtime/clock.hpp"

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

// Length of one step of a RunTimeClock sleep.
inline constexpr std::chrono::milliseconds kRunTimeStep{250};
// The controller request's own limit in real time: only a backstop, so that a request the probe
// has given up on does not hold a worker for ever.
inline constexpr std::chrono::seconds kProbeRequestBackstop{30};

// The base clock's time, with sleeps that count only the time the program ran. A sleep goes in
// steps of kRunTimeStep; a step that took more than twice its length (the program was stopped,
// the machine slept, the clock was frozen) counts as its length alone. Neither CLOCK_MONOTONIC
// (it runs on while the process is stopped) nor CLOCK_BOOTTIME (it also runs through a sleep)
// leaves such a pause out; the steps do, at the cost of one timer per step while a probe waits.
class RunTimeClock final : public rt::Clock {
public:
    explicit RunTimeClock(rt::Clock& base) : base_(base) {}

    time_point now() const override { return base_.now(); }
    wall_time_point wall_now() const override { return base_.wall_now(); }
    boost::asio::awaitable<void> sleep_until(time_point deadline) override;

private:
    rt::Clock& base_;
};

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

// One complete probe with the controller secret. Uses the process-wide probe client (no
// proxy), built on first use; a failed build fails every probe. The controller request may take
// 2 s and each listener check 1 s of the program's running time on `clock` (a RunTimeClock over
// it); a request past its limit fails as "error sending request for url ({url}): operation timed
// out".
boost::asio::awaitable<std::expected<void, CoreProbeError>> probe_core(std::string secret, ProbeTarget target = {},
                                                                       rt::Clock* clock = nullptr);

// Probes every 250 ms until one probe passes (ok) or the core child is gone: then the
// recorded status error, else "mihomo stopped during startup". Each failed probe's display
// text replaces `last_readiness_check`, which the caller owns and reads when it gives up
// (the caller awaits this at once, under its own deadline). No deadline of its own.
boost::asio::awaitable<std::expected<void, std::string>> wait_core_ready(CoreState& core_state, std::string secret,
                                                                         std::string& last_readiness_check,
                                                                         ProbeTarget target = {});

}  // namespace velq::clash
