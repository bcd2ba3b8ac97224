#pragma once
// The PowerShell scripts of the Windows queries. Pure text builders, kept apart from the
// Windows runner so their exact bytes can be checked anywhere.

#include <cstdint>
#include <string>

#include "framework/text.hpp"

namespace velq::platform {

// Lists every mihomo.exe with its command line and whether its parent is alive.
std::string core_listing_script();

// Owners of the sockets on a port. `cmdlet` is "Get-NetTCPConnection -State Listen" or
// "Get-NetUDPEndpoint"; `address` is the listener's address in standard text form.
std::string socket_owner_script(const std::string& cmdlet, std::uint16_t port, const std::string& address);

// Stops a process only if its name is still `expected_name` and names a proxy core.
std::string identity_stop_script(std::uint32_t pid, const std::string& expected_name);

// Quotes one argument for a Windows command line (the framework's rule).
using text::quote_windows_arg;

}  // namespace velq::platform
