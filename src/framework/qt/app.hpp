#pragma once
// The application: one event loop on the main thread, windows by label with web views on the
// application scheme, a command channel from the main window's page, application events, a
// typed state registry, a tray, single instance, autostart, URL opener, exit and restart.
//
//   velq::shell::Builder builder(config);
//   builder.single_instance(on_second).setup(setup).on_window_event(on_window)
//          .invoke_handler(handler).assets(source);
//   return builder.run(argc, argv, on_run_event);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/qt/acl.hpp"
#include "framework/qt/assets.hpp"
#include "framework/qt/autostart.hpp"
#include "framework/qt/command.hpp"
#include "framework/qt/rgba_icon.hpp"
#include "framework/qt/state.hpp"
#include "framework/qt/tray.hpp"
#include "framework/qt/web_window_config.hpp"
#include "framework/qt/window_host.hpp"

namespace velq::shell {

// Pages of the application are served as velquarrine://localhost/<path>.
inline constexpr const char* kAppScheme = "velquarrine";
inline constexpr const char* kAppHost = "localhost";

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string url = "index.html";  // a path on the application scheme
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    std::string user_agent;  // empty: the web engine's own
};

struct AppConfig {
    std::string identifier;    // names the data folder, the web storage and the instance lock
    std::string product_name;  // application name, autostart entry
    std::string version;
    // The desktop entry's id without ".desktop": the Wayland app id, what the desktop matches
    // windows to its entry by, and the icon's name; empty leaves the toolkit's default.
    std::string desktop_id;
    std::vector<WindowConfig> windows;  // created at start; the one labelled "main" gets the channel
    RgbaIcon window_icon;               // every window's icon; empty keeps the toolkit's own
};

class Application;

namespace detail {
struct WindowAccess;
class LocalWindows;
}  // namespace detail

struct Event {
    std::string name;
    std::string payload;  // JSON text
};

using ListenerId = std::uint64_t;

enum class RunEventKind { ExitRequested, Exit };

struct RunEvent {
    RunEventKind kind;
    int code = 0;
};

enum class WindowEventKind { CloseRequested };

// A later launch of the program, handed over by the single-instance guard.
struct SecondLaunch {
    std::vector<std::string> args;  // program name excluded
    std::string cwd;
    std::string activation_token;  // empty when the launcher gave none
};

// How the user touched the tray icon (StatusNotifierItem: Activate, ContextMenu,
// SecondaryActivate).
enum class TrayActivation { Primary, Context, Secondary };

// A desktop notification (org.freedesktop.Notifications).
struct DesktopNotice {
    std::string title;
    std::string body;
    // Buttons as (key, label), offered only where the server shows actions.
    std::vector<std::pair<std::string, std::string>> actions;
};

struct WindowEvent {
    WindowEventKind kind;
    // For CloseRequested: keeps the window open.
    void prevent_default() { prevented = true; }
    bool prevented = false;
};

// A window by label. Copyable; outliving the window is safe (operations then fail).
// Window operations run on the main thread: called from another thread they are handed to it
// and answer ok without waiting.
class Window {
public:
    const std::string& label() const;
    Application app() const;

    std::expected<void, std::string> show() const;
    std::expected<void, std::string> hide() const;
    std::expected<void, std::string> minimize() const;
    std::expected<void, std::string> unminimize() const;
    std::expected<void, std::string> set_focus() const;
    // Shows the window when hidden (as a new toplevel) and brings it to the front, focused.
    // `activation_token` is a launcher's token (see launch_activation_token): on Wayland the
    // compositor raises a window only for one, so without it a shown window that is not the
    // active one is mapped anew, which every compositor puts in front; on X11 it is the
    // startup id the activation is sent with.
    std::expected<void, std::string> present(std::string activation_token = {}) const;
    // Closes for real (the window-event hook is still asked).
    std::expected<void, std::string> close() const;

    // Main thread only. Sets a cookie in the window's web profile; cookies set before a load
    // go with its first request.
    std::expected<void, std::string> set_cookie(const WebCookie& cookie) const;
    // Main thread only. Loads an absolute address in the window's web view.
    std::expected<void, std::string> load_url(std::string_view url) const;

    // Safe from any thread: the state as of the main thread's last change.
    bool is_visible() const;
    bool is_minimized() const;
    // Whether it has the keyboard focus.
    bool is_active() const;
    // The device pixel ratio the page was last laid out at.
    double device_pixel_ratio() const;

