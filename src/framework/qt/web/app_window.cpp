#include <cstdint>
#include <cstdlib>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <spdlog/spdlog.h>

#ifdef __linux__
#include <QGuiApplication>
#include <xcb/xcb.h>
#endif

#include "framework/logging.hpp"
#include "framework/qt/web/web_internal.hpp"
#include "framework/qt/page_policy.hpp"

#include <QWebEngineNewWindowRequest>

namespace velq::shell {
namespace detail {

namespace {

// Asks an X11 window manager to activate `window` for the launch that `startup_id` names: its
// "_TIME<n>" part is the user's action the activation answers to, which focus-stealing
// prevention weighs.
bool send_startup_id(QWidget& window, const std::string& startup_id) {
#ifdef __linux__
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return false;
    xcb_connection_t* connection = x11->connection();
    std::uint32_t time = 0;
    if (auto at = startup_id.rfind("_TIME"); at != std::string::npos) {
        time = static_cast<std::uint32_t>(std::strtoul(startup_id.c_str() + at + 5, nullptr, 10));
    }
    static constexpr char kName[] = "_NET_ACTIVE_WINDOW";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection,
                                                          xcb_intern_atom(connection, 0, sizeof kName - 1, kName),
                                                          nullptr);
    if (atom == nullptr) return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window.winId());
    message.type = atom->atom;
    message.data.data32[0] = 1;  // from an application
    message.data.data32[1] = time;
    std::free(atom);
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    return true;
#else
    (void)window;
    (void)startup_id;
    return false;
#endif
}

}  // namespace

AppPage::AppPage(QWebEngineProfile* profile, std::weak_ptr<Application::Impl> app, QObject* parent)
    : QWebEnginePage(profile, parent), app_(std::move(app)) {
    // No page opens windows: a clicked link to a web address goes to the browser, the rest
    // is dropped (the request fails when nobody adopts it).
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        apply(request.requestedUrl(), true, request.isUserInitiated());
    });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
    return apply(url, is_main_frame, type == NavigationTypeLinkClicked);
}

bool AppPage::apply(const QUrl& url, bool main_frame, bool link_clicked) {
    const std::string scheme = url.scheme().toStdString();
    const std::string host = url.host().toStdString();
    const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    const Navigation decision = decide_navigation({scheme, host, text, main_frame, link_clicked});
    auto logger = velq::log::get("velq::shell");
    if (decision == Navigation::Allow) return true;
    if (decision == Navigation::OpenExternally) {
        if (auto app = app_.lock()) {
            if (auto opened = app->handle().open_url(text); !opened) {
                logger->warn("could not hand a link to the browser: {}", opened.error());
            }
        }
        return false;
    }
    logger->warn("refused navigation of a {} to a {} address", main_frame ? "page" : "frame",
                 scheme.empty() ? std::string("relative") : scheme);
    return false;
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
    auto logger = velq::log::get("velq::shell::page");
    auto lvl = level == ErrorMessageLevel     ? spdlog::level::warn
               : level == WarningMessageLevel ? spdlog::level::info
                                              : spdlog::level::debug;
    logger->log(lvl, "{}:{}: {}", source.toStdString(), line, message.toStdString());
}

AppWindow::AppWindow(std::shared_ptr<Window::Impl> handle, QWidget* parent) : QWebEngineView(parent), handle_(handle) {}

void AppWindow::watch_surface() {
    QWindow* surface = windowHandle();
    if (surface == nullptr || surface == watched_) return;
    watched_ = surface;
    surface->installEventFilter(this);
    // A screen's scale or a move to another screen changes the ratio the page is drawn at.
    connect(surface, &QWindow::screenChanged, this, [this](QScreen* screen) {
        follow_pixel_ratio();
        if (screen == nullptr) return;
        connect(
            screen, &QScreen::geometryChanged, this, [this] { follow_pixel_ratio(); }, Qt::UniqueConnection);
        connect(
            screen, &QScreen::logicalDotsPerInchChanged, this, [this] { follow_pixel_ratio(); }, Qt::UniqueConnection);
    });
    if (QScreen* screen = surface->screen()) {
        connect(screen, &QScreen::geometryChanged, this, [this] { follow_pixel_ratio(); });
        connect(screen, &QScreen::logicalDotsPerInchChanged, this, [this] { follow_pixel_ratio(); });
    }
    if (auto handle = handle_.lock()) handle->pixel_ratio = surface->devicePixelRatio();
}

