#pragma once
// Signals on the session's D-Bus through QtDBus, for desktop services that listen for them.
// Any thread; blocks only while the message is handed to the bus.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velq::shell {

// Broadcasts the signal `interface`.`member` from `path` with the given string arguments.
// Fails when no session bus is reachable or the bus refuses the message.
std::expected<void, std::string> send_session_signal(std::string_view path, std::string_view interface,
                                                     std::string_view member, const std::vector<std::string>& args);

}  // namespace velq::shell
