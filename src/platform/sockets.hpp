#pragma once
// The bind test of the core's port check, and this process's id. Standard library only: this
// header is also built by the Windows cross compiler.
//
// A TCP address is bound and listened on, a UDP address bound, and the socket closed at once.
// Linux sets SO_REUSEADDR on the TCP socket: a plain bind there fails while old connections of
// the port linger in TIME_WAIT, although the core (which sets it on its listeners) binds fine;
// a live listener still makes it fail. Windows keeps the default options: SO_REUSEADDR there
// would let the bind succeed over a live listener, so a busy port would read as free.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/system_queries.hpp"

namespace velq::platform {

struct BindAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // network order; IPv4 uses the first four bytes
    std::uint16_t port = 0;
};

struct BindFailure {
    bool in_use = false;  // another socket holds the address (or holds the port exclusively)
    std::string message;  // the operating system's message
};

// Empty when the bind (and listen) succeeded.
std::optional<BindFailure> try_bind(const BindAddress& address, SocketProtocol protocol);

std::uint32_t current_process_id();

}  // namespace velq::platform
