#include "lib/lib.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_info/app_version.hpp"
#include "clash/addresses/core_addresses.hpp"
#include "clash/core_process.hpp"
#include "clash/startup_cleanup.hpp"
#include "commands/connection/connection.hpp"
#include "config/settings.hpp"
#include "framework/assets/serve.hpp"
#include "framework/environment.hpp"
#include "framework/freed_memory.hpp"
#include "framework/http/client.hpp"
#include "framework/logging.hpp"
#include "framework/qt/paths.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/view/remote_view.hpp"
#include "framework/view_host/supervisor.hpp"
#include "lib/dispatcher.hpp"
#include "lib/e2e_hooks.hpp"
#include "lib/embedded_assets.hpp"
#include "lib/permissions.hpp"
#include "lib/program_calls.hpp"
#include "lib/runtime_host.hpp"
#include "lib/tray.hpp"
#include "proxy/linux/desktop_proxy.hpp"
#include "proxy/windows/system_proxy.hpp"
#include "proxy_mode/groups.hpp"
#include "subscription_scheduler/scheduler.hpp"
#include "user_agent/user_agent.hpp"

namespace velq::lib {

namespace asio = boost::asio;
using shell::Application;

namespace {

auto logger() { return velq::log::get("velquarrine_dero_lib"); }

// The program path, which the autostart scan includes.
std::string& program_path() {
    static std::string path;
    return path;
}

// A launch that only asks for a text, or whose command line is refused, ends here: before the
// logger, the application and the single-instance lock exist.
void answer_command_line(int argc, char** argv) {
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const CommandLine line = read_command_line(args);
    int code = 0;
    switch (line.action) {
        case CommandLine::Action::Run: return;
        case CommandLine::Action::Help: std::fputs(usage_text().c_str(), stdout); break;
        case CommandLine::Action::Version: std::fputs(version_text().c_str(), stdout); break;
        case CommandLine::Action::Refuse:
            std::fprintf(stderr, "%s\n", line.error.c_str());
            code = 2;
            break;
    }
    // A closed or full standard output is a failure, as GNU programs report it.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) code = code == 0 ? 1 : code;
    std::fflush(stderr);
    std::exit(code);
}

[[noreturn]] void fatal(const std::string& message, int code) {
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    std::fflush(nullptr);
    http::finish_library_ahead();
    std::exit(code);
}

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// How long the exit waits for the system proxy to be given back.
constexpr std::chrono::milliseconds kQuitGiveBackBound = std::chrono::seconds(3);

struct ContextJob {
    std::optional<std::expected<AppContext, std::string>> result;
    bool panicked = false;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result.emplace(build_app_context(WEB_ASSET_TABLE));
    } catch (...) {
        job->panicked = true;
    }
    return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_context_on_own_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
        pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
        fatal("cannot create the thread that builds the application context", 1);
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (job.panicked || !job.result || !*job.result) {
        std::string cause = job.result && !*job.result ? ": " + job.result->error() : std::string();
        fatal("the generated application context panicked during creation" + cause, 101);
    }
    return std::move(**job.result);
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& args) {
    using Action = CommandLine::Action;
    const auto refuse = [](std::string_view what, const std::string& arg) {
        return CommandLine{Action::Refuse, fmt::format("velquarrine: {} '{}'; see 'velquarrine --help'", what, arg)};
    };
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended) return refuse("unexpected argument", arg);
        if (arg == "--help" || arg == "-h") return {Action::Help, {}};
        if (arg == "--version") return {Action::Version, {}};
        if (arg == kAutostartArg) continue;
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // The toolkit's own: a session manager restores the program with "-session <id>".
        if (arg == "-session" || arg == "--session") {
            if (++i == args.size()) return refuse("missing value of option", arg);
            continue;
        }
        if (arg.size() > 1 && arg.front() == '-') return refuse("unrecognized option", arg);
        return refuse("unexpected argument", arg);
    }
    return {Action::Run, {}};
}

