// The command table: one entry per command with its arguments and its body.

#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "framework/runtime/runtime.hpp"

#include "auth/state/auth_state.hpp"
#include "auth/discover_and_bootstrap.hpp"
#include "auth/sign_in.hpp"
#include "auth/sign_out.hpp"
#include "clash/core_process.hpp"
#include "clash/core_start.hpp"
#include "commands/account.hpp"
#include "commands/core_commands.hpp"
#include "commands/connect_flow.hpp"
#include "commands/connection/connection.hpp"
#include "commands/delay.hpp"
#include "commands/panel.hpp"
#include "commands/profiles.hpp"
#include "commands/remembered_password.hpp"
#include "commands/settings.hpp"
#include "commands/subscriptions.hpp"
#include "commands/tcp_ping.hpp"
#include "commands/update.hpp"
#include "commands/window_event.hpp"
#include "config/app_state/app_state.hpp"
#include "lib/contexts/contexts.hpp"
#include "lib/dispatcher.hpp"
#include "lib/program_calls.hpp"
#include "lib/tray.hpp"
#include "power_monitor/power_monitor.hpp"
#include "proxy_mode/mode_switch.hpp"
#include "proxy_mode/node_choice.hpp"
#include "proxy_mode/selection.hpp"
#include "records/account.hpp"
#include "records/proxy_selection.hpp"
#include "subscription_update/update_flow.hpp"

