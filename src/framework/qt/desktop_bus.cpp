// What the desktop offers over the session bus: a StatusNotifierItem host for the tray icon,
// and a notification server.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QStringList>
#include <QVariantMap>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/qt/internal.hpp"

namespace velq::shell::detail {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kNotifyService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");

auto logger() { return velq::log::get("velq::shell"); }

// Answers of the bus are awaited without blocking the loop.
template <class Reply, class Fn>
void when_answered(const QDBusPendingCall& call, QObject* context, Fn fn) {
    // The watcher is a child of the context and the connection is bound to it, so if the context
    // is destroyed before the answer comes, fn is not called with a dangling `this`.
    auto* watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [fn](QDBusPendingCallWatcher* done) {
        // The conversion also checks the types: an answer whose signature does not match Reply
        // reads as an error, so callers have one test for both.
        Reply reply = *done;
        // Deferred because the watcher is still emitting the signal that led here; the reply
        // shares the call's data and stays usable.
        done->deleteLater();
        fn(reply);
    });
}

}  // namespace

// A prefix test, so that platform names such as "wayland-egl" count too.
bool on_wayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

// ---------------------------------------------------------------- tray host

TrayHostWatch::TrayHostWatch(QObject* parent) : QObject(parent) {
    // Without a session bus nothing is watched or asked, and present_ keeps its initial value.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    auto* watcher = new QDBusServiceWatcher(kWatcherService, bus,
                                            QDBusServiceWatcher::WatchForRegistration |
                                                QDBusServiceWatcher::WatchForUnregistration,
                                            this);
    // The watcher service appearing does not prove that a host is there, so its property is asked.
    // Its disappearance needs no question: without it the answer is false.
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { query(); });
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { set(false); });
    // A watcher whose host comes after it says so by this signal.
    bus.connect(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(host_registered()));
    // The signals tell only of changes, so the present state is asked once. Asking after
    // subscribing means that a host arriving in between is still noticed.
    query();
}

void TrayHostWatch::host_registered() { query(); }

// Reads the property afresh for each event; the answer arrives later through the loop and ends in
// set.
void TrayHostWatch::query() {
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // An error, for example because no watcher service is running, counts as no host.
    when_answered<QDBusPendingReply<QDBusVariant>>(QDBusConnection::sessionBus().asyncCall(get), this,
                                                   [this](const QDBusPendingReply<QDBusVariant>& reply) {
                                                       set(!reply.isError() && reply.value().variant().toBool());
                                                   });
}

void TrayHostWatch::set(bool present) {
    // Several events can lead to the same answer, as when the service registers and its host is
    // announced right after; only a real change is logged and passed on.
    if (present == present_) return;
    present_ = present;
    logger()->info(present ? "a tray host is on the session bus" : "the tray host has left the session bus");
    if (on_change_) on_change_(present);
}

// ---------------------------------------------------------------- notifications

Notifier::Notifier(std::string app_name, std::string icon, QObject* parent)
    : QObject(parent), app_name_(std::move(app_name)), icon_(std::move(icon)) {}

// Sends at once when there are no actions, otherwise after asking the server what it supports.
// Failures are only logged, and on_action is then not called.
void Notifier::show(DesktopNotice notice, OnAction on_action) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        logger()->warn("cannot show a desktop notification: no session bus");
        return;
    }
    // Subscribed once, before the first notification goes out: repeating the connections would run
    // the slots several times per signal.
    if (!connected_) {
        connected_ = true;
        bus.connect(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("ActionInvoked"), this,
                    SLOT(action_invoked(uint, QString)));
        bus.connect(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("ActivationToken"), this,
                    SLOT(activation_token(uint, QString)));
        bus.connect(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("NotificationClosed"), this,
                    SLOT(closed(uint, uint)));
    }
    if (notice.actions.empty()) {
        send(notice, false, std::move(on_action));
        return;
    }
    // Buttons only where the server draws them; elsewhere the text alone says it all.
    QDBusMessage caps = QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyService,
                                                       QStringLiteral("GetCapabilities"));
    // The answer comes after show has returned, so the notice and the callback travel inside the
    // closure. A later notice without actions can therefore be sent before this one.
    when_answered<QDBusPendingReply<QStringList>>(bus.asyncCall(caps), this,
                                                  [this, notice = std::move(notice), on_action = std::move(on_action)](
                                                      const QDBusPendingReply<QStringList>& reply) {
                                                      if (reply.isError()) {
                                                          logger()->warn("cannot show a desktop notification: {}",
                                                                         reply.error().message().toStdString());
                                                          return;
                                                      }
                                                      send(notice, reply.value().contains(QStringLiteral("actions")),
                                                           on_action);
                                                  });
}

// Builds the Notify call and, once the server has given the notification its id, files the
// callback under that id.
void Notifier::send(const DesktopNotice& notice, bool with_actions, OnAction on_action) {
    QStringList actions;
    if (with_actions) {
        // Keys and labels alternate in one flat list: the pairs (open, Open) and (later, Later)
        // become four strings, open, Open, later, Later.
        for (const auto& [key, label] : notice.actions) {
            actions << QString::fromStdString(key) << QString::fromStdString(label);
        }
    }
    QVariantMap hints;
    if (!icon_.empty()) hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(icon_));
    QDBusMessage notify = QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyService,
                                                         QStringLiteral("Notify"));
    // The order and C++ types of these arguments form the call's signature, hence 0u rather than
    // 0. That zero asks for a new notification instead of replacing one, and -1 leaves the display
    // time to the server.
    notify << QString::fromStdString(app_name_) << 0u << QString::fromStdString(icon_)
           << QString::fromStdString(notice.title) << QString::fromStdString(notice.body) << actions << hints << -1;
    when_answered<QDBusPendingReply<uint>>(QDBusConnection::sessionBus().asyncCall(notify), this,
                                           [this, with_actions, on_action](const QDBusPendingReply<uint>& reply) {
                                               if (reply.isError()) {
                                                   logger()->warn("cannot show a desktop notification: {}",
                                                                  reply.error().message().toStdString());
                                                   return;
                                               }
                                               logger()->info("desktop notification {} shown{}", reply.value(),
                                                              with_actions ? " with actions" : "");
                                               // The id is known only from this reply. Nothing is
                                               // stored when no buttons were sent or no callback
                                               // was given, so waiting_ holds only callable
                                               // callbacks and signals for other ids are ignored.
                                               if (with_actions && on_action) waiting_[reply.value()] = on_action;
                                           });
}

void Notifier::activation_token(uint id, const QString& token) {
    // The token comes in a signal of its own, ahead of the action, and is kept until
    // action_invoked collects it. Checking the id keeps tokens of notifications not awaited here
    // out of the map.
    if (waiting_.contains(id)) tokens_[id] = token.toStdString();
}

void Notifier::action_invoked(uint id, const QString& key) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    // Copied out because the entry is erased before the call. With both maps already cleared, a
    // second action on the same id finds nothing, and the callback may show another notification
    // without disturbing this one.
    OnAction on_action = it->second;
    std::string token;
    // Without a token for this id the callback receives an empty string.
    if (auto t = tokens_.find(id); t != tokens_.end()) token = std::move(t->second);
    waiting_.erase(it);
    tokens_.erase(id);
    // Servers that keep the notification after a click close it themselves.
    on_action(key.toStdString(), token);
}

// Forgets a notification that ended without a click, so the maps do not grow; after a click the
// entries are already gone and erasing does nothing. The second argument, the reason for closing,
// is not used.
void Notifier::closed(uint id, uint) {
    waiting_.erase(id);
    tokens_.erase(id);
}

}  // namespace velq::shell::detail
