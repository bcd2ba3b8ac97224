#pragma once
// The socket address of a BindAddress, shared by the POSIX and the Winsock bind test. Include
// it after the system's socket headers: they define the address types.

#include <cstddef>
#include <cstring>

#include "platform/sockets.hpp"

namespace velq::platform::detail {

// Fills `storage` and answers the length of the address in it.
inline std::size_t to_sockaddr(const BindAddress& a, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    if (a.v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(a.port);
        std::memcpy(&sa->sin6_addr, a.ip.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(a.port);
    std::memcpy(&sa->sin_addr, a.ip.data(), 4);
    return sizeof(sockaddr_in);
}

}  // namespace velq::platform::detail
