#pragma once
// What the restart tests and the restart benchmark share: a request through the core's HTTP
// listener on the program's port, and the core's process id.

#include <cstdint>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "../commands/connect_support.hpp"
#include "clash/addresses/core_addresses.hpp"
#include "config/app_state/app_state.hpp"

namespace velq::clash::testing {

// One plain GET through 127.0.0.1:4780 (the profile sends everything to its node, which relays
// to the loopback listener behind it); the answer's status code, or 0 when none came.
inline int status_through_core() {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), kCoreHttpPort}, ec);
    if (ec) return 0;
    const std::string request = "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request), ec);
    if (ec) return 0;
    asio::streambuf head;
    asio::read_until(socket, head, "\r\n", ec);
    if (ec) return 0;
    std::string line(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    // "HTTP/1.1 204 No Content"
    const auto space = line.find(' ');
    if (space == std::string::npos || line.size() < space + 4) return 0;
    return std::atoi(line.substr(space + 1, 3).c_str());
}

// The running core's process id, or 0.
inline int core_pid(config::AppState& state) {
    auto inner = state.core_state.lock();
    return inner->core_child ? inner->core_child->pid() : 0;
}

}  // namespace velq::clash::testing
