/*
 * Drives a window's view through a ViewSupervisor by messages and offers it to the program as a
 * WindowHost. What the view sends arrives in Shared::from_view, which records window state and
 * icon, calls the seams, or takes a command through the gate to the dispatch; the answer returns
 * by Shared::send. Events go the other way, and kept ones wait until the view is Running. The
 * supervisor's callbacks and the responders hold Shared weakly, so they may fire after the
 * RemoteView is gone.
 */
#include "framework/view/remote_view.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/qt/acl.hpp"

namespace velq::shell {

namespace vh = view_host;

namespace {

auto logger() { return velq::log::get("velq::shell"); }

}  // namespace

// The part of a RemoteView that callbacks and late answers reach from other places. The mutex
// guards every field declared after it, while gate and seams are const and read without it. It
// must be owned by a shared_ptr, since invoke calls weak_from_this. The seams are called with the
// mutex free, so they may call back into the view.
struct RemoteView::Shared : std::enable_shared_from_this<RemoteView::Shared> {
    Shared(vh::InvokeGate g, RemoteViewSeams s) : gate(std::move(g)), seams(std::move(s)) {}

    const vh::InvokeGate gate;
    const RemoteViewSeams seams;

    std::mutex mutex;
    vh::ViewSupervisor* supervisor = nullptr;  // null once the supervisor goes
    vh::ViewState state = vh::ViewState::Stopped;
    bool shown = false;
    vh::WindowState window;
    vh::WindowIcon icon;
    // Kept events in the order they were emitted, held until the next Running status.
    std::vector<vh::Event> kept;

    vh::WindowState window_state() {
        std::lock_guard lock(mutex);
        return window;
    }

    vh::WindowIcon window_icon() {
        std::lock_guard lock(mutex);
        return icon;
    }

    void send(vh::Message message) {
        std::lock_guard lock(mutex);
        // The lock is held during the call so that the destructor cannot take the supervisor away
        // between the test and the send. The mutex is not recursive, so the supervisor must not
        // call back into Shared from within send.
        if (supervisor != nullptr) supervisor->send(std::move(message));
    }

    void emit(vh::Event event) {
        std::lock_guard lock(mutex);
        if (supervisor == nullptr) return;
        // Only kept events wait; any other goes to the supervisor in whatever state the view is.
        if (event.kept && state != vh::ViewState::Running) {
            kept.push_back(std::move(event));
            return;
        }
        supervisor->send(std::move(event));
    }

    void status_changed(const vh::ViewStatus& status) {
        {
            std::lock_guard lock(mutex);
            state = status.state;
            shown = status.shown;
            // A hidden window or one whose process went is neither minimized nor active.
            if (!shown || (state != vh::ViewState::Starting && state != vh::ViewState::Running)) {
                window.minimized = false;
                window.active = false;
            }
            // What waited for a view goes to the first one that shows its page.
            if (state == vh::ViewState::Running && supervisor != nullptr) {
                // Runs under the same lock that set the state, so a kept event emitted meanwhile
                // on another thread cannot overtake the waiting ones.
                for (auto& event : kept) supervisor->send(std::move(event));
                kept.clear();
            }
        }
        // Called after the lock is released and the fields are updated: a callback that asks for
        // window_state() sees the new values and does not deadlock.
        if (seams.on_status) seams.on_status(status);
    }

    void from_view(vh::Message message) {
        if (auto* call = std::get_if<vh::Invoke>(&message)) return invoke(std::move(*call));
        if (std::holds_alternative<vh::Closed>(message)) {
            if (seams.on_closed) seams.on_closed();
            return;
        }
        if (auto* shown_icon = std::get_if<vh::WindowIcon>(&message)) {
            std::lock_guard lock(mutex);
            icon = std::move(*shown_icon);
            return;
        }
        if (auto* reported = std::get_if<vh::WindowState>(&message)) {
            std::lock_guard lock(mutex);
            // The pixel ratio is taken even from a hidden window, unlike the two flags below.
            window.pixel_ratio = reported->pixel_ratio;
            // What a view reports as it hides may come after the hide: hidden stays hidden.
            const bool live = shown && (state == vh::ViewState::Starting || state == vh::ViewState::Running);
            // For example, active = true arriving after a status with shown = false is stored as
            // false.
            window.minimized = live && reported->minimized;
            window.active = live && reported->active;
            return;
        }
        if (auto* closed = std::get_if<vh::WebWindowClosed>(&message)) {
            if (seams.on_web_window_closed) seams.on_web_window_closed(std::move(closed->label));
            return;
        }
        if (auto* gone = std::get_if<vh::RendererGone>(&message)) {
            logger()->warn("the window's renderer ended ({}); its page is loaded again", gone->reason);
        }
    }

