#pragma once
// Internals shared by the Qt implementation files; not for the program.

#include <atomic>
#include <limits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <QIcon>
#include <QLocalServer>
#include <QLockFile>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

#include "framework/qt/acl.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/main_thread.hpp"
#include "framework/qt/page_calls.hpp"
#include "framework/qt/single_instance.hpp"
#include "framework/qt/local_windows.hpp"
#include "framework/qt/window_host.hpp"

namespace velq::shell::detail {

// Runs the program's event listeners in order on one thread of their own.
class EventWorker {
public:
    ~EventWorker();
    void start();
    void post(std::function<void()> fn);
    void stop();
    // The worker's thread (default id before start).
    std::thread::id thread_id();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// The icon as the toolkit takes it; null when the image is empty or its size does not add up.
QIcon to_qicon(const RgbaIcon& icon);

// Whether the application runs on a Wayland compositor (else X11 or offscreen).
bool on_wayland();

// Whether a StatusNotifierItem host is on the session bus (org.kde.StatusNotifierWatcher with
// a host registered), followed as hosts come and go.
class TrayHostWatch : public QObject {
    Q_OBJECT

public:
    explicit TrayHostWatch(QObject* parent);
    bool present() const { return present_; }
    // Called on the main thread whenever presence changes.
    void on_change(std::function<void(bool)> callback) { on_change_ = std::move(callback); }

private Q_SLOTS:
    void host_registered();

private:
    void query();
    void set(bool present);

    bool present_ = false;
    std::function<void(bool)> on_change_;
};

// Sends desktop notifications and routes the server's ActionInvoked and ActivationToken
// signals back to the callback of the notification they belong to.
class Notifier : public QObject {
    Q_OBJECT

public:
    using OnAction = std::function<void(const std::string& key, const std::string& token)>;
    Notifier(std::string app_name, std::string icon, QObject* parent);
    void show(DesktopNotice notice, OnAction on_action);

private Q_SLOTS:
    void action_invoked(uint id, const QString& key);
    void activation_token(uint id, const QString& token);
    void closed(uint id, uint reason);

private:
    void send(const DesktopNotice& notice, bool with_actions, OnAction on_action);

    std::string app_name_;
    std::string icon_;
    bool connected_ = false;
    std::map<uint, OnAction> waiting_;
    std::map<uint, std::string> tokens_;
};

// Mirrors one TrayIcon model into QSystemTrayIcon + QMenu on the main thread. `status_notifier`:
// the host is a StatusNotifierItem host (its menu goes over DBusMenu; clicks on the icon come as
// Activate, ContextMenu and SecondaryActivate); else an X11 system tray.
class TrayAdapter : public QObject {
public:
    TrayAdapter(std::shared_ptr<TrayIcon> model, std::shared_ptr<MainThread> main, bool status_notifier,
                std::function<void(TrayActivation)> on_activate, QObject* parent);
    void sync();

private:
    void rebuild(QMenu* menu, const std::vector<MenuEntry>& entries);
    void update(const std::vector<MenuEntry>& entries);

    std::shared_ptr<TrayIcon> model_;
    std::shared_ptr<MainThread> main_;
    std::function<void(TrayActivation)> on_activate_;
    std::shared_ptr<std::atomic<bool>> pending_;
    QSystemTrayIcon* icon_ = nullptr;
    std::unique_ptr<QMenu> menu_;
    std::map<std::string, QAction*> actions_;
    std::string shape_;
    std::string icon_path_;
    std::size_t icon_size_ = 0;
};

// The single-instance lock on a file, held while this object lives. Elsewhere than Windows an
// advisory lock that the system drops with its process, so a crashed holder leaves nothing stale
// and taking it writes nothing: QLockFile writes its file and syncs it to disk, which on a busy
// disk held the program's start up for tens of milliseconds.
class InstanceLock {
public:
    explicit InstanceLock(const std::filesystem::path& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // Takes the lock unless another holder has it; never waits.
    bool try_lock();

private:
#ifdef _WIN32
    QLockFile file_;
#else
    std::filesystem::path path_;
    int fd_ = -1;
#endif
};

// The lock and local socket of the single-instance guard.
class InstanceGuard {
public:
    enum class Role { Primary, Handed, Failed };
    struct Outcome {
        Role role;
        std::string error;
    };

