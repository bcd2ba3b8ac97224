#pragma once
// Process and socket queries of the operating system, as the core supervisor needs them.
// On Windows each query runs PowerShell or taskkill hidden; the Linux stand-in answers the
// same questions from /proc and signals, in the same output forms, so the callers' rules
// stay the same everywhere. Standard library only: this header is also built by the
// Windows cross compiler.

#include <cstdint>
#include <expected>
#include <string>

namespace velq::platform {

// What a query tool printed and how it ended.
struct ToolOutput {
    int exit_code = 0;
    std::string out;  // standard output bytes
    std::string err;  // standard error bytes
};

// The error is the operating system's message when the tool could not be started.
using ToolResult = std::expected<ToolOutput, std::string>;

enum class SocketProtocol { Tcp, Udp };

class SystemQueries {
public:
    virtual ~SystemQueries() = default;

    // Running core processes ("mihomo.exe" on Windows, "mihomo" elsewhere) as a JSON array of
    // {"pid", "command" (null when unknown), "parentAlive"}.
    virtual ToolResult list_core_processes() = 0;

    // Forcibly ends a process; exit code 0 on success.
    virtual ToolResult force_kill(std::uint32_t pid) = 0;

    // Owners of the sockets on `port` whose local address is `address` or a wildcard (all
    // sockets on the port when `address` itself is a wildcard), as a JSON array of
    // {"pid", "name"}; TCP looks at listening sockets only. `address` is in standard text form.
    virtual ToolResult find_socket_owners(SocketProtocol protocol, std::uint16_t port, const std::string& address) = 0;

    // Stops `pid` only if it still runs under exactly `expected_name` and that name begins with
    // clash or mihomo (any case). A process that is gone counts as stopped. A changed identity
    // ends with a non-zero exit code and "Process identity changed; it was not stopped" on
    // standard error.
    virtual ToolResult stop_proxy_core(std::uint32_t pid, const std::string& expected_name) = 0;
};

// The implementation of the running system.
SystemQueries& system_queries();

}  // namespace velq::platform
