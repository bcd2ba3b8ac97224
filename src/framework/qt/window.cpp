/*
 * Carries each call on a Window handle to one of three kinds of window: a widget of this process,
 * the window that runs in its own process (`remote` set), or a web window in that process
 * (`remote` and `web` both set). Methods that differ for a web window test for it before using
 * `remote` as the main window's. Work on a local widget goes through on_widget, which moves it to
 * the main thread, while state queries answer directly from the handle or the host.
 * Application::build_web_window makes the web handles and decides which process holds them.
 */
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <QWindow>

#include "framework/qt/internal.hpp"

namespace velq::shell {
namespace detail {

// Gives a null icon unless both sides are positive and the bytes fill the image exactly: 16 by 16
// needs 1024 bytes, and 1023 or 1025 are refused.
QIcon to_qicon(const RgbaIcon& icon) {
    // Widened before multiplying, so large sides don't overflow int. A negative side turns into a
    // huge number here, but the sign test below refuses it.
    const auto expected = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
    if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != expected) return {};
    // The image only borrows the bytes: copy() makes it own them.
    const QImage image(icon.rgba.data(), icon.width, icon.height, icon.width * 4, QImage::Format_RGBA8888);
    return QIcon(QPixmap::fromImage(image.copy()));
}

}  // namespace detail