    // The lock and the socket are named by `key` inside `dir` (see instance_dir).
    InstanceGuard(std::string key, std::filesystem::path dir);
    ~InstanceGuard();
    // Primary: owns the lock and listens. Handed: the running instance took the message.
    Outcome acquire(const InstanceMessage& message);
    void on_message(std::function<void(InstanceMessage)> callback);

    std::filesystem::path lock_path() const;
    // The socket's full path (a pipe's name on Windows).
    QString server_name() const;

private:
    std::string key_;
    std::filesystem::path dir_;
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void(InstanceMessage)> callback_;
};

}  // namespace velq::shell::detail

namespace velq::shell {

struct Window::Impl {
    std::string label;
    std::weak_ptr<Application::Impl> app;
    QPointer<QWidget> widget;  // main thread only; a page of this process (LocalWindows)
    // Set for a window that runs in the window's own process (no widget here).
    std::shared_ptr<WindowHost> remote;
    // With `remote`: a web window for an outside page built there (the main window otherwise).
    bool web = false;
    // The program asked it to show or hide: a visible window is not shown after setup then.
    std::atomic<bool> asked{false};
    std::atomic<bool> visible{false};
    std::atomic<bool> minimized{false};
    std::atomic<bool> active{false};
    std::atomic<double> pixel_ratio{1.0};
};

struct Application::Impl : std::enable_shared_from_this<Application::Impl> {
    AppConfig config;
    std::vector<std::string> args;
    StateRegistry states;
    std::shared_ptr<detail::MainThread> main = std::make_shared<detail::MainThread>();
    detail::EventWorker events;

    std::mutex listeners_mutex;
    std::map<ListenerId, std::pair<std::string, std::shared_ptr<std::function<void(const Event&)>>>> listeners;
    std::atomic<ListenerId> next_listener{1};

    std::mutex trays_mutex;
    std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays;

    std::vector<std::string> autostart_args;
    PermissionSet permissions = default_permission_set();
    CommandHandler command_handler;
    CommandHandler any_thread_handler;
    // Set once setup has run: the any-thread handler may need what setup registers.
    std::atomic<bool> set_up{false};
    std::function<void(Window, WindowEvent&)> window_hook;
    std::function<void(Application, RunEvent)> run_hook;

    // Main thread only.
    std::map<std::string, std::shared_ptr<Window::Impl>, std::less<>> windows;
    // The web engine of this process, when its windows run here (Builder::local_windows).
    std::shared_ptr<detail::LocalWindows> local;
    // The page's window when it runs in a process of its own; set before the loop starts, let
    // go as the loop ends, read by emit from any thread.
    std::mutex window_host_mutex;
    std::shared_ptr<WindowHost> window_host;
    // Kept events (emit_kept) no page listened to yet, in the order they came: each goes to the
    // page's first listener of its name.
    std::vector<std::pair<QString, QString>> kept_events;
    std::vector<QPointer<detail::TrayAdapter>> tray_adapters;
    // Trays made before the desktop had a host for them, with their click handlers.
    std::vector<std::pair<std::shared_ptr<TrayIcon>, std::function<void(TrayActivation)>>> trays_waiting;
    QPointer<detail::TrayHostWatch> tray_host;
    QPointer<detail::Notifier> notifier;
    bool exit_started = false;
    bool restart_requested = false;
    // Headless applications have no loop to end: an exit runs both run events at once.
    bool headless = false;
    std::atomic<int> headless_exit_code{std::numeric_limits<int>::min()};

    Application handle() { return Application(shared_from_this()); }
    void emit_text(std::string_view event, std::string payload, bool kept = false);
    void request_exit(int code, bool restart);
    // Main thread: raises ExitRequested once; false when an exit had already begun.
    bool begin_exit(int code, bool restart);
    // Main thread: gives the waiting trays their icons once a host is there.
    void attach_waiting_trays();
};

namespace detail {

// Hands `request` to `handler` (none takes nothing): whether it took the call. A handler that
// throws has the call rejected with its reason, and took it.
bool offer_command(const CommandHandler& handler, Application app, const CommandRequest& request);

// The widget behind a window handle (null once it is gone), for the framework's own units.
struct WindowAccess {
    static QWidget* widget(const Window& window) { return window.impl_->widget.data(); }
};

}  // namespace detail

}  // namespace velq::shell
