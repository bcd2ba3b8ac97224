#pragma once
// Taking the connection down: the system proxy off when it is the program's own, the tray
// refreshed, "connection-changed" false.
//
// The system-proxy switch and the tray refresh are reached through ConnectionHooks, which
// the setup registers in the state registry (tests register their own fakes). Without a
// registration the hooks are: the Windows LAN proxy switched off when it is ours, and no
// tray refresh.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/qt/app.hpp"

namespace velq::commands {

struct ConnectionHooks {
    // Blocking: switches the LAN proxy off when it is on and points at the local machine on
    // one of the two ports; ok when there is nothing to do.
    std::function<std::expected<void, std::string>(std::uint16_t http_port, std::uint16_t socks_port)>
        disable_lan_system_proxy_if_ours;
    // Shows the current connection state in the tray; callable from any thread.
    std::function<void(const shell::Application&)> refresh_tray;
};

// The registered hooks, or the defaults above.
ConnectionHooks connection_hooks(const shell::Application& app);

// On the blocking pool, under the system_proxy_enabled lock: the flag set false and the LAN
// proxy switched off when it is ours. Then, whatever that answered, the tray refresh and
// "connection-changed" false. Answers the switch's error text; a failure of the blocking
// task itself answers its text and skips the refresh and the event. Must run in a task.
boost::asio::awaitable<std::expected<void, std::string>> disconnect_proxy(shell::Application app);

}  // namespace velq::commands
