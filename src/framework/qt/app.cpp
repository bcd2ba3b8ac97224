#include "framework/qt/app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QIcon>
#ifndef QT_NO_SESSIONMANAGER
#include <QSessionManager>
#endif
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <QProcess>
#else
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstring>
#endif

#include <spdlog/spdlog.h>

#include "framework/files.hpp"
#include "framework/freed_memory.hpp"
#include "framework/logging.hpp"
#include "framework/qt/exit_signals.hpp"
#include "framework/qt/internal.hpp"
#include "framework/qt/opener.hpp"
#include "framework/qt/paths.hpp"
#include "framework/qt/qt_logging.hpp"

namespace velq::shell {

namespace {

auto logger() { return velq::log::get("velq::shell"); }

}  // namespace

// ---------------------------------------------------------------- event worker

namespace detail {

EventWorker::~EventWorker() { stop(); }

void EventWorker::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                fn();
            } catch (const std::exception& e) {
                logger()->error("event listener threw: {}", e.what());
            } catch (...) {
                logger()->error("event listener threw");
            }
            lock.lock();
        }
    });
}

void EventWorker::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !thread_.joinable()) return;
        queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

std::thread::id EventWorker::thread_id() {
    std::lock_guard lock(mutex_);
    return thread_.get_id();
}

void EventWorker::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        thread = std::move(thread_);
    }
    cv_.notify_all();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

bool offer_command(const CommandHandler& handler, Application app, const CommandRequest& request) {
    if (!handler) return false;
    try {
        return handler(std::move(app), request);
    } catch (const std::exception& e) {
        logger()->error("command {} threw: {}", request.name(), e.what());
        request.responder().reject("command " + request.name() + " failed: " + e.what());
        return true;
    }
}

}  // namespace detail

// ---------------------------------------------------------------- application

void Application::Impl::emit_text(std::string_view event, std::string payload, bool kept) {
    std::vector<std::shared_ptr<std::function<void(const Event&)>>> handlers;
    {
        std::lock_guard lock(listeners_mutex);
        for (const auto& [id, entry] : listeners) {
            if (entry.first == event) handlers.push_back(entry.second);
        }
    }
    if (!handlers.empty()) {
        auto shared = std::make_shared<const Event>(Event{std::string(event), payload});
        for (auto& handler : handlers) {
            events.post([handler, shared] { (*handler)(*shared); });
        }
    }
    std::shared_ptr<WindowHost> host;
    {
        std::lock_guard lock(window_host_mutex);
        host = window_host;
    }
    if (host) {
        host->emit(std::string(event), std::move(payload), kept);
        return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    main->post([weak, name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size())),
                text = QString::fromStdString(payload), kept] {
        auto self = weak.lock();
        if (!self) return;
        const bool delivered = self->local && self->local->deliver(name, text);
        if (!delivered && kept) self->kept_events.emplace_back(name, text);
    });
}

bool Application::Impl::begin_exit(int code, bool restart) {
    if (exit_started) return false;
    exit_started = true;
    restart_requested = restart;
    if (run_hook) run_hook(handle(), RunEvent{RunEventKind::ExitRequested, code});
    return true;
}

void Application::Impl::request_exit(int code, bool restart) {
    std::weak_ptr<Impl> weak = weak_from_this();
    main->post([weak, code, restart] {
        auto self = weak.lock();
        if (!self || !self->begin_exit(code, restart)) return;
        if (self->headless) {
            if (self->run_hook) self->run_hook(self->handle(), RunEvent{RunEventKind::Exit, code});
            self->headless_exit_code = code;
            return;
        }
        QCoreApplication::exit(code);
    });
}

Application::Application(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const AppConfig& Application::config() const { return impl_->config; }
const std::vector<std::string>& Application::args() const { return impl_->args; }
StateRegistry& Application::states() const { return impl_->states; }

void Application::emit(std::string_view event, const nlohmann::json& payload) const {
    impl_->emit_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Application::emit_kept(std::string_view event, const nlohmann::json& payload) const {
    impl_->emit_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), true);
}

void Application::emit_json(std::string_view event, std::string payload_json) const {
    impl_->emit_text(event, std::move(payload_json));
}

ListenerId Application::listen(std::string event, std::function<void(const Event&)> handler) const {
    ListenerId id = impl_->next_listener.fetch_add(1);
    std::lock_guard lock(impl_->listeners_mutex);
    impl_->listeners.emplace(id, std::make_pair(std::move(event), std::make_shared<std::function<void(const Event&)>>(
                                                                      std::move(handler))));
    return id;
}

