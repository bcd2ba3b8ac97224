#pragma once
// Where the core listens: the ports its configuration is given and the controller address
// every request and the page's content policy use. Loopback only.

#include <cstdint>
#include <string_view>

namespace velq::clash {

inline constexpr std::uint16_t kCoreHttpPort = 4780;
inline constexpr std::uint16_t kCoreSocksPort = 4781;
inline constexpr std::uint16_t kControllerPort = 4788;

// host:port, as the configuration's external-controller key takes it.
inline constexpr std::string_view kControllerAddress = "127.0.0.1:4788";
// The address of a controller request is this followed by the path.
inline constexpr std::string_view kControllerBase = "http://127.0.0.1:4788";

namespace detail {
constexpr bool ends_with_port(std::string_view text, std::uint16_t port) {
    std::string_view digits = text.substr(text.rfind(':') + 1);
    std::uint32_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    return !digits.empty() && value == port;
}
}  // namespace detail

static_assert(detail::ends_with_port(kControllerAddress, kControllerPort));
static_assert(kControllerBase.starts_with("http://") && kControllerBase.substr(7) == kControllerAddress);

}  // namespace velq::clash
