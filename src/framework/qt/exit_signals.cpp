/*
 * Carries a signal from its handler to Qt code through a non-blocking pipe. The handler writes one
 * byte to the descriptor in g_write_fd, a QSocketNotifier on the read end wakes the event loop,
 * and its slot empties the pipe and calls the callback. The global is shared with the handler, so
 * set-up and tear-down depend on their order. On Windows the class does nothing and reports itself
 * inactive.
 */
#include "framework/qt/exit_signals.hpp"

#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#endif

namespace velq::shell::detail {

#ifndef _WIN32
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The write end of the self-pipe, read by the signal handler.
volatile sig_atomic_t g_write_fd = -1;

extern "C" void on_exit_signal(int signo) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    if (g_write_fd >= 0) (void)!::write(g_write_fd, &byte, 1);
    errno = saved;
}

void set_handlers(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : kSignals) ::sigaction(signo, &action, nullptr);
}

}  // namespace

struct ExitSignals::Impl {
    int fds[2] = {-1, -1};
    QPointer<QSocketNotifier> notifier;
    bool active = false;
};

ExitSignals::ExitSignals(std::function<void(int)> on_signal, QObject* parent) : impl_(std::make_unique<Impl>()) {
    if (::pipe2(impl_->fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(impl_->fds[0], QSocketNotifier::Read, parent);
    impl_->notifier = notifier;
    const int read_fd = impl_->fds[0];
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [read_fd, on_signal = std::move(on_signal)] {
        unsigned char byte = 0;
        bool got = false;
        int signo = 0;
        while (::read(read_fd, &byte, 1) == 1) {
            // The first signal wins: SIGINT then SIGTERM leave bytes 2 and 15, and the callback
            // runs once with 2.
            if (!got) signo = byte;
            got = true;
        }
        if (!got) return;
        // A second signal takes the default action: the clean-up cannot hold the program.
        set_handlers(SIG_DFL);
        if (on_signal) on_signal(signo);
    });
    // Set before the handlers go in, so that the first signal already has a pipe to write to.
    g_write_fd = impl_->fds[1];
    set_handlers(on_exit_signal);
    impl_->active = true;
}

ExitSignals::~ExitSignals() {
    if (impl_->active) set_handlers(SIG_DFL);
    g_write_fd = -1;
    // Null if the parent has already deleted it; otherwise it must go before its descriptor is
    // closed.
    delete impl_->notifier.data();
    for (int fd : impl_->fds) {
        if (fd >= 0) ::close(fd);
    }
}

bool ExitSignals::active() const { return impl_->active; }

#else

struct ExitSignals::Impl {};

ExitSignals::ExitSignals(std::function<void(int)>, QObject*) : impl_(std::make_unique<Impl>()) {}
ExitSignals::~ExitSignals() = default;
bool ExitSignals::active() const { return false; }

#endif

}  // namespace velq::shell::detail