void Application::unlisten(ListenerId id) const {
    std::lock_guard lock(impl_->listeners_mutex);
    impl_->listeners.erase(id);
}

bool Application::run_on_main_thread(std::function<void()> fn) const { return impl_->main->post(std::move(fn)); }

bool Application::is_main_thread() const { return impl_->main->is_main_thread(); }

std::expected<std::filesystem::path, std::string> Application::data_dir() const {
    return resolve_data_dir(impl_->config.identifier, process_env());
}

std::expected<std::filesystem::path, std::string> Application::resource_dir() const {
    return resolve_resource_dir(process_env());
}

std::optional<Window> Application::window(std::string_view label) const {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    return Window(it->second);
}

std::expected<std::shared_ptr<TrayIcon>, std::string> Application::create_tray(
    TrayConfig config, std::function<void(Application, const std::string&)> on_menu_event,
    std::function<void(Application, TrayActivation)> on_activate) const {
    if (!impl_->main->is_main_thread()) {
        return std::unexpected(std::string("the tray must be created on the main thread"));
    }
    if (config.id.empty()) return std::unexpected(std::string("tray icon id must not be empty"));
    auto model = std::make_shared<TrayIcon>(std::move(config));
    {
        std::lock_guard lock(impl_->trays_mutex);
        if (!impl_->trays.try_emplace(model->id(), model).second) {
            return std::unexpected("tray icon '" + model->id() + "' already exists");
        }
    }
    std::weak_ptr<Impl> weak = impl_;
    if (on_menu_event) {
        model->set_menu_handler([weak, on_menu_event](const std::string& id) {
            if (auto app = weak.lock()) on_menu_event(Application(app), id);
        });
    }
    std::function<void(TrayActivation)> activate;
    if (on_activate) {
        activate = [weak, on_activate](TrayActivation how) {
            if (auto app = weak.lock()) on_activate(Application(app), how);
        };
    }
    // Without an event loop of the toolkit's there is no desktop to show it in.
    if (impl_->headless) return model;
    impl_->trays_waiting.emplace_back(model, std::move(activate));
    if (!impl_->tray_host) {
        impl_->tray_host = new detail::TrayHostWatch(qApp);
        impl_->tray_host->on_change([weak](bool present) {
            if (auto app = weak.lock(); app && present) app->attach_waiting_trays();
        });
    }
    // Qt decides once whether the desktop has a StatusNotifierItem host, the first time a tray
    // icon is asked about: on Wayland, where that is the only kind of tray, nothing asks before
    // the watch has seen a host come, so a host that comes after the program is still used.
    if (!detail::on_wayland()) impl_->attach_waiting_trays();
    if (impl_->trays_waiting.empty()) {
        logger()->debug("tray icon '{}' shown in the system tray", model->id());
    } else {
        logger()->info("no system tray on this desktop yet; the tray menu lives in its model until one comes");
    }
    return model;
}

void Application::Impl::attach_waiting_trays() {
    const bool host = tray_host && tray_host->present();
    // On X11 a tray is also the system-tray selection of the display (XEmbed).
    if (!host && (detail::on_wayland() || !QSystemTrayIcon::isSystemTrayAvailable())) return;
    for (auto& [model, activate] : trays_waiting) {
        tray_adapters.emplace_back(new detail::TrayAdapter(model, main, host || detail::on_wayland(), activate, qApp));
        logger()->info("tray icon '{}' shown in the system tray", model->id());
    }
    trays_waiting.clear();
}

std::shared_ptr<TrayIcon> Application::tray(std::string_view id) const {
    std::lock_guard lock(impl_->trays_mutex);
    auto it = impl_->trays.find(id);
    return it == impl_->trays.end() ? nullptr : it->second;
}

bool Application::tray_shown() const {
    bool adapter = false;
    for (const auto& a : impl_->tray_adapters) adapter = adapter || a;
    if (!adapter) return false;
    // A tray host may have gone since the icon was made.
    if (impl_->tray_host && impl_->tray_host->present()) return true;
    return !detail::on_wayland() && QSystemTrayIcon::isSystemTrayAvailable();
}

