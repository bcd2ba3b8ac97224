#pragma once
// A window of the application whose widget and page run outside this process (the window's own
// process). The application keeps its label and hands it what the window handle is asked; the
// host runs the process and tells the application what the page calls and when the user closes
// the window. Web windows for outside pages (the account panel) open in that process too, by
// label; while one is open the process stays, even with the window hidden. They end with the
// process: each is then reported closed.
//
// Threads: every member is safe from any thread and returns at once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/qt/acl.hpp"
#include "framework/qt/command.hpp"
#include "framework/qt/rgba_icon.hpp"
#include "framework/qt/web_window_config.hpp"

namespace velq::shell {

// The window as its process last reported it; not minimized nor active while no process runs or
// the window is hidden (the pixel ratio stays the last one reported).
struct HostedWindowState {
    bool minimized = false;
    bool active = false;
    double pixel_ratio = 1.0;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // To be shown (brought forward with the launcher's token, if any).
    virtual void show(std::string activation_token) = 0;
    virtual void hide() = 0;
    // Whether the window is to be shown now.
    virtual bool shown() const = 0;
    virtual HostedWindowState state() const = 0;
    // An application event for the page; `kept` for a notice the user must see.
    virtual void emit(std::string name, std::string payload_json, bool kept) = 0;
    virtual void set_minimized(bool minimized) = 0;
    // The window's icon as its process shows it (empty until it has said).
    virtual RgbaIcon icon() const = 0;
    // Ends the window's process for good (the application exits): asked to quit, so that its
    // page's storage is kept, and killed if it has not ended within its grace.
    virtual void shutdown() = 0;
    // After shutdown: true once the process has ended, false if `limit` passed first. Blocks.
    virtual bool wait_ended(std::chrono::milliseconds limit) = 0;

    // A web window for an outside page in the window's process (no command channel), or the
    // one open under the label raised. `config.navigation_guard` is not used: the process
    // applies its own guard for the label.
    virtual void open_web_window(const WebWindowConfig& config) = 0;
    // To a web window opened before; dropped when it is not open (any more).
    virtual void set_cookie(const std::string& label, const WebCookie& cookie) = 0;
    virtual void load_url(const std::string& label, const std::string& url) = 0;
    virtual void raise_web_window(const std::string& label) = 0;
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
    // The web window `label` is gone (the user closed it, or the window's process ended). Called
    // on the host's own thread, as `dispatch` and `closed` are.
    std::function<void(std::string label)> web_window_closed;
};

}  // namespace velq::shell