    // Takes one command from the view to the program: the gate admits it, the arguments are
    // parsed, then the dispatch runs, here or through seams.post. A refusal by the gate is already
    // a complete message and is sent as it is; later failures are answered through the responder.
    void invoke(vh::Invoke call) {
        auto admitted = gate.admit(call);
        if (!admitted) {
            send(std::move(admitted.error()));
            return;
        }
        std::weak_ptr<Shared> weak = weak_from_this();
        // The command may answer long after this call returns, so load and id are copied into the
        // callback and go back with the answer. If Shared is gone by then, the answer is dropped.
        Responder responder(call.command, [weak, load = call.load, id = call.id](bool ok, std::string payload) {
            if (auto self = weak.lock()) self->send(vh::Answer{load, id, ok, std::move(payload)});
        });
        // The event commands are the view's own business; one that comes here was not meant to.
        if (*admitted == Access::Framework) return responder.reject(not_found_error(call.command));
        auto request = CommandRequest::from_json_text(call.command, call.args_json, responder);
        if (!request) return responder.reject(request.error());
        // Owns the request and a copy of the dispatch, because seams.post may run it after invoke
        // has returned and its locals are gone.
        auto run = [dispatch = seams.dispatch, request = std::move(*request)] {
            const Responder& responder = request.responder();
            bool handled = false;
            try {
                handled = dispatch(request);
            } catch (const std::exception& e) {
                logger()->error("command {} threw: {}", request.name(), e.what());
                // Turns the exception into an answer; otherwise the call would stay open and the
                // exception would reach whoever runs the closure.
                responder.reject("command " + request.name() + " failed: " + e.what());
                return;
            }
            // False means that nobody took the command. A dispatch that returns true has taken
            // over the duty to answer, at once or later.
            if (!handled) responder.reject(not_found_error(request.name()));
        };
        if (seams.post) {
            // Without a post seam the command runs on the thread that delivered the message and
            // holds it until the dispatch returns.
            seams.post(std::move(run));
        } else {
            run();
        }
    }
};

RemoteView::RemoteView(boost::asio::any_io_executor executor, rt::Clock& clock, vh::SupervisorOptions options,
                       vh::InvokeGate gate, RemoteViewSeams seams) {
    // Checked before anything is built, because invoke calls the dispatch without testing it.
    if (!seams.dispatch) throw std::invalid_argument("a remote view needs the program's command dispatch");
    shared_ = std::make_shared<Shared>(std::move(gate), std::move(seams));
    // The callbacks need Shared before the supervisor exists, so Shared is made first and gets its
    // pointer to the supervisor at the end.
    std::weak_ptr<Shared> weak = shared_;
    supervisor_ = std::make_unique<vh::ViewSupervisor>(
        std::move(executor), clock, std::move(options),
        [weak](vh::Message message) {
            if (auto self = weak.lock()) self->from_view(std::move(message));
        },
        [weak](const vh::ViewStatus& status) {
            if (auto self = weak.lock()) self->status_changed(status);
        });
    std::lock_guard lock(shared_->mutex);
    shared_->supervisor = supervisor_.get();
}

RemoteView::~RemoteView() {
    {
        // Taking the lock waits for a send in progress; after this block, sends and events from
        // late answers find null and are dropped.
        std::lock_guard lock(shared_->mutex);
        shared_->supervisor = nullptr;
    }
    // Done with the mutex free, since a callback that runs while the supervisor is being destroyed
    // may need it.
    supervisor_.reset();
}

void RemoteView::show(std::string activation_token) { supervisor_->show(std::move(activation_token)); }

void RemoteView::hide() { supervisor_->hide(); }

void RemoteView::shutdown(std::function<void()> ended) { supervisor_->shutdown(std::move(ended)); }

void RemoteView::emit(std::string name, std::string payload_json, bool kept) {
    // Goes through Shared and not straight to the supervisor, as Shared decides whether the event
    // has to wait.
    shared_->emit(vh::Event{std::move(name), std::move(payload_json), kept});
}

void RemoteView::open_web_window(vh::WebWindowOpen open) {
    // Both go to the supervisor's strand in this order: the view is kept before it is told.
    supervisor_->retain(open.label);
    supervisor_->send(std::move(open));
}

void RemoteView::send_web(vh::Message message) {
    // An opening goes through open_web_window, which keeps the view for it.
    if (!std::holds_alternative<vh::WebCookie>(message) && !std::holds_alternative<vh::WebLoad>(message) &&
        !std::holds_alternative<vh::WebWindowRaise>(message)) {
        // Any other message type is refused before it reaches the supervisor.
        throw std::invalid_argument("not a message for an open web window: " + std::string(vh::message_type(message)));
    }
    supervisor_->send(std::move(message));
}

vh::ViewStatus RemoteView::status() const { return supervisor_->status(); }

vh::WindowState RemoteView::window_state() const { return shared_->window_state(); }

vh::WindowIcon RemoteView::window_icon() const { return shared_->window_icon(); }

// Only asks the view; the recorded state changes when the view reports a WindowState of its own.
void RemoteView::set_minimized(bool minimized) { supervisor_->send(vh::WindowMinimize{minimized}); }

namespace {

// Fits a RemoteView to the WindowHost interface, converting between the two sets of structs. Its
// only state of its own is the future that lets a caller block until a shutdown has ended.
class ViewWindowHost final : public WindowHost {
public:
    ViewWindowHost(boost::asio::any_io_executor executor, rt::Clock& clock, vh::SupervisorOptions options,
                   vh::InvokeGate gate, RemoteViewSeams seams)
        : view_(std::move(executor), clock, std::move(options), std::move(gate), std::move(seams)) {}