void Application::notify(
    DesktopNotice notice,
    std::function<void(Application, const std::string& key, const std::string& token)> on_action) const {
    std::weak_ptr<Impl> weak = impl_;
    auto show = [weak, notice = std::move(notice), on_action = std::move(on_action)]() mutable {
        auto app = weak.lock();
        if (!app) return;
        if (app->headless) {
            logger()->info("desktop notification (no desktop): {}", notice.body);
            return;
        }
        if (!app->notifier)
            app->notifier = new detail::Notifier(app->config.product_name, app->config.desktop_id, qApp);
        app->notifier->show(std::move(notice), [weak, on_action](const std::string& key, const std::string& token) {
            if (auto self = weak.lock(); self && on_action) on_action(Application(self), key, token);
        });
    };
    if (impl_->main->is_main_thread()) {
        show();
    } else {
        impl_->main->post(std::move(show));
    }
}

std::expected<Autostart, std::string> Application::autostart() const {
    return Autostart::for_current_user(impl_->config.product_name, impl_->config.desktop_id, impl_->autostart_args,
                                       process_env());
}

std::expected<void, std::string> Application::open_url(std::string_view url, bool allow_mailto) const {
    if (auto ok = allow_mailto ? check_openable_address(url) : check_openable_url(url); !ok) return ok;
    QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    if (!parsed.isValid()) return std::unexpected("cannot open URL: " + parsed.errorString().toStdString());
    if (impl_->main->is_main_thread()) {
        if (!QDesktopServices::openUrl(parsed))
            return std::unexpected(std::string("no application could open the URL"));
        return {};
    }
    if (!impl_->main->post([parsed] { QDesktopServices::openUrl(parsed); })) {
        return std::unexpected(std::string("cannot open URL: the event loop has ended"));
    }
    return {};
}

void Application::exit(int code) const { impl_->request_exit(code, false); }

void Application::restart() const { impl_->request_exit(0, true); }

// ---------------------------------------------------------------- builder

struct Builder::Impl {
    AppConfig config;
    std::shared_ptr<const AssetSource> assets = builtin_assets();
    std::string content_policy;
    PermissionSet permissions = default_permission_set();
    std::function<void(Application, SecondLaunch)> second_instance;
    bool single_instance = false;
    std::vector<std::string> autostart_args;
    std::function<std::expected<void, std::string>(Application)> setup;
    std::function<void(Window, WindowEvent&)> window_hook;
    CommandHandler command_handler;
    CommandHandler any_thread_handler;
    std::function<void(Application, RunEvent)> run_hook;
    std::string host_label;
    std::function<std::shared_ptr<WindowHost>(Application, WindowHostCalls)> make_host;
    std::shared_ptr<detail::LocalWindows> local;
};

Builder::Builder(AppConfig config) : impl_(std::make_unique<Impl>()) { impl_->config = std::move(config); }
Builder::~Builder() = default;

Builder& Builder::single_instance(std::function<void(Application, SecondLaunch)> callback) {
    impl_->single_instance = true;
    impl_->second_instance = std::move(callback);
    return *this;
}

Builder& Builder::autostart_args(std::vector<std::string> args) {
    impl_->autostart_args = std::move(args);
    return *this;
}

Builder& Builder::assets(std::shared_ptr<const AssetSource> source) {
    if (source) impl_->assets = std::move(source);
    return *this;
}

Builder& Builder::content_policy(std::string policy) {
    impl_->content_policy = std::move(policy);
    return *this;
}

Builder& Builder::permissions(PermissionSet set) {
    impl_->permissions = std::move(set);
    return *this;
}

Builder& Builder::setup(std::function<std::expected<void, std::string>(Application)> hook) {
    impl_->setup = std::move(hook);
    return *this;
}

Builder& Builder::on_window_event(std::function<void(Window, WindowEvent&)> hook) {
    impl_->window_hook = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    impl_->command_handler = std::move(handler);
    return *this;
}

Builder& Builder::any_thread_invoke_handler(CommandHandler handler) {
    impl_->any_thread_handler = std::move(handler);
    return *this;
}

Builder& Builder::on_run_event(std::function<void(Application, RunEvent)> hook) {
    impl_->run_hook = std::move(hook);
    return *this;
}

Builder& Builder::window_host(std::string label,
                              std::function<std::shared_ptr<WindowHost>(Application, WindowHostCalls)> make) {
    impl_->host_label = std::move(label);
    impl_->make_host = std::move(make);
    return *this;
}

Builder& Builder::local_windows(std::shared_ptr<detail::LocalWindows> windows) {
    impl_->local = std::move(windows);
    return *this;
}

