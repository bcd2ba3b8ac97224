#pragma once
// Connect and disconnect: the only ways the running program points the system proxy at the
// core and takes it off again (apart from the one-time clean-up at start and the exit).
//
// Each does its system-proxy work as one job on the blocking pool. The jobs run one at a time,
// across the platform calls, so a connect, a disconnect and the exit clean-up never interleave;
// the system_proxy_enabled lock is taken only to set the flag (a read of it never waits for a
// job), and each port lock only for one read.
// Then the tray is refreshed and "connection-changed" is emitted (connect: only on success;
// disconnect: after every job that ran, a failed one included). Callers hold lifecycle_lock;
// neither operation takes it or logs.
//
// The system-proxy switch and the tray are the core context's seams (built once at setup; tests
// hand in fakes the same way).

#include <cstdint>
#include <expected>
#include <future>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "clash/context/core_context.hpp"
#include "framework/qt/app.hpp"
#include "proxy_mode/context.hpp"

namespace velq::commands {

inline constexpr std::string_view kNoNodesText =
    "No subscription nodes are available. The core is running with a direct-only configuration; renew your "
    "subscription or update the node list before connecting.";
inline constexpr std::string_view kNoSelectionNodesText = "mihomo has no available subscription nodes";
inline constexpr std::string_view kNotReadyText = "mihomo is not ready";
// Emitted after each connect on a desktop whose proxy setting the switch cannot change, with
// manual_proxy_notice of the core's ports.
inline constexpr std::string_view kManualProxyEvent = "system-proxy-manual";

// What a program started from a shell needs to reach the core: "export http_proxy=http://
// 127.0.0.1:<http> https_proxy=http://127.0.0.1:<http> all_proxy=socks5://127.0.0.1:<socks>".
// The one form of these lines: the page's notice and the tray's copy item both take it from here.
std::string proxy_shell_lines(std::uint16_t http_port, std::uint16_t socks_port);

// The payload of "system-proxy-manual": {"http": "127.0.0.1:<http>", "socks":
// "127.0.0.1:<socks>", "lines": proxy_shell_lines}; the tray adds "asked": true when the user
// asked for the lines (the page then shows them again).
nlohmann::json manual_proxy_notice(std::uint16_t http_port, std::uint16_t socks_port);

// The connect job (blocking pool). One job at a time: refuses with "mihomo
// is not ready" while shutting down or while the core is not ready (flag unchanged); else sets
// the proxy: on success the flag becomes true, on failure false, a half-set proxy of ours is
// cleared (outcome ignored) and the enable's text is answered.
std::expected<void, std::string> enable_system_proxy_blocking(const clash::CoreContext& ctx, std::uint16_t http_port,
                                                              std::uint16_t socks_port);

// The disconnect job (blocking pool). One job at a time: the flag set false first, then the ports read and the proxy cleared only when it is ours.
std::expected<void, std::string> disable_system_proxy_blocking(const clash::CoreContext& ctx);

// The exit's give-back: the disconnect job on a thread of its own, never the caller's (the exit
// runs on Qt's main thread, and the job may wait for the lock behind a connect whose tools hang).
// The future is ready once the job ran, with its outcome; the exit waits for it as long as it
// chooses. A job cut off by the end of the program leaves the record, and the next start's
// clean-up gives back what is left.
std::shared_future<std::expected<void, std::string>> start_quit_give_back(const clash::CoreContext& ctx);

// Requires nodes in the configuration in use and, outside advanced mode, in the current
// selection read through `mode` (whose texts it answers unchanged), then runs the connect job;
// on success refreshes the tray and emits "connection-changed" true, then "system-proxy-manual"
// when the switch changes no system setting. Must run in a task.
boost::asio::awaitable<std::expected<void, std::string>> connect_proxy(clash::CoreContext ctx,
                                                                       proxy_mode::ModeContext mode);

// Said, with the reason after it, when Keep Proxy Active could not set the proxy again and the
// connection was taken down.
inline constexpr std::string_view kReassertFailedText =
    "Disconnected: Keep Proxy Active could not set the system proxy again: ";

// After a failed re-assert that gave the setting back: the tray is refreshed, "connection-changed"
// false emitted, and the reason told ("proxy-mode-error", kReassertFailedText and `reason`).
void announce_lost_connection(const clash::CoreContext& ctx, std::string_view reason);

// Runs the disconnect job; then, whatever the job answered, refreshes the tray and emits
// "connection-changed" false, and answers the job's outcome. A job that did not complete
// answers its failure and skips the refresh and the event. Must run in a task.
boost::asio::awaitable<std::expected<void, std::string>> disconnect_proxy(clash::CoreContext ctx);

}  // namespace velq::commands