namespace velq::lib {

namespace asio = boost::asio;
using shell::Application;
using nlohmann::json;

namespace {

using K = ArgKind;

// Tells at compile time whether a call gives back a task or a plain value; run_call picks its
// branch by it. This general case covers all types but awaitable.
template <class T>
constexpr bool kIsTask = false;
template <class T>
constexpr bool kIsTask<asio::awaitable<T>> = true;

// Runs one call of a command's own function: `call` answers a value, or a task that answers
// one. The call and the arguments are copies owned by this frame.
template <class Call>
asio::awaitable<CommandResult> run_call(Call call, Application app, CommandArgs args) {
    // Tested with the same argument types as the real call. The branch not taken is discarded, so
    // a command returning a plain value needs no co_await support.
    if constexpr (kIsTask<std::invoke_result_t<Call&, Application, const CommandArgs&>>) {
        // The call receives args by reference. That stays valid while the task is pending, because
        // args belongs to this frame and the frame waits for the task to end.
        auto run = call(std::move(app), args);
        co_return co_await std::move(run);
    } else {
        // A plain value is computed right here, on the thread running the task, and converted to a
        // CommandResult.
        co_return call(std::move(app), args);
    }
}

// The body of a command that only reads its arguments and calls the command in src/commands.
template <class Call>
CommandBody body(Call call) {
    // The stored function serves many requests, so each one gets its own copy of the call, while
    // the application and arguments are moved into the new task.
    return [call](Application app, CommandArgs args) { return run_call(call, std::move(app), std::move(args)); };
}

// Runs `fn` on the main thread (windows live there) and answers its result.
template <class Fn>
asio::awaitable<CommandResult> on_main_thread(Application app, Fn fn) {
    // A promise can only be moved; sharing it through a pointer keeps the job copyable and lets
    // this frame and the job both hold it.
    auto done = std::make_shared<std::promise<CommandResult>>();
    // Must come before the job is posted, because the main thread may run the job at once.
    auto future = done->get_future();
    // The job owns copies of the application and the function and refers to nothing in this frame.
    // The function must return its failures as a CommandResult, since the value set here is what
    // ends the wait.
    auto job = [app, fn, done]() mutable { done->set_value(fn(app)); };
    // A refused job will not run and nothing would complete the future, so the command fails here
    // instead of waiting.
    if (!app.run_on_main_thread(std::move(job))) {
        co_return std::unexpected(std::string("the event loop has ended"));
    }
    // The main thread answers quickly; wait for it on the blocking pool, not on a worker.
    auto wait = [future = std::move(future)]() mutable { return future.get(); };
    co_return co_await rt::blocking(std::move(wait));
}

asio::awaitable<CommandResult> handle_window_event(Application app, CommandArgs args) {
    // The event text is copied into the closure, which runs on the main thread and takes the
    // application as its own parameter.
    auto act = [event = args.text("event")](Application app) -> CommandResult {
        // Stays empty when there is no main window; the command is still called and receives that
        // absence as an empty optional.
        std::optional<commands::MainWindowActions> main;
        if (auto window = app.window("main")) {
            // The two actions are filled in order: minimizing works on the captured window, while
            // closing goes through close_main_window with the application.
            main = commands::MainWindowActions{[window = *window] { return window.minimize(); },
                                               [app] { close_main_window(app); }};
        }
        return commands::handle_window_event(event, main);
    };
    co_return co_await on_main_thread(app, std::move(act));
}

asio::awaitable<CommandResult> set_minimized(Application app, CommandArgs args) {
    const bool enabled = args.flag("enabled");
    auto act = [enabled](Application app) -> CommandResult {
        auto window = app.window("main");
        // A missing main window is not an error: the page gets null, just as after a successful
        // change.
        if (!window) return json();
        // Both directions share one command: true minimizes the window and false restores it.
        auto done = enabled ? window->minimize() : window->unminimize();
        if (!done) return std::unexpected(done.error());
        return json();
    };
    co_return co_await on_main_thread(app, std::move(act));
}

asio::awaitable<CommandResult> get_power_status(Application app, CommandArgs) {
    // The shared pointer stays in this frame across the wait, so the monitor remains alive while
    // its shared state is being read.
    auto monitor = app.states().fetch_shared<power_monitor::PowerMonitor>();
    auto check = power_monitor::get_power_status(monitor->shared);
    auto reading = co_await std::move(check);
    if (!reading) co_return std::unexpected(std::move(reading.error()));
    // The reading is already JSON text, so it is passed on as it stands, without being parsed and
    // written again.
    co_return RawJson{std::move(*reading)};
}

using SelectionResult = std::expected<records::ProxySelection, std::string>;

// Common ending of the commands that answer with a selection: an error text becomes the rejection
// and a selection becomes finished JSON text, which keeps the record's key order.
CommandResult selection_answer(SelectionResult selection) {
    if (!selection) return std::unexpected(std::move(selection.error()));
    return RawJson{records::proxy_selection_to_json(std::move(*selection))};
}

// Common ending of the commands with nothing to report: success is answered with JSON null and a
// failure with its text.
CommandResult null_answer(std::expected<void, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return json();
}

// Takes the mode as plain text and maps it here, so it accepts other words than set_proxy_mode
// does: Rule gives Smart and Global gives Global. Direct is recognized but refused with its own
// message.
asio::awaitable<CommandResult> set_mode(Application app, CommandArgs args) {
    const std::string mode = args.text("mode");
    records::ProxyMode wanted = records::ProxyMode::Smart;
    if (mode == "Rule") {
        wanted = records::ProxyMode::Smart;
    } else if (mode == "Global") {
        wanted = records::ProxyMode::Global;
    } else if (mode == "Direct") {
        co_return std::unexpected(std::string("use smart, global, or advanced mode"));
    } else {
        // The comparison is case-sensitive: "rule" ends here with "invalid mode: rule, must be
        // Rule/Global/Direct".
        co_return std::unexpected("invalid mode: " + mode + ", must be Rule/Global/Direct");
    }
    auto flow = set_proxy_mode_flow(app, wanted);
    auto selection = co_await std::move(flow);
    if (!selection) co_return std::unexpected(std::move(selection.error()));
    // The flow's selection is dropped and null is answered; set_proxy_mode runs the same flow but
    // returns the selection.
    co_return json();
}

asio::awaitable<CommandResult> set_proxy_mode(Application app, CommandArgs args) {
    // The table declares this argument with the Mode kind, so an unknown mode was rejected during
    // conversion and the body did not start.
    auto flow = set_proxy_mode_flow(app, args.mode("mode"));
    auto result = co_await std::move(flow);
    co_return selection_answer(std::move(result));
}

asio::awaitable<CommandResult> get_proxy_selection(Application app, CommandArgs) {
    // The connect view polls this; an unchanged selection's text is kept, not written again.
    auto read = proxy_mode::current_selection_answer(mode_context(app));
    auto result = co_await std::move(read);
    if (!result) co_return std::unexpected(std::move(result.error()));
    // The text is copied out of the result, leaving the kept answer intact for the next poll.
    co_return RawJson{(*result)->text};
}

asio::awaitable<CommandResult> select_home_proxy(Application app, CommandArgs args) {
    // The lock is handed to the flow and not taken here. The optional flag is passed on unchanged,
    // so the flow can tell an absent closeConnections from an explicit false; select_proxy treats
    // the two alike.
    auto flow = proxy_mode::select_home_proxy_flow(mode_context(app), lifecycle_lock(app), args.text("proxy"),
                                                   args.optional_flag("closeConnections"));
    auto result = co_await std::move(flow);
    co_return selection_answer(std::move(result));
}

// Advanced mode's choice of a node in any group, under the lifecycle lock.
asio::awaitable<CommandResult> select_in_group(Application app, std::string selector, std::string proxy,
                                               bool close_connections) {
    auto locking = lifecycle_lock(app).lock();
    // The guard lives until this coroutine ends, so the lock covers the whole selection, including
    // the time spent suspended in it. Taking the lock suspends the task instead of blocking its
    // thread.
    auto guard = co_await std::move(locking);
    auto select = proxy_mode::select_proxy_in_group(mode_context(app), std::move(selector), std::move(proxy),
                                                    close_connections);
    auto result = co_await std::move(select);
    co_return null_answer(std::move(result));
}

asio::awaitable<CommandResult> select_selector(Application app, CommandArgs args) {
    // This command has no closeConnections argument, so it asks for open connections to be left
    // alone.
    auto select = select_in_group(app, args.text("selector"), args.text("proxy"), false);
    co_return co_await std::move(select);
}

asio::awaitable<CommandResult> select_proxy(Application app, CommandArgs args) {
    // An absent or null-valued optional counts as false here, which makes the call equal to
    // select_selector with the same selector and proxy.
    auto select = select_in_group(app, args.text("selector"), args.text("proxy"),
                                  args.optional_flag("closeConnections").value_or(false));
    co_return co_await std::move(select);
}

asio::awaitable<CommandResult> check_for_update(Application, CommandArgs) {
    auto check = commands::check_for_update();
    co_return co_await std::move(check);
}

asio::awaitable<CommandResult> relaunch(Application app, CommandArgs) {
    auto restart = commands::relaunch(app);
    co_return co_await std::move(restart);
}

// The page's Quit, for desktops without a tray: the same exit as the tray's quit item.
asio::awaitable<CommandResult> quit_app(Application app, CommandArgs) {
    app.exit(0);
    co_return json();
}

asio::awaitable<CommandResult> is_traffic_display_enabled(Application, CommandArgs) { co_return json(true); }

asio::awaitable<CommandResult> set_traffic_display(Application, CommandArgs) { co_return json(); }

// Without a registered application state (an application that was never set up) the core's
// commands answer so instead of starting or stopping anything.
constexpr std::string_view kNotSetUpText = "the program is not set up";

// Checks that the program is set up, takes the lifecycle lock, and only then starts the core. An
// application without a registered state is answered with a text, before the state pointer is
// used.
asio::awaitable<CommandResult> start_clash(Application app, CommandArgs) {
    auto* state = app.try_fetch<config::AppState>();
    if (state == nullptr) co_return std::unexpected(std::string(kNotSetUpText));
    // Held until the function returns, so a second start waits until this one has finished or
    // failed.
    auto lifecycle = co_await state->core_state.lifecycle_lock.lock();
    auto start = clash::start_core(core_context(app));
    auto started = co_await std::move(start);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return json();
}

asio::awaitable<CommandResult> stop_clash(Application app, CommandArgs) {
    // The state is only tested for presence, which must happen before core_context is asked for.
    // No lock is taken at this level.
    if (app.try_fetch<config::AppState>() == nullptr) co_return std::unexpected(std::string(kNotSetUpText));
    auto stop = commands::stop_clash(core_context(app));
    co_return co_await std::move(stop);
}

// The remembered password lives in the system's credential store.
commands::Vault password_vault(const Application& app) { return std::make_shared<shell::CredentialStore>(app); }

asio::awaitable<CommandResult> save_remembered_password(Application app, CommandArgs args) {
    // A fresh vault handle is made for each request and given to the task. The texts are read from
    // args, which this frame keeps until the save has ended.
    auto save = commands::save_remembered_password(password_vault(app), args.text("email"), args.text("password"));
    auto saved = co_await std::move(save);
    co_return null_answer(std::move(saved));
}

asio::awaitable<CommandResult> read_remembered_password(Application app, CommandArgs args) {
    auto read = commands::read_remembered_password(password_vault(app), args.text("email"));
    auto password = co_await std::move(read);
    // When the read yields no password the page gets null rather than a rejection; a stored empty
    // text would still arrive as a JSON string.
    co_return password ? json(std::move(*password)) : json();
}

asio::awaitable<CommandResult> forget_remembered_password(Application app, CommandArgs args) {
    auto forget = commands::forget_remembered_password(password_vault(app), args.text("email"));
    auto forgotten = co_await std::move(forget);
    co_return null_answer(std::move(forgotten));
}

asio::awaitable<CommandResult> set_system_proxy(Application app, CommandArgs args) {
    auto flow = commands::set_system_proxy_flow(app, args.flag("enabled"));
    // The flow's result is turned into null or an error text, so the page learns whether the
    // change worked but gets no new state back.
    co_return null_answer(co_await std::move(flow));
}

asio::awaitable<CommandResult> restart_clash(Application app, CommandArgs) {
    auto restart = commands::restart_clash(app);
    co_return null_answer(co_await std::move(restart));
}

asio::awaitable<CommandResult> test_delay(Application app, CommandArgs args) {
    auto test = commands::test_delay(app, args.text("name"));
    auto delay = co_await std::move(test);
    if (!delay) co_return std::unexpected(std::move(delay.error()));
    // A measured delay is answered as a bare JSON value, not wrapped in an object; a failed test
    // is a rejection, so the page need not look for a special number.
    co_return json(*delay);
}

asio::awaitable<CommandResult> update_subscription(Application app, CommandArgs args) {
    using subscription_update::UpdateTrigger;
    // The flag only chooses the trigger handed to the flow, Forced for true and Command for false;
    // what each one implies is decided there.
    const auto trigger = args.flag("force") ? UpdateTrigger::Forced : UpdateTrigger::Command;
    // An absent url stays an empty optional, which the flow can tell apart from a text given by
    // the page.
    auto flow = subscription_update::update_subscription_flow(core_context(app), update_account(app),
                                                              args.optional_text("url"), trigger);
    auto updated = co_await std::move(flow);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    // Both keys carry the same outcome: an update that took place gives
    // {"needUpdate":true,"updated":true}, and a run without one gives false twice. A failure is a
    // rejection, not a false.
    co_return json{{"needUpdate", *updated}, {"updated", *updated}};
}

// ---- account service, panel and opener

asio::awaitable<CommandResult> discover_and_bootstrap(Application app, CommandArgs) {
    // Needs a registered application state, because the data directory is read from it; the start
    // and stop commands test for that state first.
    auto run = auth::discover_and_bootstrap(account_state(app), app.fetch<config::AppState>().data_dir);
    co_return co_await std::move(run);
}

asio::awaitable<CommandResult> fetch_pc_update(Application app, CommandArgs args) {
    // The version arrives as an unsigned 32-bit number, so a request without a usable curVersion
    // is rejected before any fetch begins.
    auto fetch = commands::fetch_pc_update(account_state(app)->api, args.u32("curVersion"));
    co_return co_await std::move(fetch);
}

asio::awaitable<CommandResult> fetch_pc_alert(Application app, CommandArgs) {
    auto fetch = commands::fetch_pc_alert(account_state(app)->api);
    co_return co_await std::move(fetch);
}

asio::awaitable<CommandResult> fetch_anno(Application app, CommandArgs) {
    auto fetch = commands::fetch_anno(account_state(app)->api);
    co_return co_await std::move(fetch);
}

asio::awaitable<CommandResult> fetch_online(Application app, CommandArgs) {
    auto fetch = commands::fetch_online(account_state(app)->api);
    co_return co_await std::move(fetch);
}

// Calls a plain function on the account state and awaits nothing, unlike refresh_userinfo, which
// runs a flow.
asio::awaitable<CommandResult> me(Application app, CommandArgs) { co_return commands::me(*account_state(app)); }

asio::awaitable<CommandResult> open_panel(Application app, CommandArgs args) {
    // Only the path is captured. The account state is looked up inside the job, so the panel is
    // opened with the state as it is when the main thread gets to it.
    auto act = [path = args.text("path")](Application app) -> CommandResult {
        return commands::open_panel(app, *account_state(app), path);
    };
    co_return co_await on_main_thread(app, std::move(act));
}

// The opener runs on the main thread, so its real outcome is the answer.
asio::awaitable<CommandResult> open_external(Application app, CommandArgs args) {
    auto act = [url = args.text("url")](Application app) -> CommandResult { return commands::open_external(app, url); };
    co_return co_await on_main_thread(app, std::move(act));
}

asio::awaitable<CommandResult> login(Application app, CommandArgs args) {
    // Both texts are read from args, which stays in this frame until the flow has finished.
    auto flow = auth::login_flow(auth_context(app), args.text("username"), args.text("password"));
    auto user = co_await std::move(flow);
    if (!user) co_return std::unexpected(std::move(user.error()));
    // The record's text is parsed back into a JSON value, so the page sees its keys in byte order,
    // unlike the selection answers. If parsing threw, run_command would reject the request.
    co_return json::parse(records::user_info_to_json(*user));
}

asio::awaitable<CommandResult> logout(Application app, CommandArgs) {
    auto flow = auth::logout(auth_context(app));
    co_return null_answer(co_await std::move(flow));
}

asio::awaitable<CommandResult> refresh_userinfo(Application app, CommandArgs) {
    auto flow = auth::refresh_userinfo(auth_context(app));
    auto user = co_await std::move(flow);
    if (!user) co_return std::unexpected(std::move(user.error()));
    co_return json::parse(records::user_info_to_json(*user));
}

// An entry's keys must agree with two places: the names the page sends, such as closeConnections,
// and the names and kinds its body reads, where a mismatch aborts. An entry that gives three
// fields has no at_once and runs as a task. Names and keys are views of string literals, so they
// stay valid for the whole run.
std::vector<CommandSpec> make_table() {
    return {
        {"open_panel", {{"path", K::Text}}, open_panel},
        {"set_allow_lan", {{"enabled", K::Bool}}, body([](Application app, const CommandArgs& args) {
             // The application is a copy owned by run_call, so it can be moved on into the
             // command; args is only lent and must not be moved from.
             return commands::set_allow_lan(std::move(app), args.flag("enabled"));
         })},
        {"get_clash_config", {}, body([](Application app, const CommandArgs&) {
             return commands::get_clash_config(std::move(app));
         })},
        {"is_running",
         {},
         body([](Application app, const CommandArgs&) { return commands::is_running(app); }),
         [](const Application& app, const CommandArgs&) -> std::optional<CommandResult> {
             // Does not decline, so a dispatched request is settled on the calling thread. The
             // body gives the same answer for callers that run the entry as a task.
             return commands::is_running(app);
         }},
        {"close_all_connections", {}, body([](Application app, const CommandArgs&) {
             return commands::close_all_connections(std::move(app));
         })},
        {"reload_clash_config", {{"path", K::Text}}, body([](Application app, const CommandArgs& args) {
             return commands::reload_clash_config(std::move(app), args.text("path"));
         })},
        {"get_proxies", {}, body([](Application app, const CommandArgs&) {
             return commands::get_proxies(std::move(app));
         })},
        {"get_clash_version", {}, body([](Application app, const CommandArgs&) {
             return commands::get_clash_version(std::move(app));
         })},
        {"open_external", {{"url", K::Text}}, open_external},
        {"handle_window_event", {{"event", K::Text}}, handle_window_event},
        {"set_keep_alive", {{"enabled", K::Bool}}, body([](Application app, const CommandArgs& args) {
             return commands::set_keep_alive(std::move(app), args.flag("enabled"));
         })},
        {"stop_clash", {}, stop_clash},
        {"start_clash", {}, start_clash},
        {"init_app", {}, body([](Application app, const CommandArgs&) { return commands::init_app(app); })},
        {"fetch_pc_update", {{"curVersion", K::U32}}, fetch_pc_update},
        {"fetch_pc_alert", {}, fetch_pc_alert},
        {"fetch_anno", {}, fetch_anno},
        {"fetch_online", {}, fetch_online},
        {"refresh_userinfo", {}, refresh_userinfo},
        {"me", {}, me},
        {"logout", {}, logout},
        {"login", {{"username", K::Text}, {"password", K::Text}}, login},
        {"discover_and_bootstrap", {}, discover_and_bootstrap},
        {"get_power_status", {}, get_power_status},
        {"set_mode", {{"mode", K::Text}}, set_mode},
        {"get_app_config",
         {},
         body([](Application app, const CommandArgs&) { return commands::get_app_config(std::move(app)); }),
         [](const Application& app, const CommandArgs&) -> std::optional<CommandResult> {
             // Answers only when the configuration is already known. Otherwise it declines and the
             // body beside it runs as a task, so both must produce the same kind of answer.
             auto known = commands::get_app_config_at_once(app);
             if (!known) return std::nullopt;
             // The value is wrapped in a CommandResult explicitly, so the returned optional holds
             // an answer and is not taken for a refusal.
             return CommandResult(std::move(*known));
         }},
        {"is_auto_launch_enabled",
         {},
         body([](Application app, const CommandArgs&) { return commands::is_auto_launch_enabled(app); }),
         [](const Application& app, const CommandArgs&) -> std::optional<CommandResult> {
             // Like is_running, this answers each request at once, so the function it calls must
             // stay quick enough for the dispatching thread.
             return commands::is_auto_launch_enabled(app);
         }},
        {"set_auto_launch", {{"enabled", K::Bool}}, body([](Application app, const CommandArgs& args) {
             return commands::set_auto_launch(std::move(app), args.flag("enabled"));
         })},
        {"set_minimized", {{"enabled", K::Bool}}, set_minimized},
        {"is_traffic_display_enabled", {}, is_traffic_display_enabled},
        {"set_traffic_display", {{"enabled", K::Bool}}, set_traffic_display},
        {"set_hold_proxy", {{"enabled", K::Bool}}, body([](Application app, const CommandArgs& args) {
             // Calls the same command as set_keep_alive, so the two names change one setting and
             // the later call wins.
             return commands::set_keep_alive(std::move(app), args.flag("enabled"));
         })},
        {"set_auto_connect", {{"enabled", K::Bool}}, body([](Application app, const CommandArgs& args) {
             return commands::set_auto_connect(std::move(app), args.flag("enabled"));
         })},
        {"set_system_proxy", {{"enabled", K::Bool}}, set_system_proxy},
        {"tcp_ping", {{"host", K::Text}, {"port", K::U16}}, body([](Application, const CommandArgs& args) {
             // The port is converted to 16 bits before the body runs, so the command cannot
             // receive one above 65535. The application is not needed and is left unnamed.
             return commands::tcp_ping(args.text("host"), args.u16("port"));
         })},
        {"test_delay", {{"name", K::Text}}, test_delay},
        {"select_selector", {{"selector", K::Text}, {"proxy", K::Text}}, select_selector},
        {"select_home_proxy", {{"proxy", K::Text}, {"closeConnections", K::OptionalBool}}, select_home_proxy},
        {"set_proxy_mode", {{"mode", K::Mode}}, set_proxy_mode},
        {"get_proxy_selection", {}, get_proxy_selection},
        {"select_proxy",
         {{"selector", K::Text}, {"proxy", K::Text}, {"closeConnections", K::OptionalBool}},
         select_proxy},
        {"list_profiles", {}, body([](Application app, const CommandArgs&) { return commands::list_profiles(app); })},
        {"switch_profile", {{"name", K::Text}}, body([](Application app, const CommandArgs& args) {
             return commands::switch_profile(std::move(app), args.text("name"));
         })},
        {"delete_subscription", {{"name", K::Text}}, body([](Application, const CommandArgs& args) {
             // Works from the profile name alone, whereas add_subscription below is also given the
             // data directory.
             return commands::delete_subscription(args.text("name"));
         })},
        {"update_subscription", {{"url", K::OptionalText}, {"force", K::Bool}}, update_subscription},
        {"add_subscription", {{"url", K::Text}}, body([](Application app, const CommandArgs& args) {
             // The directory comes from the registered application state, which must therefore
             // exist before this command is called.
             return commands::add_subscription(app.fetch<config::AppState>().data_dir, args.text("url"));
         })},
        {"check_for_update", {}, check_for_update},
        {"relaunch", {}, relaunch},
        {"quit_app", {}, quit_app},
        {"restart_clash", {}, restart_clash},
        {"save_remembered_password", {{"email", K::Text}, {"password", K::Text}}, save_remembered_password},
        {"read_remembered_password", {{"email", K::Text}}, read_remembered_password},
        {"forget_remembered_password", {{"email", K::Text}}, forget_remembered_password},
    };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
    // Built on the first call, with initialization that the language makes safe when several
    // threads arrive together. The table is constant afterwards and is not moved, which
    // run_command relies on: running tasks hold pointers to its entries.
    static const std::vector<CommandSpec> table = make_table();
    return table;
}

}  // namespace velq::lib
