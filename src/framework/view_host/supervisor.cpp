/*
 * Keeps a view process running while the main window is shown or a web window is retained, and
 * ends it once neither has held for the release delay. The public calls post to a strand on which
 * the state lives, so changes happen one at a time; status() reads a copy behind a mutex. Each
 * start spawns the process, opens its channel and launches coroutines that watch the start
 * deadline, the messages and the exit. view_ended() clears up after a process and decides on a
 * restart. A generation number lets coroutines of an earlier view notice that they are late.
 */
#include "framework/view_host/supervisor.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "framework/environment.hpp"
#include "framework/files.hpp"
#include "framework/logging.hpp"
#include "framework/process/launcher.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/view_host/channel.hpp"
#include "framework/view_host/endpoint.hpp"

namespace velq::view_host {
namespace asio = boost::asio;

std::string_view to_string(ViewState state) {
    switch (state) {
        case ViewState::Stopped: return "stopped";
        case ViewState::Starting: return "starting";
        case ViewState::Running: return "running";
        case ViewState::Stopping: return "stopping";
        case ViewState::Failed: return "failed";
    }
    // Reached only by a value that is none of the enumerators above.
    return "unknown";
}

std::vector<std::pair<std::string, std::string>> forwarded_environment() {
    std::vector<std::pair<std::string, std::string>> out;
    // An unset variable adds no entry, rather than an empty one.
    if (auto port = env::variable(kRemoteDebuggingVariable)) out.emplace_back(kRemoteDebuggingVariable, *port);
    return out;
}

namespace {

auto logger() { return velq::log::get("velq::view_host"); }

// Neither a code nor a signal is known when the events stop without a Terminated among them.
std::string describe(const process::Terminated& end) {
    if (end.code) return fmt::format("exit code {}", *end.code);
    if (end.signal) return fmt::format("signal {}", *end.signal);
    return "unknown end";
}

}  // namespace

// Shared so that coroutines can hold it weakly: a sleeping timer or a waiting read does not keep
// the supervisor alive, while a posted call does until it has run.
struct ViewSupervisor::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, rt::Clock& c, SupervisorOptions o, OnMessage m, OnStatus s)
        : strand(asio::make_strand(ex)),
          clock(c),
          options(std::move(o)),
          on_message(std::move(m)),
          on_status(std::move(s)) {}

    asio::any_io_executor strand;
    // Sleeping coroutines keep a pointer to it even after the supervisor is gone, so the clock
    // must outlive them too.
    rt::Clock& clock;
    const SupervisorOptions options;
    const OnMessage on_message;
    const OnStatus on_status;

    // Guards `published` alone; everything else that changes is left to the strand.
    mutable std::mutex status_mu;
    ViewStatus published;

    // Strand only from here on.
    ViewStatus status;
    std::uint64_t generation = 0;  // of the current view process; stale reports are dropped
    // Moved on by each show, hide or retain. A release timer remembers the number it was armed
    // with and does nothing if it has changed.
    std::uint64_t release_generation = 0;
    // Set from a successful start until view_ended(), so also while the view is stopping.
    std::optional<process::Child> child;
    std::shared_ptr<Channel> channel;
    // The last geometry a view reported; with last_view it goes into the Start of the next one.
    std::optional<Geometry> geometry;
    std::string last_view;
    // Waits here until a view can take it, and is handed out once.
    std::string activation_token;
    bool shut_down = false;
    std::vector<std::function<void()>> on_ended;  // shutdown's callers, until no view runs
    bool start_timed_out = false;                 // the current view was killed for not painting in time
    std::vector<std::string> retained;            // web windows of the view that runs or starts
    std::vector<std::string> waiting;             // retained while the view stops: for the next view
    std::vector<Message> held;                    // messages of web windows with no view yet

    // The callback runs after the lock is released, so it may call status() without a deadlock.
    void publish() {
        {
            std::lock_guard lock(status_mu);
            published = status;
        }
        if (on_status) on_status(status);
    }

    // False while stopping, although the process still exists then. Whenever this is true
    // `channel` is set, and do_show, do_hide and stop_view rely on that.
    bool view_alive() const { return status.state == ViewState::Starting || status.state == ViewState::Running; }
    // A view is to run: the main window is shown or a web window is open.
    bool wanted() const { return status.shown || !retained.empty(); }

    static bool holds(const std::vector<std::string>& labels, const std::string& label) {
        return std::ranges::find(labels, label) != labels.end();
    }

    void do_retain(std::string label) {
        if (shut_down) {
            // No view will start any more, so the window is reported closed at once and the caller
            // is not left waiting.
            if (on_message) on_message(WebWindowClosed{std::move(label)});
            return;
        }
        // A release timer that is already running must not end the view this window needs.
        ++release_generation;
        // view_ended() reports everything in `retained` as closed, so a label that arrives while
        // the old view stops is kept apart until that has happened.
        auto& labels = status.state == ViewState::Stopping ? waiting : retained;
        // A label is listed once, so a single close report removes it.
        if (!holds(labels, label)) labels.push_back(std::move(label));
        switch (status.state) {
            // A new request gives a failed supervisor its full number of attempts again.
            case ViewState::Failed: status.failed_starts = 0; [[fallthrough]];
            case ViewState::Stopped: start_view(); return;
            case ViewState::Starting:
            case ViewState::Running:
            case ViewState::Stopping: return;  // a new view starts once this one has ended
        }
    }

    // With no view alive, messages other than those of a retained web window are dropped here.
    void do_send(Message message) {
        if (!channel || !view_alive()) {
            // A web window that waits for its view gets what was sent to it then.
            const std::string* label = web_window_label(message);
            if (label && (holds(retained, *label) || holds(waiting, *label))) held.push_back(std::move(message));
            return;
        }
        std::string text = encode_message(message);
        // The encoded text is measured, since escaping can make it longer than the payload. An
        // answer over the limit becomes an error with the same load and id, so the page's call
        // still ends.
        if (auto* answer = std::get_if<Answer>(&message); answer && text.size() > kMaxFrame) {
            const Answer refused{answer->load, answer->id, false,
                                 fmt::format("the answer of {} bytes is over the view channel's limit of {} bytes",
                                             text.size(), kMaxFrame)};
            text = encode_message(refused);
        }
        channel->send_frame(std::move(text));
    }

    // The view's web windows are gone with it: the program hears each one closed.
    void close_web_windows() {
        // The list is emptied before the callbacks run. Held messages of these windows go with it,
        // otherwise the next view would receive cookies or loads for a window already reported
        // closed. Those for labels in `waiting` stay.
        auto labels = std::exchange(retained, {});
        std::erase_if(held, [&](const Message& m) {
            const std::string* label = web_window_label(m);
            return label && holds(labels, *label);
        });
        for (auto& label : labels) {
            if (on_message) on_message(WebWindowClosed{std::move(label)});
        }
    }

    void web_window_closed(WebWindowClosed closed) {
        auto it = std::ranges::find(retained, closed.label);
        if (it == retained.end()) return;  // not one the program has open (any more)
        retained.erase(it);
        if (on_message) on_message(std::move(closed));
        // The last web window may have been all that kept a hidden view running.
        if (!status.shown && retained.empty()) arm_release();
    }

    void do_show(std::string token) {
        if (shut_down) return;
        status.shown = true;
        ++release_generation;
        // An empty token does not wipe out one that is still waiting for its view.
        if (!token.empty()) activation_token = std::move(token);
        switch (status.state) {
            case ViewState::Failed: status.failed_starts = 0; [[fallthrough]];
            // start_view() publishes on each of its paths, failures included, so this returns
            // without the publish() below.
            case ViewState::Stopped: start_view(); return;
            case ViewState::Starting:
            case ViewState::Running: channel->send(WindowShow{std::exchange(activation_token, {})}); break;
            case ViewState::Stopping: break;  // a new view starts once this one has ended
        }
        publish();
    }

    void do_hide() {
        if (shut_down) return;
        status.shown = false;
        if (view_alive()) channel->send(WindowHide{});
        publish();
        arm_release();
    }

    // The number moves on even when no timer is needed, which voids the older ones. If a hide arms
    // 5, a show makes it 6 and another hide arms 7, the first timer wakes with 5 and leaves, and
    // the window gets the full delay counted from the second hide.
    void arm_release() {
        const std::uint64_t armed = ++release_generation;
        if (!view_alive() || !retained.empty()) return;
        // A delay of zero or less ends the view at once, without a timer.
        if (options.release_delay <= std::chrono::milliseconds::zero()) {
            stop_view();
            return;
        }
        const auto deadline = clock.now() + options.release_delay;
        asio::co_spawn(strand, release_after(weak_from_this(), &clock, deadline, armed), asio::detached);
    }

    static asio::awaitable<void> release_after(std::weak_ptr<Impl> weak, rt::Clock* clock,
                                               rt::Clock::time_point deadline, std::uint64_t armed) {
        co_await clock->sleep_until(deadline);
        auto self = weak.lock();
        // Anything may have changed during the sleep, so each condition for ending the view is
        // tested again.
        if (!self || self->release_generation != armed || self->status.shown || !self->view_alive() ||
            !self->retained.empty()) {
            co_return;
        }
        logger()->info("the window was hidden for {} ms: ending its process", self->options.release_delay.count());
        self->stop_view();
    }

    // Called only when stopped or failed, with no child left over.
    void start_view() {
        auto pair = make_endpoint_pair();
        if (!pair) return failed_start("no channel: " + pair.error());
        std::vector<std::string> args = options.args;
        // The view's end of the channel is named in the last argument, after those from the
        // options.
        args.push_back(pair->view.argument());
        process::SpawnOptions spawn_options{pair->view.number(), options.environment};
        auto spawned = process::spawn(strand, options.program, args, spawn_options);
        // If a copy stayed open here, the channel would not end when the view dies and read_view
        // would go on waiting.
        pair->view.reset();  // the child holds its own copy now
        if (!spawned)
            return failed_start("cannot start " + files::path_to_utf8(options.program) + ": " + spawned.error());
        auto opened = Channel::open(strand, std::move(pair->program));
        if (!opened) {
            (void)std::move(spawned->child).kill();
            return failed_start("no channel: " + opened.error());
        }
        // Raised before the coroutines start, as each takes this number to recognise its own view.
        const std::uint64_t current = ++generation;
        channel = std::move(*opened);
        child.emplace(std::move(spawned->child));
        ++status.starts;
        status.state = ViewState::Starting;
        status.pid = child->pid();
        // Start has to be the view's first message. It has no field for a token, so that follows
        // in a WindowShow, and then come the held web window messages in the order they were sent.
        channel->send(Start{status.shown, geometry, last_view});
        if (status.shown && !activation_token.empty()) channel->send(WindowShow{std::exchange(activation_token, {})});
        for (const auto& message : held) channel->send(message);
        held.clear();
        logger()->info("view process {} started", status.pid);
        // May still be set from the view before this one.
        start_timed_out = false;
        const auto deadline = clock.now() + options.start_timeout;
        asio::co_spawn(strand, start_deadline(weak_from_this(), &clock, deadline, current), asio::detached);
        // The coroutine shares ownership of the channel, so a pending receive outlives the reset
        // in view_ended().
        asio::co_spawn(strand, read_view(weak_from_this(), channel, current), asio::detached);
        asio::co_spawn(strand, watch_view(weak_from_this(), std::move(spawned->events), current), asio::detached);
        publish();
    }

    // A start that failed before a view ran at all counts like a view that ended at start.
    void failed_start(std::string why) {
        logger()->error("{}", why);
        // Makes a restart that was posted earlier stale.
        ++generation;
        status.state = ViewState::Stopped;
        status.pid = 0;
        // This empties `retained`, so another attempt follows only if the main window is shown; a
        // web window has to be retained again by the program.
        close_web_windows();
        ended_at_start(std::move(why));
    }

    // With start_attempts at 3, the first two failures in a row set the error and try again, and
    // the third leads to Failed. Only a new show or retain leads out of that state.
    void ended_at_start(std::string how) {
        ++status.failed_starts;
        if (status.failed_starts >= options.start_attempts) {
            status.state = ViewState::Failed;
            status.error =
                fmt::format("the window could not be started: its process ended at start {} times in a row ({})",
                            status.failed_starts, how);
            logger()->error("{}", status.error);
            publish();
            return;
        }
        status.error = "the window's process ended at start: " + how;
        restart_if_wanted();
    }

    void restart_if_wanted() {
        if (shut_down) {
            close_web_windows();
        } else if (wanted()) {
            // Posted, so that a view failing at once does not recurse.
            asio::post(strand, [self = shared_from_this(), g = generation] {
                // A show or retain that ran in between may already have started a view, and a hide
                // may have removed the need for one.
                if (self->generation == g && self->status.state == ViewState::Stopped && self->wanted() &&
                    !self->shut_down) {
                    self->start_view();
                }
            });
        }
        publish();
    }

    static asio::awaitable<void> start_deadline(std::weak_ptr<Impl> weak, rt::Clock* clock,
                                                rt::Clock::time_point deadline, std::uint64_t current) {
        co_await clock->sleep_until(deadline);
        auto self = weak.lock();
        // Ready or a stop takes the state out of Starting, and the deadline then no longer
        // matters.
        if (!self || self->generation != current || self->status.state != ViewState::Starting || !self->child) {
            co_return;
        }
        logger()->warn("view process {} did not show its page within {} ms: killing it", self->status.pid,
                       self->options.start_timeout.count());
        // Lets view_ended() name the missed deadline instead of the kill signal. The state itself
        // is changed there, once the process is really gone.
        self->start_timed_out = true;
        (void)self->child->try_kill();
    }

    static asio::awaitable<void> read_view(std::weak_ptr<Impl> weak, std::shared_ptr<Channel> channel,
                                           std::uint64_t current) {
        for (;;) {
            auto message = co_await channel->receive();
            // Locked only after the wait, and let go before the next one.
            auto self = weak.lock();
            if (!self || self->generation != current) co_return;
            if (!message) {
                self->channel_ended(message.error());
                co_return;
            }
            self->from_view(std::move(*message));
        }
    }

    static asio::awaitable<void> watch_view(std::weak_ptr<Impl> weak, process::EventReceiver events,
                                            std::uint64_t current) {
        process::Terminated end;
        // Runs until the events are over, not just until Terminated, so output that arrives after
        // it is still logged.
        while (auto event = co_await events.recv()) {
            if (auto* line = std::get_if<process::StderrLine>(&*event)) {
                // The view logs as the program does: its lines join the program's own.
                std::fprintf(stderr, "%s\n", line->bytes.c_str());
            } else if (auto* out = std::get_if<process::StdoutLine>(&*event)) {
                logger()->debug("view: {}", out->bytes);
            } else if (auto* done = std::get_if<process::Terminated>(&*event)) {
                end = *done;
            }
        }
        auto self = weak.lock();
        // The output is drained to the end even if the supervisor is gone; only the report of the
        // end is dropped.
        if (!self || self->generation != current) co_return;
        self->view_ended(end);
    }

    void from_view(Message message) {
        if (std::holds_alternative<Ready>(message)) {
            // A Ready that arrives while the view is stopping must not bring it back to Running.
            if (status.state == ViewState::Starting) status.state = ViewState::Running;
            // Only starts that fail in a row count towards Failed.
            status.failed_starts = 0;
            publish();
        } else if (std::holds_alternative<Shown>(message)) {
            status.shown = true;
            ++release_generation;
            publish();
        } else if (std::holds_alternative<Hidden>(message) || std::holds_alternative<Closed>(message)) {
            // After do_hide() `shown` is already false and the timer is armed. Acting on the
            // view's own report as well would start the delay over.
            if (status.shown) {
                status.shown = false;
                publish();
                arm_release();
            }
            if (std::holds_alternative<Closed>(message) && on_message) on_message(std::move(message));
        } else if (auto* g = std::get_if<GeometryChanged>(&message)) {
            // Kept for the next Start and not passed to on_message.
            geometry = g->geometry;
        } else if (auto* v = std::get_if<LastViewChanged>(&message)) {
            last_view = v->view;
        } else if (auto* closed = std::get_if<WebWindowClosed>(&message)) {
            web_window_closed(std::move(*closed));
        } else if (std::holds_alternative<Invoke>(message) || std::holds_alternative<RendererGone>(message) ||
                   std::holds_alternative<WindowState>(message) || std::holds_alternative<WindowIcon>(message)) {
            if (on_message) on_message(std::move(message));
        } else {
            logger()->warn("the view sent a `{}` message, which only the program sends", message_type(message));
        }
    }

    // While stopping, the end of the channel is expected and kill_after sets the limit. Otherwise
    // the process is killed, and its exit reaches view_ended() through watch_view.
    void channel_ended(const ChannelError& error) {
        if (error.kind != ChannelErrorKind::Closed) logger()->error("view channel: {}", error.message);
        // A view that closed its end or broke the channel is not talked to again: it goes.
        if (status.state != ViewState::Stopping && child) (void)child->try_kill();
    }

    void view_ended(const process::Terminated& end) {
        // Taken before the state is overwritten, because what follows depends on how far the view
        // had come.
        const ViewState was = status.state;
        // From here on the old view's read, start deadline and kill timer find a different number
        // and leave.
        ++generation;
        child.reset();
        if (channel) channel->close(false);
        channel.reset();
        status.pid = 0;
        status.state = ViewState::Stopped;
        // Runs before `waiting` moves over, so only windows of the view that ended are reported
        // closed.
        close_web_windows();
        // Opened while this view stopped: they go to the next one.
        retained = std::exchange(waiting, {});
        const std::string how = start_timed_out && was == ViewState::Starting
                                    ? fmt::format("no page within {} ms", options.start_timeout.count())
                                    : describe(end);
        if (was == ViewState::Stopping || shut_down) {
            logger()->info("view process ended ({})", how);
            if (shut_down) run_on_ended();
            restart_if_wanted();
            return;
        }
        logger()->warn("view process ended by itself while {} ({})", to_string(was), how);
        // An end before Ready counts as a failed start; an end after it clears the count and
        // restarts at once if a view is still wanted.
        if (was == ViewState::Starting) return ended_at_start(how);
        status.failed_starts = 0;
        status.error = "the window's process ended: " + how;
        restart_if_wanted();
    }

    void stop_view() {
        if (!view_alive()) return;
        // Set before the channel closes, so that channel_ended() does not kill a view that is busy
        // quitting and do_send() stops using the channel.
        status.state = ViewState::Stopping;
        channel->send(Quit{});
        channel->close();
        publish();
        const auto deadline = clock.now() + options.quit_grace;
        // If the view quits in time, view_ended() has raised the generation and the timer does
        // nothing.
        asio::co_spawn(strand, kill_after(weak_from_this(), &clock, deadline, generation), asio::detached);
    }

    static asio::awaitable<void> kill_after(std::weak_ptr<Impl> weak, rt::Clock* clock, rt::Clock::time_point deadline,
                                            std::uint64_t current) {
        co_await clock->sleep_until(deadline);
        auto self = weak.lock();
        if (!self || self->generation != current || !self->child) co_return;
        logger()->warn("view process {} did not quit: killing it", self->status.pid);
        (void)self->child->try_kill();
    }

    // Asked to quit, a view keeps what its page stored; it is killed once the quit grace has
    // passed. `ended` runs once no view runs.
    void do_shutdown(std::function<void()> ended) {
        shut_down = true;
        status.shown = false;
        // Several callers may wait; all are run together once no view is left.
        if (ended) on_ended.push_back(std::move(ended));
        // A view that is already stopping is left to its own grace period; view_ended() then runs
        // the waiting callers.
        if (view_alive()) stop_view();
        // With no view left to end, nothing else reports its web windows closed.
        if (!child) {
            // Labels meant for a next view are closed too, as there will be none.
            retained.insert(retained.end(), std::make_move_iterator(waiting.begin()),
                            std::make_move_iterator(waiting.end()));
            waiting.clear();
            close_web_windows();
            run_on_ended();
        }
        publish();
    }

    // The supervisor goes: its view goes at once.
    void do_drop() {
        shut_down = true;
        status.shown = false;
        // No Quit and no grace period here, unlike in do_shutdown().
        if (channel) channel->close(false);
        if (child) (void)child->try_kill();
        if (view_alive()) status.state = ViewState::Stopping;
        if (!child) close_web_windows();
        publish();
    }

    void run_on_ended() {
        // The list is taken out first, so each callback runs once even if shutdown is asked for
        // again.
        for (auto& ended : std::exchange(on_ended, {})) ended();
    }
};

