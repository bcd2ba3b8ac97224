#include "framework/qt/web/web_engine.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlScheme>

#include "framework/qt/web/web_internal.hpp"

// Resources of a static library must be initialised by name, outside any namespace.
static void init_web_resources() { Q_INIT_RESOURCE(framework_web); }

namespace velq::shell {
namespace detail {

namespace {

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QString read_resource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// qwebchannel.js and the bridge share one function scope so that QWebChannel stays private.
std::expected<QString, std::string> page_script() {
    QString channel = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (channel.isEmpty()) return std::unexpected(std::string("qwebchannel.js is missing from Qt WebChannel"));
    QString bridge = read_resource(QStringLiteral(":/velquarrine/bridge.js"));
    if (bridge.isEmpty()) return std::unexpected(std::string("the page bridge script is missing"));
    return QStringLiteral("(function(){\n") + channel + QStringLiteral("\n") + bridge + QStringLiteral("\n})();\n");
}

// A path of the app scheme, with the fragment after its '#', if any.
QUrl app_url(const std::string& address) {
    QUrl url;
    url.setScheme(QString::fromLatin1(kAppScheme));
    url.setHost(QString::fromLatin1(kAppHost));
    const auto hash = address.find('#');
    const std::string path = address.substr(0, hash);
    url.setPath(QString::fromStdString(path.empty() || path.front() != '/' ? "/" + path : path));
    if (hash != std::string::npos) url.setFragment(QString::fromStdString(address.substr(hash + 1)));
    return url;
}

// A named profile of this web engine makes its folder, "QtWebEngine/<name>" in the application's
// data location, as it is built, before a storage path can be set. For that moment the
// application's name leads that location from its base to the data folder, so nothing is made
// outside it; once the profile stores in its own folder, the one it made first goes. (A data
// folder outside a base that does not exist yet makes the base on the way, as ".." is resolved
// through it.)
QWebEngineProfile* new_profile_in(const std::filesystem::path& data_dir, const QString& storage) {
    const QString product = QCoreApplication::applicationName();
    const QString organization = QCoreApplication::organizationName();
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QStringLiteral("velquarrine"));
    const std::filesystem::path base =
        std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdU16String())
            .parent_path();
    const std::filesystem::path lead = data_dir.lexically_normal().lexically_relative(base.lexically_normal());
    // Without a way there (another drive), the location stays where the names put it.
    QCoreApplication::setApplicationName(lead.empty() ? product : QString::fromStdU16String(lead.u16string()));
    if (lead.empty()) QCoreApplication::setOrganizationName(organization);

    auto* profile = new QWebEngineProfile(QStringLiteral("velquarrine"));
    profile->setPersistentStoragePath(storage);

    QCoreApplication::setApplicationName(product);
    QCoreApplication::setOrganizationName(organization);
    if (!lead.empty()) QDir(QString::fromStdU16String((data_dir / "QtWebEngine").u16string())).removeRecursively();
    return profile;
}

// The profile keeps the page's storage under the data folder, so it survives restarts; the
// app scheme serves the embedded assets.
QWebEngineProfile* make_profile(const std::filesystem::path& data_dir, std::shared_ptr<const AssetSource> assets,
                                const std::string& content_policy) {
    const QString storage = QString::fromStdU16String((data_dir / "webview").u16string());
    auto* profile = new_profile_in(data_dir, storage);
    profile->setCachePath(storage + QStringLiteral("/cache"));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    auto* scheme = new SchemeHandler(std::move(assets), content_policy, profile);
    profile->installUrlSchemeHandler(QByteArray(kAppScheme), scheme);
    return profile;
}

// The window "main" gets the page script and the command channel.
Bridge* attach_bridge(const std::shared_ptr<Application::Impl>& app, QWebEngineProfile* profile, AppPage* page,
                      const WindowConfig& config, const QString& script) {
    if (!config.user_agent.empty()) profile->setHttpUserAgent(QString::fromStdString(config.user_agent));
    QWebEngineScript bridge_script;
    bridge_script.setName(QStringLiteral("velquarrine-bridge"));
    bridge_script.setSourceCode(script);
    bridge_script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge_script.setWorldId(QWebEngineScript::MainWorld);
    bridge_script.setRunsOnSubFrames(false);
    page->scripts().insert(bridge_script);
    // The window's icon is the program's own; the page's icon is never shown, so it is not
    // fetched and decoded (a large image, decoded on the page's thread as its first frame goes out).
    page->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);

    auto* channel = new QWebChannel(page);
    auto* bridge = new Bridge(app, config.label, page, channel);
    channel->registerObject(QStringLiteral("velqBridge"), bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    return bridge;
}

}  // namespace

void WebEngineWindows::before_application() {
    init_web_resources();
    register_app_scheme();
    // The engine draws through a context shared with the toolkit's. Only here: it makes the
    // toolkit load OpenGL at start, which a process without the engine never needs.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void WebEngineWindows::prepare(std::filesystem::path data_dir, std::shared_ptr<const AssetSource> assets,
                               std::string content_policy) {
    data_dir_ = std::move(data_dir);
    assets_ = std::move(assets);
    content_policy_ = std::move(content_policy);
}

// One configured window with its page; it leaves the application's list when destroyed.
std::expected<void, std::string> WebEngineWindows::open(const std::shared_ptr<Application::Impl>& app,
                                                        const WindowConfig& config, const QIcon& window_icon,
                                                        QObject* context) {
    if (app->windows.contains(config.label)) return std::unexpected("two windows labelled '" + config.label + "'");
    if (script_.isEmpty()) {
        auto script = page_script();
        if (!script) return std::unexpected(script.error());
        script_ = std::move(*script);
    }
    // The engine starts with the first profile.
    if (profile_ == nullptr) profile_ = make_profile(data_dir_, assets_, content_policy_);
    auto handle = add_window(
        app, {config.label, config.title, config.width, config.height, config.min_width, config.min_height}, context);
    auto* widget = static_cast<AppWindow*>(handle->widget.data());

    auto* page = new AppPage(profile_, app, widget);
    if (config.label == "main") bridge_ = attach_bridge(app, profile_, page, config, script_);
    widget->setPage(page);

    if (!window_icon.isNull()) widget->setWindowIcon(window_icon);
    if (!config.resizable) widget->setFixedSize(config.width, config.height);
    if (!config.decorations) widget->setWindowFlag(Qt::FramelessWindowHint, true);

    page->load(app_url(config.url));
    if (config.visible) widget->show();
    return {};
}

bool WebEngineWindows::deliver(const QString& name, const QString& payload) {
    return bridge_ && bridge_->deliver(name, payload);
}

void WebEngineWindows::present(QWidget& widget, const std::string& activation_token) {
    if (auto* window = app_window(&widget)) window->present(activation_token);
}

// Pages go before their profile: the windows are gone by now.
void WebEngineWindows::close() {
    bridge_ = nullptr;
    delete std::exchange(profile_, nullptr);
}

}  // namespace detail

std::shared_ptr<detail::LocalWindows> web_engine_windows() { return std::make_shared<detail::WebEngineWindows>(); }

}  // namespace velq::shell
