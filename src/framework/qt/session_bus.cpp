/*
 * Builds one D-Bus signal from UTF-8 text and queues it on the shared session connection. A signal
 * has no reply, so success says nothing about whether a listener received it.
 */
#include "framework/qt/session_bus.hpp"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QVariant>

namespace velq::shell {

std::expected<void, std::string> send_session_signal(std::string_view path, std::string_view interface,
                                                     std::string_view member, const std::vector<std::string>& args) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return std::unexpected("no session D-Bus: " + bus.lastError().message().toStdString());
    }
    // The length is passed along because a string_view need not end in a zero byte.
    auto text = [](std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); };
    QDBusMessage message = QDBusMessage::createSignal(text(path), text(interface), text(member));
    QVariantList arguments;
    // Each QString in the list is marshalled as a separate D-Bus string argument, in the order
    // given.
    for (const auto& a : args) arguments << text(a);
    message.setArguments(arguments);
    if (!bus.send(message)) {
        return std::unexpected("the session D-Bus refused the signal " + std::string(interface) + "." +
                               std::string(member) + ": " + bus.lastError().message().toStdString());
    }
    return {};
}

}  // namespace velq::shell