    // The window's icon as the toolkit shows it ({0, 0, {}} without one). Main thread.
    RgbaIcon icon() const;

    struct Impl;
    explicit Window(std::shared_ptr<Impl> impl);

private:
    friend struct detail::WindowAccess;
    std::shared_ptr<Impl> impl_;
};

// The application handle: copyable, every copy is the same application. Safe from any thread
// unless a member says otherwise.
class Application {
public:
    const AppConfig& config() const;
    // The process arguments, program name excluded.
    const std::vector<std::string>& args() const;

    // ---- state registry
    StateRegistry& states() const;
    template <class T>
    bool register_state(std::shared_ptr<T> value) const {
        return states().register_state<T>(std::move(value));
    }
    template <class T>
    T& fetch() const {
        return states().fetch<T>();
    }
    template <class T>
    T* try_fetch() const {
        return states().try_fetch<T>();
    }

    // ---- application events
    // Sends to the main window's page and to the program's listeners. Never blocks: program
    // listeners run in order on the event thread, the page gets it through the main thread.
    void emit(std::string_view event, const nlohmann::json& payload) const;
    void emit_json(std::string_view event, std::string payload_json) const;
    // As emit, for a notice the user must see: when the page does not listen to `event` yet (it
    // is still loading), the event is kept and goes to the page's first listener of that name.
    void emit_kept(std::string_view event, const nlohmann::json& payload) const;
    ListenerId listen(std::string event, std::function<void(const Event&)> handler) const;
    void unlisten(ListenerId id) const;

    // ---- main thread
    // Queues `fn` on the event loop; false when the loop has ended (fn is dropped).
    bool run_on_main_thread(std::function<void()> fn) const;
    bool is_main_thread() const;

    // ---- paths
    std::expected<std::filesystem::path, std::string> data_dir() const;
    std::expected<std::filesystem::path, std::string> resource_dir() const;

    // ---- windows (main thread)
    std::optional<Window> window(std::string_view label) const;
    // Builds and shows a web window (main thread only); fails when the label is taken. Without a
    // web engine here it opens in the window host's process, which guards its navigation by the
    // label (the config's guard is not used there); the handle then forgets it once it closes.
    std::expected<Window, std::string> build_web_window(const WebWindowConfig& config) const;

    // ---- tray
    // Creates the tray icon model, and the real icon when the desktop has a tray. A tray host
    // (StatusNotifierWatcher) that appears later gets the icon then. Main thread.
    // `on_activate` hears clicks on the icon itself where the host reports them (null: a
    // primary click opens the menu where the platform lets the program place it).
    std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(
        TrayConfig config, std::function<void(Application, const std::string&)> on_menu_event,
        std::function<void(Application, TrayActivation)> on_activate = nullptr) const;
    std::shared_ptr<TrayIcon> tray(std::string_view id) const;
    // True when a tray icon of the application stands in a system tray the desktop has now.
    // Main thread.
    bool tray_shown() const;

    // ---- notifications
    // Shows a desktop notification, not waiting for the bus. `on_action` runs on the main thread
    // with the key of the button the user picked and the activation token the server sent with
    // it (empty if none). Without a session bus or notification server it only logs.
    void notify(DesktopNotice notice,
                std::function<void(Application, const std::string& key, const std::string& token)> on_action) const;

    // ---- autostart and opener
    std::expected<Autostart, std::string> autostart() const;
    // http and https addresses; with `allow_mailto`, mailto addresses as well. On the main
    // thread the answer is the opener's ("no application could open the URL"); from another
    // thread the address is only handed to the main thread and the answer cannot say whether
    // it opened, so callers that report the outcome call it on the main thread.
    std::expected<void, std::string> open_url(std::string_view url, bool allow_mailto = false) const;

    // ---- exit
    // Raises ExitRequested, then ends the loop; run() raises Exit and answers `code`.
    void exit(int code) const;
    // As exit(0), then starts the program again with the same arguments.
    void restart() const;

    struct Impl;
    explicit Application(std::shared_ptr<Impl> impl);

private:
    friend class WeakApplication;
    std::shared_ptr<Impl> impl_;
};