namespace {

// Starts the program again, detached, with the same arguments.
std::expected<void, std::string> start_again(const std::vector<std::string>& args) {
    auto exe = current_executable();
    if (!exe) return std::unexpected(exe.error());
#ifdef _WIN32
    QStringList list;
    for (const auto& a : args) list << QString::fromStdString(a);
    if (!QProcess::startDetached(QString::fromStdWString(exe->wstring()), list, QDir::currentPath())) {
        return std::unexpected(std::string("cannot start the program again"));
    }
    return {};
#else
    std::string path = exe->string();
    std::vector<std::string> strings{path};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& item : strings) argv.push_back(item.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        // Only the standard streams go to the new program.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return {};
#endif
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    std::fflush(stderr);
    std::exit(1);
}

using SecondInstance = std::function<void(Application, SecondLaunch)>;

// Takes the single-instance lock and passes later launches to `callback`. Answers null when
// another instance is running and has taken this launch's arguments.
std::unique_ptr<detail::InstanceGuard> claim_single_instance(const std::shared_ptr<Application::Impl>& app,
                                                             const std::vector<std::string>& args,
                                                             const std::string& activation_token,
                                                             SecondInstance callback) {
    auto dir = instance_dir(app->config.identifier, process_env());
    if (!dir) fatal(dir.error());
    auto guard = std::make_unique<detail::InstanceGuard>(instance_key(app->config.identifier, current_user_name()),
                                                         std::move(*dir));
    auto outcome = guard->acquire(InstanceMessage{args, QDir::currentPath().toStdString(), activation_token});
    if (outcome.role == detail::InstanceGuard::Role::Handed) {
        logger()->info("another instance is running; handed over the arguments");
        return nullptr;
    }
    if (outcome.role == detail::InstanceGuard::Role::Failed) fatal(outcome.error);
    std::weak_ptr<Application::Impl> weak = app;
    guard->on_message([weak, callback = std::move(callback)](InstanceMessage message) {
        auto self = weak.lock();
        if (self && callback) {
            callback(self->handle(), SecondLaunch{std::move(message.args), std::move(message.cwd),
                                                  std::move(message.activation_token)});
        }
    });
    return guard;
}

// The window whose widget and page run in a process of their own: a handle in the list, with
// the host that keeps the process.
void open_remote_window(const std::shared_ptr<Application::Impl>& app, const WindowConfig& config,
                        const std::function<std::shared_ptr<WindowHost>(Application, WindowHostCalls)>& make) {
    if (app->windows.contains(config.label)) fatal("two windows labelled '" + config.label + "'");
    std::weak_ptr<Application::Impl> weak = app;
    WindowHostCalls calls;
    calls.permissions = app->permissions;
    calls.dispatch = [weak](CommandRequest request) {
        auto self = weak.lock();
        if (!self) return;
        if (self->set_up.load() && detail::offer_command(self->any_thread_handler, self->handle(), request)) return;
        self->main->post([weak, request = std::move(request)] {
            auto app = weak.lock();
            if (!app) return;
            if (!detail::offer_command(app->command_handler, app->handle(), request))
                request.responder().reject(not_found_error(request.name()));
        });
    };
    calls.closed = [weak, label = config.label] {
        auto self = weak.lock();
        if (!self) return;
        self->main->post([weak, label] {
            auto app = weak.lock();
            if (!app || !app->window_hook || app->exit_started) return;
            auto it = app->windows.find(label);
            if (it == app->windows.end()) return;
            WindowEvent event{WindowEventKind::CloseRequested};
            app->window_hook(Window(it->second), event);
        });
    };
    // A web window of the window's process closed there, or went with the process.
    calls.web_window_closed = [weak](std::string label) {
        auto self = weak.lock();
        if (!self) return;
        self->main->post([weak, label = std::move(label)] {
            auto app = weak.lock();
            if (!app) return;
            if (auto it = app->windows.find(label); it != app->windows.end() && it->second->web) app->windows.erase(it);
        });
    };
    auto handle = std::make_shared<Window::Impl>();
    handle->label = config.label;
    handle->app = app;
    handle->remote = make(app->handle(), std::move(calls));
    if (!handle->remote) fatal("no host for the window '" + config.label + "'");
    {
        std::lock_guard lock(app->window_host_mutex);
        app->window_host = handle->remote;
    }
    app->windows.emplace(config.label, handle);
}

// A visible window that runs apart is shown once setup has run, unless setup already said
// (an autostart hides it): its process is not started for a window that stays hidden.
void show_remote_windows(const std::shared_ptr<Application::Impl>& app) {
    for (const auto& config : app->config.windows) {
        auto it = app->windows.find(config.label);
        if (!config.visible || it == app->windows.end() || !it->second->remote || it->second->asked) continue;
        it->second->remote->show({});
    }
}

// The setup hook runs on the first turn of the event loop; its failure ends the program.
void schedule_setup(const std::shared_ptr<Application::Impl>& app,
                    std::function<std::expected<void, std::string>(Application)> setup, QObject* context) {
    QTimer::singleShot(0, context, [app, setup = std::move(setup)] {
        auto result = setup ? setup(app->handle()) : std::expected<void, std::string>();
        if (!result) {
            std::fprintf(stderr, "fatal: application setup failed: %s\n", result.error().c_str());
            std::fflush(stderr);
            app->request_exit(1, false);
            return;
        }
        app->set_up.store(true);
        show_remote_windows(app);
    });
}

// Asked to end from outside, the program takes the path of its own exit: SIGTERM, SIGINT and
// SIGHUP on Linux; at the end of a session the shell's commit-data request, and a quit that
// Qt starts on its own (the loop's about-to-quit), run the exit request at once, since the
// session may end the process before another turn of the loop.
std::unique_ptr<detail::ExitSignals> end_from_outside(const std::shared_ptr<Application::Impl>& app, QObject* context) {
    std::weak_ptr<Application::Impl> weak = app;
    auto on_signal = [weak](int signo) {
        logger()->info("signal {} received; exiting", signo);
        if (auto self = weak.lock()) self->request_exit(0, false);
    };
#ifndef QT_NO_SESSIONMANAGER
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, context, [weak](QSessionManager&) {
        auto self = weak.lock();
        if (self && self->begin_exit(0, false)) QCoreApplication::exit(0);
    });
#endif
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, context, [weak] {
        if (auto self = weak.lock()) self->begin_exit(0, false);
    });
    return std::make_unique<detail::ExitSignals>(std::move(on_signal), context);
}

