// A small program on the framework, driven by the end-to-end test through the page.

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_program.hpp"
#include "framework/logging.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/web/web_engine.hpp"

namespace {

using nlohmann::json;
using velq::shell::Application;

// A variable set to an empty string counts as unset and gives the fallback.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value ? value : fallback;
}

// Shared by the command handler, the "tick" listener and the second-launch callback, each of which
// takes the mutex before touching a member.
struct DemoState {
    std::mutex mutex;
    json second_instances = json::array();
    json program_events = json::array();
    // Calls to "hold", answered by "release" in the order they came.
    std::vector<velq::shell::Responder> held;
};

// Returns true when the name is one of the program's commands, even if the answer is a rejection
// or comes later from another thread. False means the name is unknown and no answer was given
// here. A responder can be copied and kept, which the threaded and held commands rely on.
bool handle(Application app, const velq::shell::CommandRequest& request) {
    const auto& name = request.name();
    const auto responder = request.responder();
    if (name == "echo") {
        responder.resolve(request.args());
    } else if (name == "fail") {
        responder.reject("failure text");
    } else if (name == "typed") {
        auto enabled = request.bool_arg("enabled");
        // The comma expression rejects and then returns true: a bad argument is still a handled
        // command.
        if (!enabled) return responder.reject(enabled.error()), true;
        auto port = request.u16_arg("port");
        if (!port) return responder.reject(port.error()), true;
        responder.resolve(json{{"enabled", *enabled}, {"port", *port}});
    } else if (name == "emit") {
        velq::e2e::emit_from_thread(app, request);
    } else if (name == "emit_kept") {
        velq::e2e::emit_from_thread(app, request, true);
    } else if (name == "slow_echo") {
        // The thread is detached and may outlive this call, so it owns copies of the responder and
        // the arguments and does not refer to the request.
        std::thread([responder, args = request.args()] { responder.resolve(args); }).detach();
    } else if (name == "slow") {
        std::thread([responder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            responder.resolve("late");
        }).detach();
    } else if (name == "hold") {
        auto& state = app.fetch<DemoState>();
        std::lock_guard lock(state.mutex);
        // The position in the vector is the index that "release" takes. Entries are not removed,
        // so the third held call stays at index 2 whatever was released before it.
        state.held.push_back(responder);
    } else if (name == "release") {
        // Answers held call `index` with `value`, whichever page made it.
        auto& state = app.fetch<DemoState>();
        std::unique_lock lock(state.mutex);
        // Without an "index" argument the oldest held call is answered.
        const auto index = request.args().value("index", std::size_t{0});
        if (index >= state.held.size()) return responder.reject("nothing held at that index"), true;
        // Copied while locked, because another "hold" may grow the vector and move its elements.
        // The lock is dropped before answering, so the responder does not run under the mutex.
        const auto held = state.held[index];
        lock.unlock();
        // Two promises are settled here: the held call gets the value, null if none was given, and
        // the releasing call gets null.
        held.resolve(request.args().value("value", json()));
        responder.resolve_null();
    } else if (name == "drop") {
        // Taken but never answered: the framework settles the page's promise.
    } else if (name == "window_state") {
        auto window = app.window("main");
        // A missing window is answered with null and not as an error, so the page can tell it from
        // a hidden one.
        if (!window) return responder.resolve_null(), true;
        responder.resolve(json{{"visible", window->is_visible()}, {"minimized", window->is_minimized()}});
    } else if (name == "close_main") {
        auto window = app.window("main");
        if (window) (void)window->close();
        responder.resolve_null();
    } else if (name == "program_events" || name == "second_instances") {
        auto& state = app.fetch<DemoState>();
        // Callbacks append to both lists, so the lock is held while the chosen one is handed to
        // the responder.
        std::lock_guard lock(state.mutex);
        responder.resolve(name == "program_events" ? state.program_events : state.second_instances);
    } else if (name == "tray_click") {
        auto tray = app.tray("main-tray");
        // False covers both a missing tray and a click that was not accepted.
        bool clicked = tray && tray->click(request.args().value("id", ""));
        responder.resolve(clicked);
    } else if (name == "tray_update") {
        // Changes of every kind, from another thread, as the program's tasks make them.
        std::thread([app, responder] {
            auto tray = app.tray("main-tray");
            // The chain stops at the first failure, and its order matters: the "nodes" submenu
            // must exist before it gets children, and "node:b" before it can be checked.
            bool ok = tray && tray->set_text("show", "Show window").has_value() &&
                      tray->append("", velq::shell::MenuEntry::submenu("nodes", "Nodes", {})).has_value() &&
                      tray->set_children("nodes", {velq::shell::MenuEntry::check("node:a", "A", true),
                                                   velq::shell::MenuEntry::check("node:b", "B", false)})
                          .has_value() &&
                      tray->set_checked("node:b", true).has_value() && tray->set_enabled("nodes", false).has_value();
            if (tray) tray->set_tooltip("Velquarrine (connected)");
            // Answers false if a step failed, otherwise the number of entries menu() returns.
            responder.resolve(ok ? json(tray->menu().size()) : json(false));
        }).detach();
    } else if (name == "exit") {
        // Answered before the exit is requested, so the reply does not have to race the shutdown.
        // "restart" keeps the same order.
        responder.resolve_null();
        app.exit(request.args().value("code", 0));
    } else if (name == "restart") {
        responder.resolve_null();
        app.restart();
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    velq::log::init_console_logger();
    velq::shell::AppConfig config;
    config.identifier = env_or("VELQ_DEMO_IDENTIFIER", "app.velquarrine.shell-demo");
    config.product_name = "Velquarrine Demo";
    config.version = "0.0.1";
    velq::shell::WindowConfig main_window;
    main_window.title = "Velquarrine";
    main_window.width = 900;
    main_window.height = 640;
    main_window.min_width = 720;
    main_window.min_height = 540;
    main_window.user_agent = env_or("VELQ_DEMO_USER_AGENT", "Velquarrine-Desktop/0.0.1");
    // The window has to be in the config before the builder is made from it.
    config.windows.push_back(main_window);

    velq::shell::Builder builder(config);
    builder.local_windows(velq::shell::web_engine_windows());
    builder.single_instance([](Application app, velq::shell::SecondLaunch launch) {
        {
            // This inner scope releases the mutex before the window calls below, so they do not
            // run under the lock.
            auto& state = app.fetch<DemoState>();
            std::lock_guard lock(state.mutex);
            state.second_instances.push_back(
                json{{"args", launch.args}, {"cwd", launch.cwd}, {"token", launch.activation_token}});
        }
        // Closing the main window only hides it, so a second launch has to show it again as well
        // as unminimize and focus it.
        if (auto window = app.window("main")) {
            (void)window->unminimize();
            (void)window->show();
            (void)window->set_focus();
        }
    });
    builder.autostart_args({"--autostart"});
    builder.setup([](Application app) -> std::expected<void, std::string> {
        // Registered before the listener is added, since the listener fetches this state when a
        // "tick" arrives.
        app.register_state(std::make_shared<DemoState>());
        app.listen("tick", [app](const velq::shell::Event& event) {
            auto& state = app.fetch<DemoState>();
            std::lock_guard lock(state.mutex);
            // The payload arrives as JSON text. It is parsed so that "program_events" returns a
            // structure and not a quoted string.
            state.program_events.push_back(json{{"name", event.name}, {"payload", json::parse(event.payload)}});
        });
        velq::shell::TrayConfig tray;
        tray.id = "main-tray";
        tray.tooltip = "Velquarrine";
        tray.menu = {velq::shell::MenuEntry::item("show", "Show"), velq::shell::MenuEntry::separator(),
                     velq::shell::MenuEntry::item("quit", "Quit")};
        auto created = app.create_tray(std::move(tray), [](Application app, const std::string& id) {
            // Only "quit" has an effect here; clicks on other entries are accepted without action.
            if (id == "quit") app.exit(0);
        });
        if (!created) return std::unexpected(created.error());
        // Reached only once the tray exists, so this line in the log marks a complete setup.
        velq::e2e::say("demo", "setup done");
        return {};
    });
    builder.on_window_event([](velq::shell::Window window, velq::shell::WindowEvent& event) {
        // A close request on the main window turns into hiding it, which keeps the page and the
        // program running. Leaving takes the "exit" command or the tray's "quit". Other windows
        // close as usual.
        if (window.label() == "main" && event.kind == velq::shell::WindowEventKind::CloseRequested) {
            event.prevent_default();
            (void)window.hide();
        }
    });
    builder.invoke_handler(handle);
    builder.on_run_event([](Application, velq::shell::RunEvent event) {
        // The exit code is the detail, so an exit with code 3 is logged as "exit 3".
        velq::e2e::say_run_event("demo", event, std::to_string(event.code));
    });
    return builder.run(argc, argv);
}