void AppWindow::follow_pixel_ratio() {
    if (watched_ == nullptr) return;
    const double ratio = watched_->devicePixelRatio();
    if (auto handle = handle_.lock()) handle->pixel_ratio = ratio;
    QScreen* screen = watched_->screen();
    if (!on_wayland() || screen == nullptr || screen->devicePixelRatio() == ratio || remap_queued_) return;
    // A Wayland surface keeps the scale it was made with when its output's scale changes, while
    // the web engine lays the page out at the screen's: the page is then drawn into a corner of
    // the window. The window made anew takes the new scale; the page and its state stay.
    remap_queued_ = true;
    QTimer::singleShot(0, this, [this] {
        remap_queued_ = false;
        if (watched_ == nullptr || watched_->screen() == nullptr) return;
        const double from = watched_->devicePixelRatio();
        const double to = watched_->screen()->devicePixelRatio();
        if (from == to) return;
        velq::log::get("velq::shell")
            ->info("display scale {} -> {}; the window is made anew at the new scale", from, to);
        const bool shown = isVisible();
        if (shown) hide();
        watched_->destroy();
        if (shown) show();
        if (auto handle = handle_.lock()) handle->pixel_ratio = watched_->devicePixelRatio();
    });
}

bool AppWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_) {
        switch (event->type()) {
            case QEvent::Expose:
                follow_pixel_ratio();
                if (activate_when_exposed_ && watched_->isExposed()) {
                    activate_when_exposed_ = false;
                    activate(std::exchange(pending_token_, {}));
                }
                break;
            case QEvent::Resize:
            case QEvent::PlatformSurface: follow_pixel_ratio(); break;
            case QEvent::FocusIn:
            case QEvent::FocusOut:
                if (auto handle = handle_.lock()) handle->active = watched_->isActive();
                break;
            default: break;
        }
    }
    return QWebEngineView::eventFilter(watched, event);
}

void AppWindow::activate(const std::string& token) {
    if (!token.empty()) {
        if (on_wayland()) {
            // The toolkit's activation request takes the token from here, once.
            qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
        } else if (send_startup_id(*this, token)) {
            raise();
            return;
        }
    }
    raise();
    activateWindow();
    if (windowHandle() != nullptr) windowHandle()->requestActivate();
}

void AppWindow::present(const std::string& activation_token) {
    if ((windowState() & Qt::WindowMinimized) != 0) setWindowState(windowState() & ~Qt::WindowMinimized);
    if (!isVisible()) {
        // A compositor activates only a mapped window: the request waits for the first frame.
        activate_when_exposed_ = true;
        pending_token_ = activation_token;
        show();
        watch_surface();
        return;
    }
    if (isActiveWindow()) {
        raise();
        return;
    }
    if (on_wayland() && activation_token.empty()) {
        // Without a token a Wayland compositor lets no program raise its own window; mapped
        // anew it is a new window, which goes in front on the current workspace.
        hide();
        activate_when_exposed_ = true;
        show();
        watch_surface();
        return;
    }
    activate(activation_token);
}

void AppWindow::closeEvent(QCloseEvent* event) {
    auto handle = handle_.lock();
    auto app = handle ? handle->app.lock() : nullptr;
    // While the application exits, windows close without asking.
    if (handle && app && app->window_hook && !app->exit_started) {
        WindowEvent window_event{WindowEventKind::CloseRequested};
        app->window_hook(Window(handle), window_event);
        if (window_event.prevented) {
            event->ignore();
            return;
        }
    }
    event->accept();
}

void AppWindow::showEvent(QShowEvent* event) {
    QWebEngineView::showEvent(event);
    watch_surface();
    if (auto handle = handle_.lock()) handle->visible = true;
}

void AppWindow::hideEvent(QHideEvent* event) {
    QWebEngineView::hideEvent(event);
    // A minimised window also gets a hide event on some platforms; it stays "visible".
    if (auto handle = handle_.lock()) handle->visible = isVisible();
}

void AppWindow::changeEvent(QEvent* event) {
    QWebEngineView::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        if (auto handle = handle_.lock()) handle->active = isActiveWindow();
    }
    if (event->type() == QEvent::WindowStateChange) {
        if (auto handle = handle_.lock()) handle->minimized = (windowState() & Qt::WindowMinimized) != 0;
    }
}

std::shared_ptr<Window::Impl> add_window(const std::shared_ptr<Application::Impl>& app, const WindowShape& shape,
                                         QObject* context) {
    auto handle = std::make_shared<Window::Impl>();
    handle->label = shape.label;
    handle->app = app;
    auto* widget = new AppWindow(handle);
    widget->setAttribute(Qt::WA_DeleteOnClose);
    handle->widget = widget;
    widget->setWindowTitle(QString::fromStdString(shape.title));
    widget->resize(shape.width, shape.height);
    widget->setMinimumSize(shape.min_width, shape.min_height);

    std::weak_ptr<Application::Impl> weak = app;
    QObject::connect(widget, &QObject::destroyed, context, [weak, label = shape.label] {
        if (auto self = weak.lock()) self->windows.erase(label);
    });
    app->windows.emplace(shape.label, handle);
    return handle;
}

}  // namespace detail
}  // namespace velq::shell
