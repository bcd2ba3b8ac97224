#pragma once
// The system's process and socket queries as a script: answers set by the test, every call
// recorded.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_queries.hpp"

namespace velq::test {

struct ScriptedQueries : platform::SystemQueries {
    using ToolOutput = platform::ToolOutput;
    using ToolResult = platform::ToolResult;
    using SocketProtocol = platform::SocketProtocol;

    // The core-process listing.
    ToolResult listing = ToolOutput{0, "[]", ""};
    // Kills are recorded. They fail unless allowed (code that must not kill); when allowed,
    // the kill of `failing_pid` fails.
    bool kills_allowed = false;
    std::uint32_t failing_pid = 0;
    std::vector<std::uint32_t> killed;
    // Owner lookups answer per (protocol, port), "[]" for the rest; `on_lookup` runs on each.
    std::map<std::pair<SocketProtocol, std::uint16_t>, ToolResult> owners;
    std::function<void()> on_lookup;
    std::vector<std::string> lookups;  // "TCP <address> <port>"
    // Stops are recorded and answered by `on_stop` (success without one).
    std::function<ToolResult(std::uint32_t)> on_stop;
    std::vector<std::pair<std::uint32_t, std::string>> stops;

    ToolResult list_core_processes() override { return listing; }
    ToolResult force_kill(std::uint32_t pid) override {
        killed.push_back(pid);
        if (!kills_allowed) return ToolOutput{1, "", "unexpected"};
        return ToolOutput{pid == failing_pid ? 128 : 0, "", ""};
    }
    ToolResult find_socket_owners(SocketProtocol protocol, std::uint16_t port, const std::string& address) override {
        lookups.push_back(std::string(protocol == SocketProtocol::Tcp ? "TCP " : "UDP ") + address + " " +
                          std::to_string(port));
        if (on_lookup) on_lookup();
        auto it = owners.find({protocol, port});
        return it == owners.end() ? ToolResult(ToolOutput{0, "[]", ""}) : it->second;
    }
    ToolResult stop_proxy_core(std::uint32_t pid, const std::string& expected_name) override {
        stops.emplace_back(pid, expected_name);
        return on_stop ? on_stop(pid) : ToolResult(ToolOutput{0, "", ""});
    }
};

}  // namespace velq::test
