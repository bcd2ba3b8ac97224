#pragma once
// An application without event loop, windows or page: for tests and tools that drive the
// program's own code. States, events to the program's listeners, the main-thread queue
// (served by a thread of its own) and exit requests work as in the real application.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/qt/app.hpp"

namespace velq::shell {

class HeadlessApp {
public:
    explicit HeadlessApp(AppConfig config, std::vector<std::string> args = {},
                         std::function<void(Application, RunEvent)> run_hook = {});
    ~HeadlessApp();
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    Application app() const;

    // Hands main-thread work to the Qt event loop of the existing QCoreApplication instead of
    // the app's own thread, for code that needs that loop (D-Bus, the credential store). Call
    // before anything is queued, from the loop's thread or while the loop runs.
    void use_qt_event_loop();

    // Waits until everything queued so far on the main thread and for listeners has run.
    void drain() const;

    // The code of the first exit request, once one has been carried out.
    std::optional<int> exit_code() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velq::shell
