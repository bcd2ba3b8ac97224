// What a desktop offers a program over the session bus, for the end-to-end tests: a
// StatusNotifierItem watcher that is also the host (as a panel is), and a notification server.
// Each is taken by a flag; what the program asks is written as JSON lines to the log file.
//
//   velq_desktop_standin LOG [--watcher] [--notifications [--actions]]
//
// The test picks a notification's button through the method Invoke(id, key) of
// org.velquarrine.TestDesktop at /test, which sends ActionInvoked as a server does on a click.

#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace {

// Set once in main before the first record call; the slots reach it as a global because they have
// no other way to the log path.
QString g_log;

// Opens the file anew for each line and closes it on return, so a reader polling the log sees a
// line as soon as its call is done. Append keeps what is already there, and a log that cannot be
// opened drops the line silently.
void record(const QJsonObject& line) {
    QFile file(g_log);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    // Compact JSON escapes line breaks inside strings, so one record is exactly one line, even for
    // a notification body of several lines.
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
}

class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
    Q_PROPERTY(int ProtocolVersion READ protocol_version)

public:
    QStringList items() const { return items_; }
    // True from the start, without waiting for RegisterStatusNotifierHost, since this process
    // plays the host too.
    bool host_registered() const { return true; }
    int protocol_version() const { return 0; }

public Q_SLOTS:
    // Qt D-Bus fills in the trailing QDBusMessage itself; callers pass only the string. With
    // "/StatusNotifierItem" from connection ":1.7", the item is listed as
    // ":1.7/StatusNotifierItem", while a bus name is kept as it came. TrayHostOnBus::tooltip
    // splits this text at the first slash again.
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        // An item names its bus name, or only its path on the caller's connection.
        const QString full = service.startsWith('/') ? message.service() + service : service;
        items_ << full;
        record({{"event", "item"}, {"service", full}, {"sender", message.service()}});
        Q_EMIT StatusNotifierItemRegistered(full);
    }
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit Notifications(bool actions) : actions_(actions) {}

public Q_SLOTS:
    QStringList GetCapabilities() { return actions_ ? QStringList{"body", "actions"} : QStringList{"body"}; }
    // The two unnamed arguments, the id to replace and the timeout, are ignored: a replacing call
    // gets a new id and its own log line.
    uint Notify(const QString& app_name, uint, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int) {
        // Incremented before use, so the first id is 1; in this protocol 0 stands for no
        // notification.
        const uint id = ++last_;
        // The id is cast because QJsonValue has no constructor for uint, which would make the
        // conversion ambiguous.
        record({{"event", "notify"},
                {"id", static_cast<int>(id)},
                {"app", app_name},
                {"icon", icon},
                {"summary", summary},
                {"body", body},
                {"actions", QJsonArray::fromStringList(actions)},
                {"desktopEntry", hints.value("desktop-entry").toString()}});
        return id;
    }
    // Reason 3 is the protocol's code for a notification closed by this very call. The id is not
    // checked against those handed out.
    void CloseNotification(uint id) { Q_EMIT NotificationClosed(id, 3); }
    // Qt D-Bus sends the return value first and then each non-const reference, so the reply holds
    // four strings: name, vendor, version, spec.
    QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
        vendor = "velquarrine-tests";
        version = "1";
        spec = "1.2";
        return "desktop-standin";
    }

Q_SIGNALS:
    void ActionInvoked(uint id, const QString& key);
    void NotificationClosed(uint id, uint reason);

private:
    bool actions_;
    uint last_ = 0;
};

class TestDesktop : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.velquarrine.TestDesktop")

public:
    explicit TestDesktop(Notifications* notifications) : notifications_(notifications) {}

public Q_SLOTS:
    void Invoke(uint id, const QString& key) {
        // Emitted on the Notifications object, so the signal leaves from its path and interface,
        // not from /test. The pointer is borrowed, and null without --notifications, which makes
        // Invoke do nothing.
        if (notifications_ != nullptr) Q_EMIT notifications_->ActionInvoked(id, key);
    }

private:
    Notifications* notifications_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: velq_desktop_standin LOG [--watcher] [--notifications [--actions]]\n");
        return 2;
    }
    g_log = args.at(1);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                          QDBusConnection::ExportAllProperties;
    Watcher watcher;
    Notifications notifications(args.contains("--actions"));
    TestDesktop test(args.contains("--notifications") ? &notifications : nullptr);
    // Each object is registered before its service name is requested, so whoever sees a name
    // appear finds the object behind it.
    bus.registerObject("/test", &test, exported);
    QStringList names;
    if (args.contains("--notifications")) {
        bus.registerObject("/org/freedesktop/Notifications", &notifications, exported);
        names << "org.freedesktop.Notifications";
    }
    if (args.contains("--watcher")) {
        bus.registerObject("/StatusNotifierWatcher", &watcher, exported);
        names << "org.kde.StatusNotifierWatcher";
    }
    for (const QString& name : names) {
        // Fails when another process on the bus already owns the name; the exit then comes before
        // any "ready" line.
        if (!bus.registerService(name)) {
            std::fprintf(stderr, "cannot own %s\n", qPrintable(name));
            return 1;
        }
    }
    if (args.contains("--watcher")) Q_EMIT watcher.StatusNotifierHostRegistered();
    // Written last, once every requested name is owned: TrayHostOnBus waits for this line before
    // it lets a test go on.
    record({{"event", "ready"}, {"names", QJsonArray::fromStringList(names)}, {"unique", bus.baseService()}});
    return app.exec();
}

#include "desktop_standin.moc"