std::string usage_text() {
    return "Usage: velquarrine [--autostart]\n"
           "  or:  velquarrine --help | --version\n"
           "Rule-based proxy client for the mihomo core: runs the core on the nodes of your\n"
           "subscription and points the desktop's proxy setting at it.\n"
           "\n"
           "      --autostart  start with the window hidden, as the desktop's login start does\n"
           "  -h, --help       display this help and exit\n"
           "      --version    output version information and exit\n"
           "\n"
           "A second launch shows the window of the one already running. The mihomo core is\n"
           "not included: velquarrine(1) says where it goes, and lists the environment.\n";
}

std::string version_text() { return fmt::format("velquarrine {}\n", app_info::APP_VERSION); }

bool has_autostart_flag(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == kAutostartArg) return true;
    }
    return false;
}

std::shared_ptr<proxy::SystemProxySwitch> program_proxy_switch(const Application& app) {
    // Tests that need Windows' semantics on Linux keep the stand-in's file.
    if (!env::variable("VELQUARRINE_PROXY_STORE").value_or("").empty()) return proxy_windows::lan_system_proxy_switch();
    const auto data_dir = app.data_dir();
    const auto saved = data_dir ? config::app_configs_dir(*data_dir) / "desktop-proxy.json" : std::filesystem::path();
    auto options = proxy_linux::session_desktop_proxy_options(saved, clash::kCoreSocksPort);
    // The page shows it as an error notice; the log has it as well. The start-up's clean-up
    // tells before the page listens: the notice waits for it.
    options.tell_user = [app](const std::string& text) {
        try {
            app.emit_kept("proxy-mode-error", text);
        } catch (const std::exception&) {
        }
    };
    // A connect that meets the quit ends before its next write; the quit's give-back follows it.
    options.stopping = [app] {
        const auto* state = app.try_fetch<config::AppState>();
        return state != nullptr && state->core_state.shutting_down.load();
    };
    return proxy_linux::desktop_system_proxy_switch(std::move(options));
}

Seams program_seams(Application app) {
    return Seams{.system_proxy = program_proxy_switch(app),
                 .tray = program_tray(),
                 .core = program_core_seams(),
                 .profiles = std::make_shared<proxy_mode::ProfileReader>(rt::steady_clock()),
                 .clipboard = shell::desktop_clipboard()};
}

std::expected<void, std::string> setup_app(Application app, rt::Clock::time_point start_instant, Seams seams) {
    // Before anything is registered or started: a missing seam refuses the whole setup.
    if (auto installed = install_seams(app, std::move(seams)); !installed) return installed;

    std::vector<std::string> args{program_path()};
    args.insert(args.end(), app.args().begin(), app.args().end());
    const bool autostart = has_autostart_flag(args);

    // The program's tasks and its modules reach the runtime through the registry.
    if (app.try_fetch<rt::Runtime>() == nullptr) config::register_runtime(app, runtime());

    auto state = config::load_app_state(app);
    if (!state) fatal(state.error(), 101);
    const auto cookie_path = config::app_configs_dir((*state)->data_dir) / "cookies.json";
    app.register_state(std::move(*state));
    auto auth = std::make_shared<auth::AuthState>(cookie_path, api_client::build_api_client(cookie_path));
    // The first request (the account refresh, or the sign-in) then finds the HTTP library open.
    http::load_library_ahead();
    // The update flow reaches the account through this one seam, built here and handed in.
    auto account = service_account(auth);
    if (auto installed = install_account(app, {.state = std::move(auth), .update = account}); !installed) {
        return installed;
    }

    app.register_state(std::make_shared<power_monitor::PowerMonitor>(start_power_monitor(app)));

    config::app_runtime(app).spawn(subscription_scheduler::run_subscription_scheduler(
        core_context(app), start_instant, subscription_scheduler::SchedulerOptions(std::move(account))));
    config::app_runtime(app).spawn(clash::await_startup_proxy_cleanup(core_context(app)));

    if (auto tray = create_tray(app); !tray) return tray;

    if (autostart) {
        hide_main_window(app);
        logger()->info(kAutostartLogLine);
    }

    app.listen("mihomo-ready", [app](const shell::Event&) { on_core_ready_event(app); });
    app.listen("mihomo-exit", [app](const shell::Event&) { on_core_state_event(app); });
    app.listen("mihomo-status", [app](const shell::Event&) { on_core_state_event(app); });

    spawn_core_health_loop(app);
    return {};
}

