#pragma once
// The user's connect and disconnect (the command set_system_proxy and the tray's toggle run
// the same flow) and the core restart that keeps the connection as it was.
//
// Both take lifecycle_lock for their whole run, so they are carried out one after the other
// with every other change of the core or the connection, in the order they got the lock.
// Below it: the signed-in flag or pending_auto_connect, each for one access, then the locks of
// connect, disconnect and the core start. Neither writes a log record.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/qt/app.hpp"

namespace velq::commands {

inline constexpr std::string_view kSignInFirstText = "please sign in before connecting";

// Whether the installed account state says a user is signed in (aborts when setup installed
// no account: never read as signed out).
bool account_signed_in(const shell::Application& app);

// enabled: after the start-up clean-up, refuses a signed-out user, starts the core when it is
// not healthy and connects. Not enabled: drops a pending automatic connection first, then
// disconnects. Answers the first failure's text unchanged.
boost::asio::awaitable<std::expected<void, std::string>> set_system_proxy_flow(shell::Application app, bool enabled);

// Remembers whether the system proxy was on, disconnects, stops the core, starts a new one
// and, when it was on, connects again (no sign-in test). The first failure ends it.
boost::asio::awaitable<std::expected<void, std::string>> restart_clash(shell::Application app);

}  // namespace velq::commands