    void show(std::string activation_token) override { view_.show(std::move(activation_token)); }
    void hide() override { view_.hide(); }
    bool shown() const override { return view_.status().shown; }
    HostedWindowState state() const override {
        const vh::WindowState s = view_.window_state();
        return {s.minimized, s.active, s.pixel_ratio};
    }
    void emit(std::string name, std::string payload_json, bool kept) override {
        view_.emit(std::move(name), std::move(payload_json), kept);
    }
    void set_minimized(bool minimized) override { view_.set_minimized(minimized); }
    RgbaIcon icon() const override {
        vh::WindowIcon shown = view_.window_icon();
        return {shown.width, shown.height, std::move(shown.rgba)};
    }
    void shutdown() override {
        // Shared with the callback, which may run after this function has returned or even after
        // the host is gone.
        auto ended = std::make_shared<std::promise<void>>();
        {
            std::lock_guard lock(ended_mutex_);
            // Stored before the shutdown starts, so a wait_ended that follows finds a valid future
            // even when the callback runs at once.
            ended_ = ended->get_future().share();
        }
        view_.shutdown([ended] { ended->set_value(); });
    }
    bool wait_ended(std::chrono::milliseconds limit) override {
        std::shared_future<void> ended;
        {
            std::lock_guard lock(ended_mutex_);
            // Copied under the lock and waited on outside it, so a long wait does not block
            // shutdown().
            ended = ended_;
        }
        // False both when the limit passes and when shutdown() was not called; the valid() test is
        // needed because waiting on an empty future is undefined.
        return ended.valid() && ended.wait_for(limit) == std::future_status::ready;
    }

    void open_web_window(const WebWindowConfig& config) override {
        // The values are matched by position, so their order must follow the fields of
        // vh::WebWindowOpen.
        view_.open_web_window(
            {config.label, config.title, config.url, config.width, config.height, config.min_width, config.min_height});
    }
    void set_cookie(const std::string& label, const WebCookie& cookie) override {
        view_.send_web(vh::WebCookie{label, cookie.name, cookie.value, cookie.domain, cookie.path, cookie.origin,
                                     cookie.secure, cookie.http_only});
    }
    void load_url(const std::string& label, const std::string& url) override {
        view_.send_web(vh::WebLoad{label, url});
    }
    void raise_web_window(const std::string& label) override { view_.send_web(vh::WebWindowRaise{label}); }

private:
    RemoteView view_;
    std::mutex ended_mutex_;
    std::shared_future<void> ended_;
};

}  // namespace

std::shared_ptr<WindowHost> make_view_window_host(boost::asio::any_io_executor executor, rt::Clock& clock,
                                                  vh::SupervisorOptions options, WindowHostCalls calls,
                                                  std::function<void(const vh::ViewStatus&)> on_status) {
    // The permissions move into the gate's check, so each command is tested against the set given
    // here for as long as the gate lives.
    vh::InvokeGate gate([set = std::move(calls.permissions)](const Caller& caller, std::string_view command) {
        return check_access(set, caller, command);
    });
    RemoteViewSeams seams;
    // The application's dispatch takes every call and answers the unknown ones itself.
    seams.dispatch = [dispatch = std::move(calls.dispatch)](const CommandRequest& request) {
        dispatch(request);
        // Always true, so invoke does not add its own "not found" to the answer the application
        // gives.
        return true;
    };
    seams.on_closed = std::move(calls.closed);
    seams.on_web_window_closed = std::move(calls.web_window_closed);
    seams.on_status = std::move(on_status);
    return std::make_shared<ViewWindowHost>(std::move(executor), clock, std::move(options), std::move(gate),
                                            std::move(seams));
}

}  // namespace velq::shell
