#pragma once
// Keeps the view process: starts it when the window is to be shown, hands it its end of the
// channel, ends it once the window has been hidden for the release delay, and starts a new one
// when a view ends by itself while the window is shown. Position, size and the view shown last
// outlive each view process: the next one is started with them.
//
// Stages of a view: Starting (started, page not painted yet), Running (it said Ready),
// Stopping (asked to quit; killed when it has not ended after the quit grace). A view that
// ends by itself:
// - while Starting: a failed start; the window shown, it is started again, until `start_attempts`
//   failed starts in a row leave the state Failed (the tray says so, with `error`); a later
//   show() tries again from zero. A view that has not said Ready within the start timeout is
//   killed and counts the same ("no page within {ms} ms");
// - while Running: started again when the window was shown, otherwise not.
// A view whose channel breaks (a message over the limit, cut short, or no message) is killed and
// counts as one that ended by itself.
//
// Web windows (retain()) keep the view too: while one is open the view is not released, even
// with the main window hidden; a view started for one opens with the main window hidden. When a
// view ends, for whatever reason, its web windows are gone: each is reported as WebWindowClosed.
// A view that ends by itself with only web windows open is not started again.
//
// Threads: every step runs on a strand of the executor; the public calls post to it and return
// at once, status() reads a copy under a lock. Callbacks run on the strand. Timers come from the
// clock handed in, which must outlive the supervisor. Dropping the supervisor closes the channel
// and kills the view.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "framework/view_host/message.hpp"

namespace velq::rt {
class Clock;
}  // namespace velq::rt

namespace velq::view_host {

enum class ViewState { Stopped, Starting, Running, Stopping, Failed };
std::string_view to_string(ViewState state);

struct ViewStatus {
    ViewState state = ViewState::Stopped;
    bool shown = false;     // the window is to be shown
    int pid = 0;            // of the view process, 0 when none runs
    int starts = 0;         // view processes started so far
    int failed_starts = 0;  // failed starts in a row
    // Failed: "the window could not be started: its process ended at start {n} times in a row
    // ({how})"; otherwise how the last view that ended by itself ended, or "".
    std::string error;
};

// The variable that opens the web engine's DevTools port; the view must see it.
inline constexpr std::string_view kRemoteDebuggingVariable = "QTWEBENGINE_REMOTE_DEBUGGING";
// The variables of this process that are passed on to the view explicitly.
std::vector<std::pair<std::string, std::string>> forwarded_environment();

struct SupervisorOptions {
    std::filesystem::path program;
    std::vector<std::string> args;  // the channel's argument is added last
    // Hidden this long, the view is ended; zero ends it as soon as the window is hidden.
    std::chrono::milliseconds release_delay = std::chrono::seconds(60);
    int start_attempts = 3;
    // A view that has not painted its page by then is killed and counts as a failed start.
    std::chrono::milliseconds start_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds quit_grace = std::chrono::seconds(5);
    // Set in the view's environment (forwarded_environment() for the program).
    std::vector<std::pair<std::string, std::string>> environment;
};

class ViewSupervisor {
public:
    // What the view sends that is not the supervisor's own business: Invoke, Closed, RendererGone,
    // WindowState, WebWindowClosed (also the supervisor's own, for the web windows of a view that
    // ended).
    using OnMessage = std::function<void(Message)>;
    using OnStatus = std::function<void(const ViewStatus&)>;

    ViewSupervisor(boost::asio::any_io_executor executor, rt::Clock& clock, SupervisorOptions options,
                   OnMessage on_message, OnStatus on_status = {});
    ViewSupervisor(const ViewSupervisor&) = delete;
    ViewSupervisor& operator=(const ViewSupervisor&) = delete;
    ~ViewSupervisor();

    // The window is to be shown (with the launcher's activation token, if any): starts a view
    // when none runs, otherwise tells it.
    void show(std::string activation_token = {});
    // The window is to be hidden; the release delay starts (once no web window is open).
    void hide();
    // The program opens the web window `label` in the view: starts a view (main window hidden)
    // when none runs, or once the one stopping has ended, and keeps it until the view reports
    // WebWindowClosed for it or ends. Send its messages (WebWindowOpen first) after this call;
    // those sent while the view stops wait for the next one. After shutdown() it is reported
    // closed at once.
    void retain(std::string label);
    // To the view that runs (Answer, Event, the web window messages). Dropped when none runs:
    // events are not kept for a later view, which reads the state when its page loads; only the
    // messages of a web window retained while the view stops wait for the next view. An answer too long for the channel
    // goes as the error "the answer of {n} bytes is over the view channel's limit of {limit}
    // bytes", so the page's call still settles.
    void send(Message message);
    // Starts no view any more and ends the one that runs: asked to quit (so that it keeps what
    // its page stored), it is killed once the quit grace has passed. `ended` runs on the strand
    // once no view runs (at once when none does).
    void shutdown(std::function<void()> ended = {});

    ViewStatus status() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velq::view_host
