#pragma once
// A TCP connect with a time limit (name resolution included). Errors keep their kind:
// compare with boost::asio::error::connection_refused, address_in_use, timed_out, ...

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "framework/runtime/clock.hpp"

namespace velq::rt {

// The connected socket, or the error; asio::error::timed_out when `limit` passed first.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>> tcp_connect(
    std::string host, std::uint16_t port, Clock::duration limit);

}  // namespace velq::rt
