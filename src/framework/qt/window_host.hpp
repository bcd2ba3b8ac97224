#pragma once
// A window of the application whose widget and page run outside this process (the window's own
// process). The application keeps its label and hands it what the window handle is asked; the
// host runs the process and tells the application what the page calls and when the user closes
// the window.
//
// Threads: every member is safe from any thread and returns at once.

#include <functional>
#include <memory>
#include <string>

#include "framework/qt/acl.hpp"
#include "framework/qt/command.hpp"

namespace velq::shell {

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // To be shown (brought forward with the launcher's token, if any).
    virtual void show(std::string activation_token) = 0;
    virtual void hide() = 0;
    // Whether the window is to be shown now.
    virtual bool shown() const = 0;
    // An application event for the page; `kept` for a notice the user must see.
    virtual void emit(std::string name, std::string payload_json, bool kept) = 0;
    // Ends the window's process for good (the application exits).
    virtual void shutdown() = 0;
};

// What the application gives the host it makes.
struct WindowHostCalls {
    // What the page may call: the host checks every call against it before `dispatch`.
    PermissionSet permissions;
    // Hands a call that passed the check to the program's command handler on the main thread
    // (rejected with "Command {} not found" when the handler does not take it).
    std::function<void(CommandRequest)> dispatch;
    // The user closed the window: asks the window-event hook on the main thread.
    std::function<void()> closed;
};

}  // namespace velq::shell
