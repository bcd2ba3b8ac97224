/*
 * Finds out whether an address can be used by really binding a socket to it and closing it at
 * once, so the answer holds for that moment and reserves nothing.
 */
#include "platform/sockets.hpp"

#include <cerrno>
#include <system_error>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_address.hpp"

namespace velq::platform {
namespace {

BindFailure failure(int code) {
    return BindFailure{code == EADDRINUSE, std::error_code(code, std::system_category()).message()};
}

}  // namespace

std::optional<BindFailure> try_bind(const BindAddress& address, SocketProtocol protocol) {
    const bool tcp = protocol == SocketProtocol::Tcp;
    int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure(errno);
    // Lets the bind succeed over old connections in TIME_WAIT; a live listener still makes it
    // fail.
    if (tcp) {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_storage storage;
    const auto len = static_cast<socklen_t>(detail::to_sockaddr(address, storage));
    std::optional<BindFailure> result;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0 || (tcp && ::listen(fd, SOMAXCONN) != 0)) {
        // errno is read before close, which could overwrite it.
        result = failure(errno);
    }
    ::close(fd);
    return result;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace velq::platform
