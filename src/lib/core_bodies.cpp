/*
 * Adapts the program's commands to one common shape: a coroutine that takes the application and
 * the call's arguments and yields a Body. Each one picks its named arguments out of CommandArgs,
 * calls the matching function in commands and passes the result on unchanged, so the command logic
 * stays out of here. The argument names are part of the contract with the caller and must match
 * what is sent.
 */
#include "lib/core_bodies.hpp"

#include "commands/core_commands.hpp"
#include "commands/profiles.hpp"
#include "commands/settings.hpp"
#include "commands/subscriptions.hpp"
#include "commands/tcp_ping.hpp"
#include "config/app_state/app_state.hpp"

namespace velq::lib::bodies {

using shell::Application;

// The pattern for commands that have to be awaited: application and arguments are taken by value,
// so they live in the coroutine's own frame across suspension. The pending operation is kept in a
// local and moved into co_await, because an awaitable can be awaited once and not copied.
Body set_allow_lan(Application app, CommandArgs args) {
    auto run = commands::set_allow_lan(std::move(app), args.flag("enabled"));
    co_return co_await std::move(run);
}

Body get_clash_config(Application app, CommandArgs) {
    auto run = commands::get_clash_config(std::move(app));
    co_return co_await std::move(run);
}

// This command gives its answer directly, so nothing is awaited and the application is passed
// without a move.
Body is_running(Application app, CommandArgs) { co_return commands::is_running(app); }

Body close_all_connections(Application app, CommandArgs) {
    auto run = commands::close_all_connections(std::move(app));
    co_return co_await std::move(run);
}

Body reload_clash_config(Application app, CommandArgs args) {
    auto run = commands::reload_clash_config(std::move(app), args.text("path"));
    co_return co_await std::move(run);
}

Body get_proxies(Application app, CommandArgs) {
    auto run = commands::get_proxies(std::move(app));
    co_return co_await std::move(run);
}

Body get_clash_version(Application app, CommandArgs) {
    auto run = commands::get_clash_version(std::move(app));
    co_return co_await std::move(run);
}

Body set_keep_alive(Application app, CommandArgs args) {
    auto run = commands::set_keep_alive(std::move(app), args.flag("enabled"));
    co_return co_await std::move(run);
}

Body init_app(Application app, CommandArgs) { co_return commands::init_app(app); }

Body get_app_config(Application app, CommandArgs) {
    auto run = commands::get_app_config(std::move(app));
    co_return co_await std::move(run);
}

Body is_auto_launch_enabled(Application app, CommandArgs) { co_return commands::is_auto_launch_enabled(app); }

Body set_auto_launch(Application app, CommandArgs args) {
    auto run = commands::set_auto_launch(std::move(app), args.flag("enabled"));
    co_return co_await std::move(run);
}

Body set_auto_connect(Application app, CommandArgs args) {
    auto run = commands::set_auto_connect(std::move(app), args.flag("enabled"));
    co_return co_await std::move(run);
}

// The application goes unused: host and port are all the ping is given.
Body tcp_ping(Application, CommandArgs args) {
    auto run = commands::tcp_ping(args.text("host"), args.u16("port"));
    co_return co_await std::move(run);
}

Body list_profiles(Application app, CommandArgs) { co_return commands::list_profiles(app); }

Body switch_profile(Application app, CommandArgs args) {
    auto run = commands::switch_profile(std::move(app), args.text("name"));
    co_return co_await std::move(run);
}

Body delete_subscription(Application, CommandArgs args) { co_return commands::delete_subscription(args.text("name")); }

Body add_subscription(Application app, CommandArgs args) {
    // Only the data folder is taken from the registered AppState, which must therefore be in place
    // before this runs; the command itself never sees the application.
    co_return commands::add_subscription(app.fetch<config::AppState>().data_dir, args.text("url"));
}

}  // namespace velq::lib::bodies
