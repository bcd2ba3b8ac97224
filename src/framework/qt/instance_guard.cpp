/*
 * Lets one launch per key and directory become the primary and has later launches pass their
 * message to it. A file lock decides the role; a local socket beside it carries the message and a
 * one-byte answer. The primary decodes incoming messages from its Qt event loop and gives them to
 * the callback, while a later launch blocks in acquire until it is answered, fails or runs out of
 * time.
 */
#include <chrono>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <QLocalSocket>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/qt/internal.hpp"

namespace velq::shell::detail {
namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr int kAckTimeoutMs = 5000;
// A first launch holds the lock before it listens; a second launch keeps trying this long.
constexpr auto kPrimaryWait = std::chrono::seconds(10);

}  // namespace

#ifdef _WIN32
InstanceLock::InstanceLock(const std::filesystem::path& path) : file_(QString::fromStdU16String(path.u16string())) {
    file_.setStaleLockTime(0);  // stale only when the holder is gone
}
InstanceLock::~InstanceLock() = default;
bool InstanceLock::try_lock() { return file_.tryLock(0); }
#else
InstanceLock::InstanceLock(const std::filesystem::path& path) : path_(path) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

// The lock belongs to the open descriptor, so keeping fd_ open is what holds it. O_CLOEXEC keeps
// programs started later from inheriting the descriptor and with it the lock, and O_NOFOLLOW makes
// the open fail if the lock file is a symbolic link.
bool InstanceLock::try_lock() {
    if (fd_ >= 0) return true;
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}
#endif

InstanceGuard::InstanceGuard(std::string key, std::filesystem::path dir) : key_(std::move(key)), dir_(std::move(dir)) {}

// With key "demo" in /run/x the lock is /run/x/demo.lock and the socket /run/x/demo, so the two
// never share a file.
std::filesystem::path InstanceGuard::lock_path() const { return dir_ / (key_ + ".lock"); }

QString InstanceGuard::server_name() const {
#ifdef _WIN32
    // A named pipe; its access list (UserAccessOption) keeps other users out.
    return QString::fromStdString(key_);
#else
    return QString::fromStdU16String((dir_ / key_).u16string());
#endif
}

InstanceGuard::~InstanceGuard() {
    // The server closes while the lock is still held, so the next launch cannot become primary and
    // listen on the same name before this one has stopped.
    if (server_) server_->close();
    server_.reset();
    lock_.reset();
}

void InstanceGuard::on_message(std::function<void(InstanceMessage)> callback) { callback_ = std::move(callback); }

InstanceGuard::Outcome InstanceGuard::acquire(const InstanceMessage& message) {
    const QString name = server_name();
    lock_ = std::make_unique<InstanceLock>(lock_path());
    if (lock_->try_lock()) {
        // A socket file left by a crashed first launch would make listen() fail.
        QLocalServer::removeServer(name);
        server_ = std::make_unique<QLocalServer>();
        // Takes effect only when set before listen().
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server_->listen(name)) {
            return {Role::Failed,
                    "single instance: cannot listen on " + key_ + ": " + server_->errorString().toStdString()};
        }
        QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
            // One newConnection signal may stand for several waiting connections, so the queue is
            // emptied.
            while (QLocalSocket* socket = server_->nextPendingConnection()) {
                if (!peer_is_this_user(socket->socketDescriptor())) {
                    velq::log::get("velq::shell")->warn("single instance: refused a connection from another user");
                    socket->abort();
                    socket->deleteLater();
                    continue;
                }
                // A message may arrive in pieces; the buffer is shared by the readyRead calls of
                // this one connection and goes with its socket.
                auto buffer = std::make_shared<std::string>();
                QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
                    QByteArray chunk = socket->readAll();
                    buffer->append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
                    auto decoded = decode_instance_message(*buffer);
                    if (!decoded) {
                        velq::log::get("velq::shell")->warn("single instance: {}", decoded.error());
                        socket->abort();
                        return;
                    }
                    // No error and no value means the message is still incomplete: wait for the
                    // next chunk.
                    if (!decoded->has_value()) return;
                    // Answered before the callback runs, so the other launch does not wait for
                    // whatever the callback does. The callback is looked up on delivery, so
                    // on_message may also be called after acquire; with none set the message is
                    // dropped.
                    socket->write("1", 1);
                    socket->flush();
                    socket->disconnectFromServer();
                    if (callback_) callback_(std::move(**decoded));
                });
            }
        });
        return {Role::Primary, {}};
    }
    lock_.reset();

    InstanceMessage sent = message;
    auto framed = encode_instance_message(sent);
    if (!framed) return {Role::Failed, framed.error()};
    velq::log::get("velq::shell")->info("single instance: another instance holds the lock; handing this launch over");
    const auto deadline = std::chrono::steady_clock::now() + kPrimaryWait;
    std::string last_error = "no running instance answered";
    // The deadline limits when a try may start, not when it ends: one begun at 9.9 s can still
    // wait 2 s to connect, 5 s to write and 5 s for the answer.
    while (std::chrono::steady_clock::now() < deadline) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(kConnectTimeoutMs)) {
            // Checked before anything is written, so another user's process never gets the
            // message. This ends the attempt without a retry.
            if (!peer_is_this_user(socket.socketDescriptor())) {
                return {Role::Failed, "single instance: the socket " + name.toStdString() + " belongs to another user"};
            }
            socket.write(framed->data(), static_cast<qint64>(framed->size()));
            // waitForBytesWritten also returns false when nothing is left to write, hence the
            // second test. Likewise the answer may have arrived during that wait, so bytes already
            // there are looked for before waiting for new ones.
            if (socket.waitForBytesWritten(kAckTimeoutMs) || socket.bytesToWrite() == 0) {
                if (socket.bytesAvailable() > 0 || socket.waitForReadyRead(kAckTimeoutMs)) {
                    if (socket.read(1) == "1") return {Role::Handed, {}};
                }
            }
            last_error = socket.errorString().toStdString();
            // A release from before launches carried a token closes on a message with one: the
            // launch goes over in the older form, so a user who upgraded while it runs still gets
            // the window (raised without the token, as that release raises every window).
            if (socket.error() == QLocalSocket::PeerClosedError && !sent.activation_token.empty()) {
                velq::log::get("velq::shell")
                    ->info(
                        "single instance: the running instance refused the activation token; handing the launch over without it");
                // With the token cleared the condition above cannot hold again, so this fallback
                // happens at most once. It retries at once, without the pause below.
                sent.activation_token.clear();
                framed = encode_instance_message(sent);
                if (!framed) return {Role::Failed, framed.error()};
                continue;
            }
        } else {
            last_error = socket.errorString().toStdString();
        }
        // A connection to a socket nobody listens on fails immediately; without the pause the loop
        // would spin until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {Role::Failed, "single instance: another instance holds the lock but did not answer: " + last_error};
}

}  // namespace velq::shell::detail