namespace {

using Op = std::function<void(QWidget&)>;

// Runs `op` at once on the main thread and posts it from any other. Success from another thread
// therefore means only that the work was queued: if the window is gone when its turn comes, `op`
// is dropped without an error.
std::expected<void, std::string> on_widget(const std::shared_ptr<Window::Impl>& impl, Op op) {
    auto app = impl->app.lock();
    if (!app) return std::unexpected("window '" + impl->label + "': the application has ended");
    if (!app->main->is_main_thread()) {
        // The queued work holds the window weakly, so waiting in the queue doesn't prolong its
        // life; the widget is tested on the main thread, just before use.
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

// As the close button does: the window-event hook decides; a window that runs apart is never
// destroyed from here, only hidden.
std::expected<void, std::string> close_remote(const std::shared_ptr<Window::Impl>& impl) {
    auto app = impl->app.lock();
    if (!app) return std::unexpected("window '" + impl->label + "': the application has ended");
    std::weak_ptr<Window::Impl> weak = impl;
    auto close = [weak] {
        auto w = weak.lock();
        auto app = w ? w->app.lock() : nullptr;
        if (!w || !app) return;
        WindowEvent event{WindowEventKind::CloseRequested};
        // The hook can keep the window open by setting `prevented`. Once the exit has started it
        // is no longer asked, so it can't hold the window back then.
        if (app->window_hook && !app->exit_started) app->window_hook(Window(w), event);
        if (!event.prevented) w->remote->hide();
    };
    if (app->main->is_main_thread()) {
        close();
    } else if (!app->main->post(std::move(close))) {
        return std::unexpected("window '" + impl->label + "': the event loop has ended");
    }
    return {};
}

// A web window in the window's process is only brought forward from here.
std::expected<void, std::string> raise_web(const std::shared_ptr<Window::Impl>& impl) {
    impl->remote->raise_web_window(impl->label);
    return {};
}

}  // namespace

Window::Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::string& Window::label() const { return impl_->label; }

// Usable only while the application lives: where other methods return an error, this one ends the
// process, as it has no error to return.
Application Window::app() const {
    auto app = impl_->app.lock();
    if (!app) {
        std::fprintf(stderr, "window '%s' outlived its application\n", impl_->label.c_str());
        std::abort();
    }
    return Application(app);
}

std::expected<void, std::string> Window::show() const {
    if (impl_->web) return raise_web(impl_);
    if (impl_->remote) {
        // Set before the host is called, as in hide, set_focus and present; minimizing and closing
        // leave it alone.
        impl_->asked = true;
        impl_->remote->show({});
        return {};
    }
    return on_widget(impl_, [](QWidget& w) { w.show(); });
}

std::expected<void, std::string> Window::hide() const {
    // A web window in the other process isn't hidden from here: the call succeeds and changes
    // nothing. Minimize, unminimize and close do the same.
    if (impl_->web) return {};
    if (impl_->remote) {
        impl_->asked = true;
        impl_->remote->hide();
        return {};
    }
    return on_widget(impl_, [](QWidget& w) { w.hide(); });
}

std::expected<void, std::string> Window::minimize() const {
    if (impl_->web) return {};
    if (impl_->remote) {
        impl_->remote->set_minimized(true);
        return {};
    }
    // Only the minimized bit changes, so a maximized window is still maximized when it is
    // restored.
    return on_widget(impl_, [](QWidget& w) { w.setWindowState(w.windowState() | Qt::WindowMinimized); });
}

std::expected<void, std::string> Window::unminimize() const {
    if (impl_->web) return {};
    if (impl_->remote) {
        impl_->remote->set_minimized(false);
        return {};
    }
    return on_widget(impl_, [](QWidget& w) { w.setWindowState(w.windowState() & ~Qt::WindowMinimized); });
}

std::expected<void, std::string> Window::set_focus() const {
    if (impl_->web) return raise_web(impl_);
    if (impl_->remote) {
        impl_->asked = true;
        // The same request as show with no token, so focusing a hidden window also asks for it to
        // be shown.
        impl_->remote->show({});
        return {};
    }
    return on_widget(impl_, [](QWidget& w) {
        w.raise();
        w.activateWindow();
        // The native window doesn't exist until the widget has been given one, hence the null
        // test.
        if (w.windowHandle() != nullptr) w.windowHandle()->requestActivate();
    });
}

std::expected<void, std::string> Window::present(std::string activation_token) const {
    if (impl_->web) return raise_web(impl_);
    if (impl_->remote) {
        impl_->asked = true;
        impl_->remote->show(std::move(activation_token));
        return {};
    }
    auto app = impl_->app.lock();
    auto local = app ? app->local : nullptr;
    if (!local) return std::unexpected("window '" + impl_->label + "' has no web engine in this process");
    // The lambda shares ownership of the engine's object, so it is still there when a posted call
    // runs.
    return on_widget(impl_, [local, token = std::move(activation_token)](QWidget& w) { local->present(w, token); });
}

std::expected<void, std::string> Window::close() const {
    if (impl_->web) return {};
    if (impl_->remote) return close_remote(impl_);
    return on_widget(impl_, [](QWidget& w) { w.close(); });
}

bool Window::is_visible() const {
    if (impl_->web) return true;
    return impl_->remote ? impl_->remote->shown() : impl_->visible.load();
}

bool Window::is_minimized() const {
    // A window that isn't shown counts as neither minimized nor active, whatever state was last
    // reported. Web windows answer from the handle's own fields instead.
    if (impl_->remote && !impl_->web) return impl_->remote->shown() && impl_->remote->state().minimized;
    return impl_->minimized.load();
}

bool Window::is_active() const {
    if (impl_->remote && !impl_->web) return impl_->remote->shown() && impl_->remote->state().active;
    return impl_->active.load();
}

double Window::device_pixel_ratio() const {
    if (impl_->remote && !impl_->web) return impl_->remote->state().pixel_ratio;
    return impl_->pixel_ratio.load();
}

// Empty when there is no widget or its icon offers no sizes; otherwise the first available size,
// not necessarily the largest.
RgbaIcon Window::icon() const {
    if (impl_->remote && !impl_->web) return impl_->remote->icon();
    if (!impl_->widget) return {};
    const QIcon icon = impl_->widget->windowIcon();
    const auto sizes = icon.availableSizes();
    if (icon.isNull() || sizes.isEmpty()) return {};
    const QImage image = icon.pixmap(sizes.front()).toImage().convertToFormat(QImage::Format_RGBA8888);
    RgbaIcon out{image.width(), image.height(), {}};
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = image.constScanLine(y);
        // Copied row by row, so the result is tightly packed whatever the image's line length: a
        // row 16 pixels wide adds 64 bytes. This is the layout to_qicon accepts.
        out.rgba.insert(out.rgba.end(), row, row + 4 * image.width());
    }
    return out;
}

std::expected<void, std::string> Window::set_cookie(const WebCookie& cookie) const {
    auto app = impl_->app.lock();
    // Refused on other threads rather than posted, so a local window's own result can be returned.
    // For a web window in the other process, success means only that the cookie was handed to the
    // host.
    if (!app || !app->main->is_main_thread()) return std::unexpected(std::string("cookies are set on the main thread"));
    if (impl_->web) {
        impl_->remote->set_cookie(impl_->label, cookie);
        return {};
    }
    if (!impl_->widget || !app->local) return std::unexpected("window '" + impl_->label + "' has been destroyed");
    return app->local->set_cookie(*impl_->widget, cookie);
}

std::expected<void, std::string> Window::load_url(std::string_view url) const {
    auto app = impl_->app.lock();
    if (!app || !app->main->is_main_thread())
        return std::unexpected(std::string("pages are loaded on the main thread"));
    if (impl_->web) {
        impl_->remote->load_url(impl_->label, std::string(url));
        return {};
    }
    if (!impl_->widget || !app->local) return std::unexpected("window '" + impl_->label + "' has been destroyed");
    return app->local->load_url(*impl_->widget, url);
}

std::expected<Window, std::string> Application::build_web_window(const WebWindowConfig& config) const {
    auto app = impl_;
    if (!app->main->is_main_thread()) return std::unexpected(std::string("web windows are built on the main thread"));
    if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
    // Labels are the keys of the window list and also name the window to the host, so a duplicate
    // is refused before anything is opened.
    if (app->windows.contains(config.label)) {
        return std::unexpected("a window with label `" + config.label + "` already exists");
    }
    // An engine in this process takes precedence; the host is tried only without one.
    if (app->local) return app->local->build_web_window(app, config);
    std::shared_ptr<WindowHost> host;
    {
        // Held just long enough to copy the pointer; the copy keeps the host alive for the calls
        // made after the lock is released.
        std::lock_guard lock(app->window_host_mutex);
        host = app->window_host;
    }
    if (!host) return std::unexpected("no web engine for the window `" + config.label + "`");
    // Built in the window's process, which guards its navigation by the label.
    auto handle = std::make_shared<Window::Impl>();
    handle->label = config.label;
    handle->app = app;
    handle->remote = host;
    // Needed along with `remote`: without it, show, hide and close on this handle would act on the
    // main window.
    handle->web = true;
    host->open_web_window(config);
    app->windows.emplace(config.label, handle);
    return Window(handle);
}

}  // namespace velq::shell
