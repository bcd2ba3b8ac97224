#pragma once
// Ends the application from outside as its own exit does. On Linux, SIGTERM, SIGINT and SIGHUP
// (a logout, a service manager, `kill`, Ctrl-C, a closed terminal) are turned into a call of
// `on_signal` on the main thread through a self-pipe: the handler only writes the signal's
// number, so nothing but that write runs in signal context. After the first such signal the
// three go back to their default action, so a second one ends a program whose clean-up hangs.
// Elsewhere it does nothing (the end of a Windows session reaches the application through
// Qt's session signals, see app.cpp).
//
// One per process, made and destroyed on the main thread while the Qt event loop exists.

#include <functional>
#include <memory>

class QObject;

namespace velq::shell::detail {

class ExitSignals {
public:
    // `on_signal` gets the signal's number; `parent` owns the notifier (main thread).
    ExitSignals(std::function<void(int)> on_signal, QObject* parent);
    ~ExitSignals();
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

    // Whether the handlers are in place (false on other systems, or when the pipe failed).
    bool active() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velq::shell::detail