// The browser side of the web engine and the program free much of what they take in bursts (a
// page load, a sign-in, a subscription), but malloc keeps freed pages inside its heaps: hand them
// back now and then so the figure after hours stays where it was after a minute. Start-up is over
// by the first turn, so this process's malloc settings come into force there.
void return_freed_memory_periodically(QObject* context) {
#if defined(__GLIBC__)
    auto* timer = new QTimer(context);
    timer->setTimerType(Qt::VeryCoarseTimer);
    // Not every turn trims: FreedMemoryReturn trims once the resident size has grown past where
    // the last trim left it.
    QObject::connect(timer, &QTimer::timeout, [returner = FreedMemoryReturn()]() mutable {
        adopt_malloc_settings();
        returner.check();
    });
    timer->start(std::chrono::seconds(30));
#else
    (void)context;
#endif
}

// How long the exit waits for the window's process, which is killed after its own grace.
constexpr std::chrono::seconds kViewQuitBound{7};

// Pages go before their profile, windows before the application.
void close_everything(const std::shared_ptr<Application::Impl>& app, QObject* context) {
    std::shared_ptr<WindowHost> host;
    {
        std::lock_guard lock(app->window_host_mutex);
        host = std::exchange(app->window_host, nullptr);
    }
    // Its view ends now, asked to quit so that its page's storage is written out; the host
    // itself goes with the last window handle.
    if (host) {
        host->shutdown();
        if (!host->wait_ended(kViewQuitBound)) logger()->warn("the window's process did not end in time");
    }
    host.reset();
    for (auto& [label, handle] : std::map(app->windows)) {
        if (handle->widget) delete handle->widget.data();
    }
    app->windows.clear();
    for (auto& adapter : app->tray_adapters) delete adapter.data();
    app->tray_adapters.clear();
    app->trays_waiting.clear();
    delete app->tray_host.data();
    delete app->notifier.data();
    if (app->local) app->local->close();
    app->events.stop();
    app->main->detach();
    delete context;
}

}  // namespace

#if defined(__GLIBC__)
namespace {

struct MallocSetting {
    int option;
    int value;
};

// What configure_malloc() chose for this process, put in force by adopt_malloc_settings().
struct ChosenMallocSettings {
    std::mutex mutex;
    std::vector<MallocSetting> pending;
};

ChosenMallocSettings& chosen_malloc_settings() {
    static ChosenMallocSettings chosen;
    return chosen;
}

}  // namespace
#endif

