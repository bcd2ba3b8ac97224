#pragma once
// The program's side of a window that runs in the view process: the view supervisor keeps the
// process, this unit answers what it sends. A call from the page comes as an Invoke; it must
// pass the permission set here (InvokeGate), whatever the view checked, and then goes to the
// program's command dispatch with a responder whose one answer goes back as the Answer. Events
// go to the view that runs and are dropped when none runs (its page reads the state when it
// loads), except kept ones (a notice the user must see), which wait for the next view.
// Web windows for outside pages open in the view by label and keep it running (see
// ViewSupervisor::retain); the program hears when each is gone. The main window's state is the
// last the view reported, not minimized nor active while the window is hidden or no view runs.
//
// Threads: the supervisor's strand runs the callbacks; `dispatch` is handed each admitted call
// through `post` (the program's main thread), never on the strand. emit() and the window calls
// are safe from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "framework/qt/command.hpp"
#include "framework/qt/window_host.hpp"
#include "framework/view_host/gate.hpp"
#include "framework/view_host/supervisor.hpp"

namespace velq::rt {
class Clock;
}  // namespace velq::rt

namespace velq::shell {

struct RemoteViewSeams {
    // The program's commands: true when it took the call (and answers through its responder),
    // false for a name it does not know ("Command {name} not found").
    std::function<bool(const CommandRequest&)> dispatch;
    // Where dispatch runs; null runs it on the supervisor's strand.
    std::function<void(std::function<void()>)> post;
    // The user closed the window (the program decides what that means).
    std::function<void()> on_closed;
    std::function<void(const view_host::ViewStatus&)> on_status;
    // The web window `label` was closed in the view, or went with its view.
    std::function<void(std::string label)> on_web_window_closed;
};

class RemoteView {
public:
    // Throws std::invalid_argument without a dispatch: a missing seam fails at setup.
    RemoteView(boost::asio::any_io_executor executor, rt::Clock& clock, view_host::SupervisorOptions options,
               view_host::InvokeGate gate, RemoteViewSeams seams);
    ~RemoteView();
    RemoteView(const RemoteView&) = delete;
    RemoteView& operator=(const RemoteView&) = delete;

    void show(std::string activation_token = {});
    void hide();
    void shutdown(std::function<void()> ended = {});
    // An application event for the page; `kept` for a notice the user must see.
    void emit(std::string name, std::string payload_json, bool kept = false);

    // A web window in the view (started hidden when none runs), or the one open raised.
    void open_web_window(view_host::WebWindowOpen open);
    // WebCookie, WebLoad or WebWindowRaise for a web window opened before; throws
    // std::invalid_argument for any other message.
    void send_web(view_host::Message message);

    view_host::ViewStatus status() const;
    view_host::WindowState window_state() const;
    // The main window's icon as the view last reported it (empty before).
    view_host::WindowIcon window_icon() const;
    void set_minimized(bool minimized);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<view_host::ViewSupervisor> supervisor_;
};

// The application's window host over a RemoteView: the window's process for the window of a
// Builder (Builder::window_host). `on_status` hears the supervisor's reports (on its strand).
std::shared_ptr<WindowHost> make_view_window_host(boost::asio::any_io_executor executor, rt::Clock& clock,
                                                  view_host::SupervisorOptions options, WindowHostCalls calls,
                                                  std::function<void(const view_host::ViewStatus&)> on_status = {});

}  // namespace velq::shell
