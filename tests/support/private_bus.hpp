#pragma once
// A message bus of its own for a test (dbus-daemon with the session configuration on a socket in
// a scratch folder), and a stand-in logind on it that owns org.freedesktop.login1 and sends
// PrepareForSleep as told. The program is pointed at the bus through
// VELQUARRINE_SYSTEM_BUS_ADDRESS, so nothing reaches the machine's own system bus.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "eventually.hpp"
#include "scoped_env.hpp"
#include "scratch.hpp"
#include "unix_socket.hpp"

extern char** environ;

namespace velq::test {

class PrivateBus {
public:
    PrivateBus() : address_("unix:path=" + (dir_.path() / "bus").string()) {
        const std::string listen = "--address=" + address_;
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(), nullptr};
        if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            throw std::runtime_error("dbus-daemon did not start");
        }
        // The socket's file appears as it is bound, a moment before the daemon listens on it.
        const auto socket = dir_.path() / "bus";
        if (!eventually([&] { return socket_accepts(socket); }, std::chrono::seconds(20))) {
            throw std::runtime_error("dbus-daemon opened no socket");
        }
    }
    ~PrivateBus() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    ScratchDir dir_{"velq-bus"};
    std::string address_;
    pid_t pid_ = 0;
};

// A peer on the bus; as logind it owns org.freedesktop.login1 first.
class FakeLogind {
public:
    FakeLogind(const PrivateBus& bus, bool own_name) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(bus.address().c_str(),
                                                             static_cast<GDBusConnectionFlags>(
                                                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                             nullptr, nullptr, &error);
        if (connection_ == nullptr) throw std::runtime_error(fail("connect", error));
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        if (!own_name) return;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply == nullptr) throw std::runtime_error(fail("RequestName", error));
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        if (answer != 1) throw std::runtime_error("org.freedesktop.login1 is owned already");
    }
    ~FakeLogind() {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // PrepareForSleep(going_to_sleep), sent; the bus has passed it on when this answers.
    void prepare_for_sleep(bool going_to_sleep) {
        GError* error = nullptr;
        if (!g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "PrepareForSleep",
                                           g_variant_new("(b)", going_to_sleep ? TRUE : FALSE), &error)) {
            throw std::runtime_error(fail("emit", error));
        }
        // A round trip: the bus handles a peer's messages in order, so the signal has gone out.
        GVariant* id = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (id == nullptr) throw std::runtime_error(fail("GetId", error));
        g_variant_unref(id);
    }

private:
    static std::string fail(const char* step, GError* error) {
        std::string text = std::string(step) + ": " + (error != nullptr ? error->message : "unknown");
        if (error != nullptr) g_error_free(error);
        return text;
    }

    GDBusConnection* connection_ = nullptr;
};

}  // namespace velq::test
