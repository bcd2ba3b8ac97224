#pragma once
// The Windows per-user LAN proxy: pointed at the core's HTTP port on connect, and switched off
// again only while every entry of its server list is still the program's own, so a proxy set by
// the user or by other software is never touched. Refuses to connect under the machine policy
// that forbids per-user proxy settings.
//
// Every operation blocks (WinINet and the registry): run them on the runtime's blocking pool,
// never on a runtime worker. They take no lock; callers serialise enable and disable. Each takes
// the settings to act on, the running system's by default (tests pass their own).

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/lan_proxy.hpp"
#include "proxy/system_proxy.hpp"

namespace velq::proxy_windows {

inline constexpr std::string_view kLogTarget = "velquarrine_dero_lib::proxy::windows";

inline constexpr std::string_view kBypassList = "127.*;localhost;192.168.*;10.*;*.local;<local>";
inline constexpr std::string_view kPolicyKey =
    "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr std::string_view kPolicyValue = "ProxySettingsPerUser";

// The setting as read back: the UI flag word and the server text ("" when Windows has none).
struct LanProxyState {
    std::uint32_t flags = 0;
    std::string server;
    bool operator==(const LanProxyState&) const = default;
};

using Outcome = proxy::Outcome;

// Fails when the machine policy makes Windows ignore per-user proxy settings.
Outcome check_proxy_policy(platform::LanProxySettings& settings = platform::lan_proxy_settings());

std::expected<LanProxyState, std::string> query_lan_proxy(
    platform::LanProxySettings& settings = platform::lan_proxy_settings());

// Writes the options, then sends the settings-changed and refresh notifications; stops at the
// first failure and undoes nothing. `action` ("enable" or "disable") opens the error texts.
Outcome apply_lan_proxy_options(std::span<const platform::LanProxyOption> options, std::string_view action,
                                platform::LanProxySettings& settings = platform::lan_proxy_settings());

// Sets "127.0.0.1:<port>" with the bypass list, automatic configuration off, and reads it back.
// A failed read-back leaves what was written for the caller to clear.
Outcome enable_lan_system_proxy(std::uint16_t port,
                                platform::LanProxySettings& settings = platform::lan_proxy_settings());

// Switches the proxy off when it is on and ours, keeping the automatic-configuration bits, and
// reads it back. An unreadable policy or setting beforehand only warns and answers ok.
Outcome disable_lan_system_proxy_if_ours(std::uint16_t http_port, std::uint16_t socks_port,
                                         platform::LanProxySettings& settings = platform::lan_proxy_settings());

// The running system's LAN proxy setting, as the program's switch (proxy/system_proxy.hpp).
std::shared_ptr<proxy::SystemProxySwitch> lan_system_proxy_switch();

// True when the server list has at least one entry and every entry is local on one of the ports.
bool is_our_proxy_server(std::string_view server, std::uint16_t http_port, std::uint16_t socks_port);

}  // namespace velq::proxy_windows