// A handle that does not keep the application alive: for callbacks the application's own
// state holds, which would otherwise keep it alive through itself.
class WeakApplication {
public:
    WeakApplication() = default;
    explicit WeakApplication(const Application& app) : impl_(app.impl_) {}

    // The application while some Application handle still holds it.
    std::optional<Application> lock() const {
        if (auto impl = impl_.lock()) return Application(std::move(impl));
        return std::nullopt;
    }

private:
    std::weak_ptr<Application::Impl> impl_;
};

// The program's command handler: answers true when it took the request (and will answer it
// through the responder), false when the name is not one of its commands (the page's promise
// is then rejected with "Command <name> not found"). Runs on the main thread; must not block.
// Only calls that the permission set lets through reach it (see acl.hpp).
using CommandHandler = std::function<bool(Application, const CommandRequest&)>;

// Keeps the program's and its web engine's processes (they inherit the setting) from holding
// freed memory: two malloc heaps instead of glibc's up to 8 per core, and blocks from 128 KiB
// up mapped on their own with the heap's top handed back past 128 KiB, where glibc otherwise
// raises both limits after the first big block is freed. Pages freed inside the heaps of a
// process stay resident, and in the renderer nothing trims them: about 10 MiB over the
// renderer and the browser side after a sign-in. Call first thing in main(), before any
// thread starts. A setting made from outside (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_ or GLIBC_TUNABLES) is kept. Does nothing outside glibc.
// The web engine's processes take the settings as they start; this process takes them only
// in adopt_malloc_settings(), which the shell calls once start-up is over: while the engine
// starts, blocks of 128 KiB and more mapped and unmapped one by one slowed the page's first
// paint by a fifth. A program without the engine in its process adopts them before its first
// thread instead, and keeps them out of its children's environment: a web engine it starts in
// another process chooses its own, so that its browser side, too, takes them after start-up.
enum class MallocSettingsFor { ThisProcessAndChildren, ThisProcess };
void configure_malloc(MallocSettingsFor reach = MallocSettingsFor::ThisProcessAndChildren);

// Puts the settings configure_malloc() chose in force in this process; later calls do nothing.
void adopt_malloc_settings();

class Builder {
public:
    explicit Builder(AppConfig config);
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // The first launch keeps running; a later one hands over its arguments, working directory
    // and activation token (the first runs `callback` on the main thread) and ends with code 0.
    Builder& single_instance(std::function<void(Application, SecondLaunch)> callback);
    Builder& autostart_args(std::vector<std::string> args);
    Builder& assets(std::shared_ptr<const AssetSource> source);
    // Put into every HTML page of the app scheme as a <meta> content security policy
    // (this web engine cannot add answer headers to the scheme's replies). Empty: none.
    Builder& content_policy(std::string policy);
    // What the pages may call; default_permission_set() until set.
    Builder& permissions(PermissionSet set);
    // Runs once on the main thread when the loop is ready, after the windows exist. An error
    // stops the program (message on standard error, exit code 1).
    Builder& setup(std::function<std::expected<void, std::string>(Application)> hook);
    Builder& on_window_event(std::function<void(Window, WindowEvent&)> hook);
    Builder& invoke_handler(CommandHandler handler);
    // A handler for the calls that need not wait for the main thread: once setup has run, it
    // takes each call of a window in a process of its own on the thread the call arrives on
    // (never blocking), and what it declines (false) goes on to the invoke handler on the main
    // thread. A page in this process calls the invoke handler only.
    Builder& any_thread_invoke_handler(CommandHandler handler);
    Builder& on_run_event(std::function<void(Application, RunEvent)> hook);
    // The window labelled `label` runs in a process of its own, kept by the host `make` returns
    // (made once, on the main thread, before setup): its page's calls reach the command handler
    // through the host, events go to it, and the window handle's calls are handed to it. Without
    // local windows (below), the web windows built later open in the host's process too.
    Builder& window_host(std::string label,
                         std::function<std::shared_ptr<WindowHost>(Application, WindowHostCalls)> make);
    // The web engine of this process (framework/qt/web/web_engine.hpp): the windows not handed
    // to a host, and the web windows built at run time, run here. Without it they run in the
    // host's process, and the engine is never loaded.
    Builder& local_windows(std::shared_ptr<detail::LocalWindows> windows);

    // Builds and runs the event loop; answers the exit code. Call once, from main().
    int run(int argc, char** argv);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velq::shell