ViewSupervisor::ViewSupervisor(asio::any_io_executor executor, rt::Clock& clock, SupervisorOptions options,
                               OnMessage on_message, OnStatus on_status)
    : impl_(std::make_shared<Impl>(std::move(executor), clock, std::move(options), std::move(on_message),
                                   std::move(on_status))) {}

// Posted because the state belongs to the strand. The capture keeps Impl alive until do_drop() has
// run, so the executor must still be running for the view to be ended this way.
ViewSupervisor::~ViewSupervisor() {
    // The view also ends by itself once its channel closes, should this never run.
    asio::post(impl_->strand, [impl = impl_] { impl->do_drop(); });
}

// Returns before anything has changed, like the other calls that post. Calls made one after
// another from the same thread run in that order.
void ViewSupervisor::show(std::string activation_token) {
    asio::post(impl_->strand,
               [impl = impl_, token = std::move(activation_token)]() mutable { impl->do_show(std::move(token)); });
}

void ViewSupervisor::hide() {
    asio::post(impl_->strand, [impl = impl_] { impl->do_hide(); });
}

void ViewSupervisor::retain(std::string label) {
    asio::post(impl_->strand,
               [impl = impl_, label = std::move(label)]() mutable { impl->do_retain(std::move(label)); });
}

void ViewSupervisor::send(Message message) {
    asio::post(impl_->strand,
               [impl = impl_, message = std::move(message)]() mutable { impl->do_send(std::move(message)); });
}

void ViewSupervisor::shutdown(std::function<void()> ended) {
    asio::post(impl_->strand,
               [impl = impl_, ended = std::move(ended)]() mutable { impl->do_shutdown(std::move(ended)); });
}

// A copy of what was last published, which may not yet reflect a call made just before.
ViewStatus ViewSupervisor::status() const {
    std::lock_guard lock(impl_->status_mu);
    return impl_->published;
}

}  // namespace velq::view_host