// The main window in the window's own process (velquarrine-view, beside the program): kept on
// the program's runtime, ended once hidden for the settings' release delay. A window that
// cannot be started is told in the tray's tooltip until one starts.
std::shared_ptr<shell::WindowHost> main_window_host(Application app, shell::WindowHostCalls calls) {
    view_host::SupervisorOptions options;
    auto exe = shell::current_executable();
    options.program = (exe ? exe->parent_path() : std::filesystem::path(".")) / "velquarrine-view";
    options.environment = view_host::forwarded_environment();
    // The window is the program's to the desktop: X11 matches it to the desktop entry by its
    // class, whose instance part the toolkit takes from this name (else the view's file name).
    if (exe && !env::variable("RESOURCE_NAME"))
        options.environment.emplace_back("RESOURCE_NAME", exe->filename().string());
    if (auto data_dir = app.data_dir()) {
        options.release_delay = config::window_release_delay(config::load_settings_json(*data_dir));
    }
    logger()->info("the window runs in its own process ({}), released {} s after it is hidden",
                   options.program.string(),
                   std::chrono::duration_cast<std::chrono::seconds>(options.release_delay).count());
    // Weak: the host is the application's own, and must not keep it alive. Reports come one at a
    // time on the supervisor's strand, so the pid seen last needs no lock.
    auto on_status = [weak = shell::WeakApplication(app), view_pid = 0](const view_host::ViewStatus& status) mutable {
        // A view that ended (released, or gone by itself) leaves freed what served it: the
        // channel's buffers and the heaps of the threads that ran its calls. The program then
        // stays hidden for hours, so they go back now, after what the main thread still had
        // queued for that view.
        const bool ended = view_pid != 0 && status.pid == 0;
        view_pid = status.pid;
        auto app = weak.lock();
        if (!app) return;
        const bool failed = status.state == view_host::ViewState::Failed;
        std::string tooltip = failed ? fmt::format("{}: {}", kTrayTooltip, status.error) : std::string(kTrayTooltip);
        app->run_on_main_thread([weak, tooltip = std::move(tooltip), ended] {
            auto app = weak.lock();
            if (!app) return;
            if (auto tray = app->tray(kTrayId); tray && tray->tooltip() != tooltip) tray->set_tooltip(tooltip);
            if (ended) shell::return_freed_memory();
        });
    };
    return shell::make_view_window_host(runtime().executor(), rt::steady_clock(), std::move(options), std::move(calls),
                                        std::move(on_status));
}

void on_main_window_event(shell::Window window, shell::WindowEvent& event) {
    if (window.label() != "main" || event.kind != shell::WindowEventKind::CloseRequested) return;
    event.prevent_default();
    close_main_window(window.app());
}

void on_second_instance(Application app, shell::SecondLaunch launch) {
    if (app.window("main")) present_main_window(app, std::move(launch.activation_token));
}

namespace {

// The exit's give-back of the system proxy, started by the first exit event.
struct QuitGiveBack {
    QuitGiveBack(std::shared_future<proxy::Outcome> d, std::chrono::steady_clock::time_point by)
        : done(std::move(d)), deadline(by) {}
    std::shared_future<proxy::Outcome> done;
    std::chrono::steady_clock::time_point deadline;
};

}  // namespace

