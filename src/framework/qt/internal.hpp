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
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWindow>

#include "framework/qt/acl.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/main_thread.hpp"
#include "framework/qt/page_calls.hpp"
#include "framework/qt/single_instance.hpp"
#include "framework/qt/window_host.hpp"

class QWebEngineProfile;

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

// The page's end of the command and event channels. Every call is checked against the
// permission set with the page's window label and whether the page is the app's own.
class Bridge : public QObject {
    Q_OBJECT

public:
    Bridge(std::weak_ptr<Application::Impl> app, std::string window, QWebEnginePage* page, QObject* parent);

    // Sends an application event to the page when it listens to that name; false when it does
    // not.
    bool deliver(const QString& name, const QString& payload);

public Q_SLOTS:
    // The page script calls this once its channel is up: a new load of the page, whose calls
    // carry the number answered (PageCalls). What the page before it listened to goes with it.
    int open_load();
    // Runs command `name` for call `id` of load `load`; `held` is the tag of the answer to `name`
    // the page keeps (0 for none). An answer given before this returns is returned as its reply
    // (AnswerReuse); otherwise "" and the reply comes later through `answered`.
    QString invoke(int load, int id, const QString& name, const QString& args_json, int held);

Q_SIGNALS:
    void answered(int load, int id, const QString& reply);
    void event(const QString& name, const QString& payload);

private:
    void route(const std::shared_ptr<Application::Impl>& app, const std::string& command, const QString& args_json,
               Responder responder);
    void framework_command(const CommandRequest& request);

    std::weak_ptr<Application::Impl> app_;
    std::string window_;
    QPointer<QWebEnginePage> page_;
    // Event name -> listener ids the page registered.
    std::map<QString, std::set<std::int64_t>> listening_;
    // Main thread only.
    PageCalls calls_;
};

class SchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    SchemeHandler(std::shared_ptr<const AssetSource> source, std::string content_policy, QObject* parent);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    std::shared_ptr<const AssetSource> source_;
    std::string content_policy_;
};

// Keeps the page on the application's own origin: the command channel is offered to it.
// Followed links to http and https addresses go to the user's browser instead.
class AppPage : public QWebEnginePage {
public:
    AppPage(QWebEngineProfile* profile, std::weak_ptr<Application::Impl> app, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    bool apply(const QUrl& url, bool main_frame, bool link_clicked);

    std::weak_ptr<Application::Impl> app_;
};

// The icon as the toolkit takes it; null when the image is empty or its size does not add up.
QIcon to_qicon(const RgbaIcon& icon);

// Whether the application runs on a Wayland compositor (else X11 or offscreen).
bool on_wayland();

class AppWindow : public QWebEngineView {
public:
    AppWindow(std::shared_ptr<Window::Impl> handle, QWidget* parent = nullptr);

    // See Window::present.
    void present(const std::string& activation_token);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch_surface();
    void follow_pixel_ratio();
    void activate(const std::string& token);

    std::weak_ptr<Window::Impl> handle_;
    QPointer<QWindow> watched_;
    // Asked to come forward before it was mapped: done once it is exposed.
    bool activate_when_exposed_ = false;
    std::string pending_token_;
    bool remap_queued_ = false;
};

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
    QPointer<detail::AppWindow> widget;  // main thread only
    // Set for a window that runs in the window's own process (no widget here).
    std::shared_ptr<WindowHost> remote;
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
    std::function<void(Window, WindowEvent&)> window_hook;
    std::function<void(Application, RunEvent)> run_hook;

    // Main thread only.
    std::map<std::string, std::shared_ptr<Window::Impl>, std::less<>> windows;
    QPointer<detail::Bridge> bridge;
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

// What every window widget starts with, whatever its page.
struct WindowShape {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// A window in the application's list under its label, with a widget that is deleted on close
// and leaves the list when destroyed (`context` ends that link). The caller gives it its page.
std::shared_ptr<Window::Impl> add_window(const std::shared_ptr<Application::Impl>& app, const WindowShape& shape,
                                         QObject* context);

// The widget behind a window handle (null once it is gone), for the framework's own units.
struct WindowAccess {
    static AppWindow* widget(const Window& window) { return window.impl_->widget.data(); }
};

}  // namespace detail

}  // namespace velq::shell
