// Web windows for outside pages: own off-the-record profile, no command channel, a
// navigation guard, session cookies set by the program.

#include <QApplication>
#include <QNetworkCookie>
#include <QWebEngineCookieStore>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>

#include "framework/logging.hpp"
#include "framework/qt/web/web_internal.hpp"

namespace velq::shell::detail {
namespace {

class GuardedPage : public QWebEnginePage {
public:
    GuardedPage(QWebEngineProfile* profile, std::function<bool(const std::string&)> guard, QObject* parent)
        : QWebEnginePage(profile, parent), guard_(std::move(guard)) {
        // Such a page opens no windows; an unadopted request is dropped.
        connect(this, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest&) {});
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        return !guard_ || guard_(url.toString(QUrl::FullyEncoded).toStdString());
    }

private:
    std::function<bool(const std::string&)> guard_;
};

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

std::expected<Window, std::string> WebEngineWindows::build_web_window(const std::shared_ptr<Application::Impl>& app,
                                                                      const WebWindowConfig& config) {
    QUrl first(qs(config.url), QUrl::StrictMode);
    if (!first.isValid()) return std::unexpected("invalid url: " + first.errorString().toStdString());

    auto handle = add_window(
        app, {config.label, config.title, config.width, config.height, config.min_width, config.min_height}, qApp);
    auto* widget = static_cast<AppWindow*>(handle->widget.data());

    // Without a storage name the profile is off the record. The page is made a child of the
    // widget before the profile is, so it is destroyed first.
    auto* profile = new QWebEngineProfile();
    auto* page = new GuardedPage(profile, config.navigation_guard, widget);
    profile->setParent(widget);
    widget->setPage(page);

    page->load(first);
    widget->show();
    return Window(handle);
}

std::expected<void, std::string> WebEngineWindows::set_cookie(QWidget& widget, const WebCookie& cookie) {
    auto* view = dynamic_cast<QWebEngineView*>(&widget);
    if (view == nullptr) return std::unexpected(std::string("the window has no web view"));
    QNetworkCookie c(QByteArray::fromStdString(cookie.name), QByteArray::fromStdString(cookie.value));
    c.setDomain(qs(cookie.domain));
    c.setPath(qs(cookie.path));
    c.setSecure(cookie.secure);
    c.setHttpOnly(cookie.http_only);
    const QUrl origin(qs(cookie.origin), QUrl::StrictMode);
    if (!origin.isValid()) return std::unexpected("invalid cookie origin: " + origin.errorString().toStdString());
    view->page()->profile()->cookieStore()->setCookie(c, origin);
    return {};
}

std::expected<void, std::string> WebEngineWindows::load_url(QWidget& widget, std::string_view url) {
    auto* view = dynamic_cast<QWebEngineView*>(&widget);
    if (view == nullptr) return std::unexpected(std::string("the window has no web view"));
    QUrl parsed(qs(url), QUrl::StrictMode);
    if (!parsed.isValid()) return std::unexpected("invalid url: " + parsed.errorString().toStdString());
    view->page()->load(parsed);
    return {};
}

}  // namespace velq::shell::detail
