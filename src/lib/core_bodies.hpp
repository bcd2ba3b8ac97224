/*
 * Declares coroutines of one shared shape: each takes the application handle and the converted
 * arguments by value and yields a CommandResult, so it can be stored directly as the CommandBody
 * of a table entry. The by-value parameters live in the coroutine's frame, which may resume after
 * the caller has returned. A result holding an error text rejects the page's request.
 */
#pragma once
// The dispatcher's bodies of the core, profile, settings, reachability and subscription-list
// commands: each reads its converted arguments and calls the command in src/commands.

#include <boost/asio/awaitable.hpp>

#include "lib/dispatcher.hpp"

namespace velq::lib::bodies {

using Body = boost::asio::awaitable<CommandResult>;

// The arguments must have been converted with the same command's argument list, since reading an
// undeclared key aborts the process.
Body set_allow_lan(shell::Application app, CommandArgs args);
Body get_clash_config(shell::Application app, CommandArgs args);
Body is_running(shell::Application app, CommandArgs args);
Body close_all_connections(shell::Application app, CommandArgs args);
Body reload_clash_config(shell::Application app, CommandArgs args);
Body get_proxies(shell::Application app, CommandArgs args);
Body get_clash_version(shell::Application app, CommandArgs args);
Body set_keep_alive(shell::Application app, CommandArgs args);
Body init_app(shell::Application app, CommandArgs args);
Body get_app_config(shell::Application app, CommandArgs args);
Body is_auto_launch_enabled(shell::Application app, CommandArgs args);
Body set_auto_launch(shell::Application app, CommandArgs args);
Body set_auto_connect(shell::Application app, CommandArgs args);
Body tcp_ping(shell::Application app, CommandArgs args);
Body list_profiles(shell::Application app, CommandArgs args);
Body switch_profile(shell::Application app, CommandArgs args);
Body delete_subscription(shell::Application app, CommandArgs args);
Body add_subscription(shell::Application app, CommandArgs args);

}  // namespace velq::lib::bodies
