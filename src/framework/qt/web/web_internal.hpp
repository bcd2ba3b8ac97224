#pragma once
// Internals of the web engine's side of the framework (the windows whose page runs in this
// process); not for the program.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWindow>

#include "framework/qt/internal.hpp"

namespace velq::shell::detail {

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

// The web engine of this process: one profile for the app's own pages (made with the first
// window), an off-the-record one for each web window.
class WebEngineWindows final : public LocalWindows {
public:
    void before_application() override;
    void prepare(std::filesystem::path data_dir, std::shared_ptr<const AssetSource> assets,
                 std::string content_policy) override;
    std::expected<void, std::string> open(const std::shared_ptr<Application::Impl>& app, const WindowConfig& config,
                                          const QIcon& window_icon, QObject* context) override;
    std::expected<Window, std::string> build_web_window(const std::shared_ptr<Application::Impl>& app,
                                                        const WebWindowConfig& config) override;
    bool deliver(const QString& name, const QString& payload) override;
    void present(QWidget& widget, const std::string& activation_token) override;
    std::expected<void, std::string> set_cookie(QWidget& widget, const WebCookie& cookie) override;
    std::expected<void, std::string> load_url(QWidget& widget, std::string_view url) override;
    void close() override;

private:
    std::filesystem::path data_dir_;
    std::shared_ptr<const AssetSource> assets_;
    std::string content_policy_;
    QString script_;
    QWebEngineProfile* profile_ = nullptr;
    QPointer<Bridge> bridge_;
};

// The application window behind a widget of this process (null for another widget).
inline AppWindow* app_window(QWidget* widget) { return dynamic_cast<AppWindow*>(widget); }

}  // namespace velq::shell::detail
