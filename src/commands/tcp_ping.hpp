#pragma once
// How long this machine takes to open a TCP connection to a host and port, measured from
// before the name lookup to the end of the handshake, in whole milliseconds; -1 when no
// connection is made, for whatever reason (nothing is reported or logged), or when the time
// limit passes. The connection is closed at once, without sending anything.
//
// The text "{host}:{port}" is taken as a literal socket address when it is one (a.b.c.d:port,
// [v6]:port), without a lookup; otherwise it is split at its last colon and the host is
// resolved. The addresses are tried in the resolver's order. Takes no lock and reads no state.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/answer.hpp"

namespace velq::commands {

inline constexpr std::chrono::milliseconds kTcpPingLimit{5000};

// {"delay": ms or -1}. Must run in a runtime task.
boost::asio::awaitable<CommandAnswer> tcp_ping(std::string host, std::uint16_t port,
                                               std::chrono::milliseconds limit = kTcpPingLimit);

}  // namespace velq::commands