void configure_malloc(MallocSettingsFor reach) {
#if defined(__GLIBC__)
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) return;
    // The environment is read by glibc as each web-engine process starts; this process keeps
    // glibc's own limits until adopt_malloc_settings().
    auto& chosen = chosen_malloc_settings();
    std::lock_guard lock(chosen.mutex);
    auto set = [&chosen, reach](const char* name, int option, int value) {
        if (std::getenv(name) != nullptr) return;
        chosen.pending.push_back({option, value});
        if (reach == MallocSettingsFor::ThisProcessAndChildren) ::setenv(name, std::to_string(value).c_str(), 0);
    };
    set("MALLOC_ARENA_MAX", M_ARENA_MAX, 2);
    set("MALLOC_MMAP_THRESHOLD_", M_MMAP_THRESHOLD, 128 * 1024);
    set("MALLOC_TRIM_THRESHOLD_", M_TRIM_THRESHOLD, 128 * 1024);
#else
    (void)reach;
#endif
}

void adopt_malloc_settings() {
#if defined(__GLIBC__)
    auto& chosen = chosen_malloc_settings();
    std::lock_guard lock(chosen.mutex);
    for (const auto& setting : chosen.pending) mallopt(setting.option, setting.value);
    chosen.pending.clear();
#endif
}

int Builder::run(int argc, char** argv) {
    apply_qt_logging_rules();
    if (impl_->local) impl_->local->before_application();

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    // The toolkit takes the X11 startup id out of the environment as it starts.
    const std::string activation_token = launch_activation_token(process_env());
    int qt_argc = argc;
    auto qt_app = std::make_unique<QApplication>(qt_argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QString::fromStdString(impl_->config.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(impl_->config.version));
    if (!impl_->config.desktop_id.empty()) {
        QGuiApplication::setDesktopFileName(QString::fromStdString(impl_->config.desktop_id));
    }

    auto app = std::make_shared<Application::Impl>();
    app->config = impl_->config;
    app->args = args;
    app->autostart_args = impl_->autostart_args;
    app->permissions = impl_->permissions;
    app->command_handler = impl_->command_handler;
    app->any_thread_handler = impl_->any_thread_handler;
    app->window_hook = impl_->window_hook;
    app->run_hook = impl_->run_hook;
    app->local = impl_->local;

    // Main-thread context for posted closures; deleted before the QApplication.
    auto* context = new QObject();
    app->main->attach(context);

    // The lock is taken before the exit signals are turned into an exit request: a later launch
    // waits for the running instance without an event loop that would read the request, so
    // until then a signal ends it at once, as nothing of it needs cleaning up yet.
    std::unique_ptr<detail::InstanceGuard> guard;
    if (impl_->single_instance) {
        guard = claim_single_instance(app, args, activation_token, impl_->second_instance);
        if (!guard) {
            app->main->detach();
            delete context;
            return 0;
        }
    }
    auto exit_signals = end_from_outside(app, context);

    auto data_dir = resolve_data_dir(app->config.identifier, process_env());
    if (!data_dir) fatal("cannot resolve the application data folder: " + data_dir.error());

    // The data folder holds the user's secrets: it is the user's alone before anything,
    // the web engine's storage included, is written into it.
    if (auto ec = files::create_private_dirs(*data_dir)) {
        logger()->warn("cannot create the application data folder: {}", ec.message());
    }
    app->events.start();
    const QIcon window_icon = detail::to_qicon(app->config.window_icon);
    if (!window_icon.isNull()) QApplication::setWindowIcon(window_icon);
    if (app->local) app->local->prepare(*data_dir, impl_->assets, impl_->content_policy);
    for (const auto& config : app->config.windows) {
        if (impl_->make_host && config.label == impl_->host_label) {
            open_remote_window(app, config, impl_->make_host);
        } else if (!app->local) {
            fatal("the window '" + config.label + "' has neither a web engine here nor a host");
        } else if (auto opened = app->local->open(app, config, window_icon, context); !opened) {
            fatal(opened.error());
        }
    }
    schedule_setup(app, impl_->setup, context);
    return_freed_memory_periodically(context);

    int code = QApplication::exec();

    if (app->run_hook) app->run_hook(app->handle(), RunEvent{RunEventKind::Exit, code});
    exit_signals.reset();
    close_everything(app, context);
    guard.reset();
    const bool restart = app->restart_requested;
    // The web engine ends with the QApplication; a new instance starts only after that, so it
    // finds neither our lock nor our engine's processes and ports.
    qt_app.reset();
    if (restart) {
        if (auto started = start_again(args); !started) fatal("restart: " + started.error());
    }
    return code;
}

}  // namespace velq::shell
