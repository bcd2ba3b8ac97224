#include <QCloseEvent>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWindow>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/qt/internal.hpp"
#include "framework/qt/page_policy.hpp"

#include <QWebEngineNewWindowRequest>

namespace velq::shell {
namespace detail {

QIcon to_qicon(const RgbaIcon& icon) {
    const auto expected = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
    if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != expected) return {};
    // The image only borrows the bytes: copy() makes it own them.
    const QImage image(icon.rgba.data(), icon.width, icon.height, icon.width * 4, QImage::Format_RGBA8888);
    return QIcon(QPixmap::fromImage(image.copy()));
}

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
    if (auto handle = handle_.lock()) handle->visible = true;
}

void AppWindow::hideEvent(QHideEvent* event) {
    QWebEngineView::hideEvent(event);
    // A minimised window also gets a hide event on some platforms; it stays "visible".
    if (auto handle = handle_.lock()) handle->visible = isVisible();
}

void AppWindow::changeEvent(QEvent* event) {
    QWebEngineView::changeEvent(event);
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

namespace {

using Op = std::function<void(detail::AppWindow&)>;

std::expected<void, std::string> on_widget(const std::shared_ptr<Window::Impl>& impl, Op op) {
    auto app = impl->app.lock();
    if (!app) return std::unexpected("window '" + impl->label + "': the application has ended");
    if (!app->main->is_main_thread()) {
        std::weak_ptr<Window::Impl> weak = impl;
        if (!app->main->post([weak, op = std::move(op)] {
                if (auto w = weak.lock(); w && w->widget) op(*w->widget);
            })) {
            return std::unexpected("window '" + impl->label + "': the event loop has ended");
        }
        return {};
    }
    if (!impl->widget) return std::unexpected("window '" + impl->label + "' has been destroyed");
    op(*impl->widget);
    return {};
}

}  // namespace

Window::Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::string& Window::label() const { return impl_->label; }

Application Window::app() const {
    auto app = impl_->app.lock();
    if (!app) {
        std::fprintf(stderr, "window '%s' outlived its application\n", impl_->label.c_str());
        std::abort();
    }
    return Application(app);
}

std::expected<void, std::string> Window::show() const {
    return on_widget(impl_, [](detail::AppWindow& w) { w.show(); });
}

std::expected<void, std::string> Window::hide() const {
    return on_widget(impl_, [](detail::AppWindow& w) { w.hide(); });
}

std::expected<void, std::string> Window::minimize() const {
    return on_widget(impl_, [](detail::AppWindow& w) { w.setWindowState(w.windowState() | Qt::WindowMinimized); });
}

std::expected<void, std::string> Window::unminimize() const {
    return on_widget(impl_, [](detail::AppWindow& w) { w.setWindowState(w.windowState() & ~Qt::WindowMinimized); });
}

std::expected<void, std::string> Window::set_focus() const {
    return on_widget(impl_, [](detail::AppWindow& w) {
        w.raise();
        w.activateWindow();
        if (w.windowHandle() != nullptr) w.windowHandle()->requestActivate();
    });
}

std::expected<void, std::string> Window::close() const {
    return on_widget(impl_, [](detail::AppWindow& w) { w.close(); });
}

bool Window::is_visible() const { return impl_->visible.load(); }

bool Window::is_minimized() const { return impl_->minimized.load(); }

RgbaIcon Window::icon() const {
    if (!impl_->widget) return {};
    const QIcon icon = impl_->widget->windowIcon();
    const auto sizes = icon.availableSizes();
    if (icon.isNull() || sizes.isEmpty()) return {};
    const QImage image = icon.pixmap(sizes.front()).toImage().convertToFormat(QImage::Format_RGBA8888);
    RgbaIcon out{image.width(), image.height(), {}};
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = image.constScanLine(y);
        out.rgba.insert(out.rgba.end(), row, row + 4 * image.width());
    }
    return out;
}

}  // namespace velq::shell
