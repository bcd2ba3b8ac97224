// The bind test with Winsock and the default socket options (see sockets.hpp for why not
// SO_REUSEADDR).

#include "platform/sockets.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/socket_address.hpp"
#include "platform/windows/win_text.hpp"

namespace velq::platform {
namespace {

// Winsock is started once for the process and left running.
bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// WSAEACCES: another program holds the port exclusively.
BindFailure failure(int code) {
    return BindFailure{code == WSAEADDRINUSE || code == WSAEACCES, win::os_error_text(static_cast<DWORD>(code))};
}

}  // namespace

std::optional<BindFailure> try_bind(const BindAddress& address, SocketProtocol protocol) {
    if (!winsock_ready()) return failure(WSANOTINITIALISED);
    const bool tcp = protocol == SocketProtocol::Tcp;
    SOCKET s = ::socket(address.v6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM,
                        tcp ? IPPROTO_TCP : IPPROTO_UDP);
    if (s == INVALID_SOCKET) return failure(WSAGetLastError());
    sockaddr_storage storage;
    const int len = static_cast<int>(detail::to_sockaddr(address, storage));
    std::optional<BindFailure> result;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&storage), len) == SOCKET_ERROR ||
        (tcp && ::listen(s, SOMAXCONN) == SOCKET_ERROR)) {
        result = failure(WSAGetLastError());
    }
    ::closesocket(s);
    return result;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace velq::platform