void on_run_event_exit(Application app, shell::RunEvent) {
    // Both run events (exit requested, exit) take the same steps.
    if (auto* monitor = app.try_fetch<power_monitor::PowerMonitor>()) monitor->task.abort();
    auto* state = app.try_fetch<config::AppState>();
    if (state == nullptr) return;
    state->core_state.shutting_down.store(true);
    // The give-back runs once, off this thread, as a system-proxy job: a connect running now
    // stops before its next write and the give-back takes back what it wrote; one that starts
    // later finds the shutdown mark. The exit waits for it at most kQuitGiveBackBound in all.
    // Kept in the application's states: once for this application, not once for the process.
    auto* give_back = app.try_fetch<QuitGiveBack>();
    if (give_back == nullptr) {
        app.register_state(std::make_shared<QuitGiveBack>(commands::start_quit_give_back(core_context(app)),
                                                          std::chrono::steady_clock::now() + kQuitGiveBackBound));
        give_back = &app.fetch<QuitGiveBack>();
    }
    if (give_back->done.wait_until(give_back->deadline) != std::future_status::ready) {
        logger()->warn("the system proxy was not given back within {} s; the next start gives it back",
                       std::chrono::duration_cast<std::chrono::seconds>(kQuitGiveBackBound).count());
    } else if (const auto& given = give_back->done.get(); !given) {
        logger()->warn("system proxy give-back on exit failed: {}", given.error());
    }
    (void)clash::stop_core(state->core_state);
}

void run(int argc, char** argv, LocalWindowsFactory local_windows) {
    // Without the web engine here there is no start-up for the malloc settings to slow, and
    // taken before the first thread they keep every thread to the two shared heaps: each
    // thread that starts with its own keeps that heap's pages for the life of the program.
    if (!local_windows) shell::adopt_malloc_settings();
    const auto start_instant = rt::steady_clock().now();
    answer_command_line(argc, argv);
    velq::log::init_console_logger();
    if (argc > 0) program_path() = argv[0];

    AppContext context = build_context_on_own_thread();
    for (auto& window : context.config.windows) window.user_agent = user_agent::USER_AGENT();

    // Tasks run on this runtime for the whole life of the event loop.
    auto runtime_owner = std::make_unique<rt::Runtime>(program_runtime_options());
    set_runtime(runtime_owner.get());

    shell::AppConfig shell = shell_config(context.config);
    shell.window_icon = {static_cast<int>(context.default_window_icon.width),
                         static_cast<int>(context.default_window_icon.height), context.default_window_icon.rgba};
    shell::Builder builder(std::move(shell));
    builder.single_instance(on_second_instance);
    builder.autostart_args({kAutostartArg});
    builder.assets(embedded_asset_source(*context.assets));
    builder.content_policy(content_policy(*context.assets));
    builder.permissions(std::move(context.permissions));
    builder.setup([start_instant](Application app) { return setup_app(app, start_instant, program_seams(app)); });
    builder.on_window_event(on_main_window_event);
    if (local_windows) {
        builder.local_windows(local_windows());
    } else {
        builder.window_host("main", main_window_host);
    }
    // The dispatcher answers from memory or starts a task: it never needs the main thread.
    builder.any_thread_invoke_handler(invoke_handler);
    if (e2e_hooks_enabled()) {
        builder.invoke_handler([](Application app, const shell::CommandRequest& request) {
            return invoke_handler(app, request) || handle_e2e_command(app, request);
        });
        builder.on_run_event([](Application app, shell::RunEvent event) {
            on_run_event_exit(app, event);
            print_run_event(event);
        });
    } else {
        builder.invoke_handler(invoke_handler);
        builder.on_run_event(on_run_event_exit);
    }
    const int code = builder.run(argc, argv);

    runtime_owner->stop();
    runtime_owner->join();
    set_runtime(nullptr);
    runtime_owner.reset();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    http::finish_library_ahead();
    std::exit(code);
}

}  // namespace velq::lib
