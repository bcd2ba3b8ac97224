/*
 * Runs a window and its web page in a process of their own, driven over a channel by the program
 * that started it. run_view_process adopts the channel, reads the opening Start message and builds
 * the application, whose setup creates a ViewLink and whose exit event ends it. Messages from the
 * program go through handle to the window or the page; the page's calls leave through forward and
 * wait in pending_ until answer resolves them. The channel is read on the main thread through a
 * socket notifier where it has a descriptor, otherwise by a coroutine on a second thread.
 */
#include "framework/qt/web/view_process.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <expected>
#include <iterator>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWindow>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/qt/web/web_engine.hpp"
#include "framework/qt/web/web_internal.hpp"
#include "framework/view_host/answer_wait.hpp"
#include "framework/view_host/channel.hpp"
#include "framework/view_host/endpoint.hpp"

namespace velq::shell {

namespace {

namespace asio = boost::asio;
namespace vh = view_host;

auto logger() { return velq::log::get("velq::shell::view"); }

std::string termination_text(QWebEnginePage::RenderProcessTerminationStatus status, int code) {
    // This value stands for a status that matches none of the cases.
    const char* what = "ended";
    switch (status) {
        case QWebEnginePage::NormalTerminationStatus: what = "ended"; break;
        case QWebEnginePage::AbnormalTerminationStatus: what = "ended abnormally"; break;
        case QWebEnginePage::CrashedTerminationStatus: what = "crashed"; break;
        case QWebEnginePage::KilledTerminationStatus: what = "was killed"; break;
    }
    return std::string("the renderer ") + what + " (exit code " + std::to_string(code) + ")";
}

// The view's end of the channel and the window it drives. Main thread, except the reader.
class ViewLink : public QObject {
public:
    ViewLink(std::shared_ptr<vh::Channel> channel, asio::io_context& io, vh::Start start,
             ViewProcessConfig::Guards guards)
        : channel_(std::move(channel)),
          io_(io),
          load_(static_cast<int>(::getpid())),
          first_(std::move(start)),
          guards_(std::move(guards)) {}

    // Main thread, once the application and its windows exist.
    void attach(Application app) {
        // Without a main window or its page the application exits with 1 and nothing is hooked up.
        // widget_ and page_ are guarded pointers that turn null when Qt destroys the objects,
        // which is why later methods test them again.
        app_ = WeakApplication(app);
        auto window = app.window("main");
        if (!window) {
            logger()->error("the view has no main window");
            app.exit(1);
            return;
        }
        window_ = *window;
        widget_ = detail::app_window(detail::WindowAccess::widget(*window));
        page_ = widget_ ? widget_->page() : nullptr;
        if (!widget_ || !page_) {
            logger()->error("the main window has no page");
            app.exit(1);
            return;
        }
        // Hooked up before start, which can move, resize or show the window, so that the events
        // and signals this raises are already seen here.
        widget_->installEventFilter(this);
        connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) { page_loaded(ok); });
        connect(page_, &QWebEnginePage::renderProcessTerminated, this,
                [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                    renderer_ended(status, code);
                });
        connect(page_, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) { url_changed(url); });
        start(first_);
        send_icon();
        // Read on this thread where the loop can wait for the socket: a message then reaches the
        // page without waking the channel's thread first.
        if (const int socket = channel_->readable_descriptor(); socket >= 0) {
            notifier_ = new QSocketNotifier(socket, QSocketNotifier::Read, this);
            connect(notifier_, &QSocketNotifier::activated, this, [this] { readable(); });
            // What came with Start is read already and waits in the channel.
            QTimer::singleShot(0, this, [this] { readable(); });
        } else {
            // The coroutine is given the channel and a weak application, not this: it runs on the
            // reader thread and must not touch the link, which belongs to the main thread. It
            // makes no progress until run_view_process starts that thread after attach.
            asio::co_spawn(io_, read(channel_, app_), asio::detached);
        }
    }

    // Runs on the page's command handler: true, as every call that reached here goes to the
    // program and is answered from there.
    bool forward(const CommandRequest& request) {
        // After end the channel is closed, so a call kept in pending_ would have nobody to answer
        // it; it is rejected at once instead.
        if (closed_) {
            request.responder().reject("command " + request.name() + ": the program has ended");
            return true;
        }
        // The entry must exist before the call is sent and waited for: wait_for_answer loops while
        // the id is in pending_, and answer drops a reply whose id is not there. Ids count up from
        // 1.
        const int id = ++next_id_;
        pending_.emplace(id, Pending{request.responder(), request.name(), std::chrono::steady_clock::now()});
        // The replace handler turns invalid UTF-8 in the arguments into replacement characters.
        // The default handler would throw here, leaving the call in pending_ though it was not
        // sent.
        channel_->send(vh::Invoke{load_, id, "main", "main", true, request.name(),
                                  request.args().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
        wait_for_answer(id, waits_.budget(request.name()));
        return true;
    }

    // The window's close button: hidden here at once; the program hears of it.
    void close_requested() {
        if (widget_) widget_->hide();
        // Without this, a page that finishes loading after the close would bring the window back
        // through page_loaded.
        shown_ = false;
        channel_->send(vh::Closed{});
    }

    void end() {
        // Set before the channel is closed, so that forward rejects new calls and web windows
        // destroyed from now on no longer try to report their end. Responders still waiting are
        // dropped without an answer from here.
        closed_ = true;
        pending_.clear();
        channel_->close(false);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Two objects are watched: the widget for geometry, activation and visibility, and its
        // native surface for exposure and focus. The filter just observes; the base call at the
        // end returns false, so the event still reaches its target.
        if (watched == widget_.data()) {
            switch (event->type()) {
                case QEvent::Move:
                case QEvent::Resize: geometry_changed(); break;
                case QEvent::WindowStateChange:
                    geometry_changed();
                    state_changed();
                    break;
                case QEvent::ActivationChange:
                case QEvent::Hide: state_changed(); break;
                case QEvent::Show:
                    watch_surface();
                    state_changed();
                    break;
                default: break;
            }
        } else if (watched == surface_.data()) {
            switch (event->type()) {
                case QEvent::Expose:
                    // Qt sends Expose also when a surface stops being exposed, so the event alone
                    // does not mean that something is on the screen.
                    if (surface_->isExposed()) painted();
                    state_changed();
                    break;
                case QEvent::FocusIn:
                case QEvent::FocusOut:
                case QEvent::Resize:
                case QEvent::PlatformSurface: state_changed(); break;
                default: break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    static asio::awaitable<void> read(std::shared_ptr<vh::Channel> channel, WeakApplication weak) {
        for (;;) {
            auto message = co_await channel->receive();
            auto app = weak.lock();
            if (!app) co_return;
            if (!message) {
                channel_ended(message.error(), *app);
                co_return;
            }
            app->run_on_main_thread([app = *app, message = std::move(*message)]() mutable {
                if (auto* link = app.try_fetch<ViewLinkHolder>()) link->link->handle(std::move(message));
            });
        }
    }

    // Reads the channel for a moment while the page's call `id` has not returned, so that an answer
    // given at once goes back as the call's reply. Only answers are taken up here, inside the
    // page's call; whatever else comes (events, the window's messages, the channel's end) waits
    // for the loop's next turn, in the order it came, as an event sent with an answer does in one
    // process.
    void wait_for_answer(int id, std::chrono::microseconds budget) {
        // Without a notifier the coroutine is the one reading the channel, and two readers would
        // split the messages between them. A disabled notifier means that the channel's end has
        // been handled and no answer can come.
        if (budget <= std::chrono::microseconds::zero() || !notifier_ || !notifier_->isEnabled()) return;
        const int socket = channel_->readable_descriptor();
        const auto until = std::chrono::steady_clock::now() + budget;
        // The deadline is fixed before the loop, so a stream of other messages cannot stretch the
        // wait. It ends when the call is answered, the channel ends, the time is up or polling
        // fails.
        while (pending_.contains(id) && !ended_) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until -
                                                                                   std::chrono::steady_clock::now());
            if (left <= std::chrono::nanoseconds::zero()) break;
            pollfd ready{socket, POLLIN, 0};
            // ppoll takes whole seconds and a remainder: 1,500,000,000 ns left becomes 1 s and
            // 500,000,000 ns.
            const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                                static_cast<long>(left.count() % 1'000'000'000)};
            // Zero is the timeout and a negative result an error, such as a signal that interrupts
            // the wait. Either way the call stays in pending_ and its answer arrives later through
            // readable.
            if (::ppoll(&ready, 1, &wait, nullptr) <= 0) break;
            auto taken = channel_->take_ready();
            for (auto& message : taken.messages) {
                // Answers to earlier calls are taken up as well; the wait goes on until `id`
                // itself has left pending_.
                if (auto* answered = std::get_if<vh::Answer>(&message)) {
                    answer(*answered);
                } else {
                    later_.push_back(std::move(message));
                }
            }
            if (taken.ended) ended_ = std::move(taken.ended);
        }
        // These messages are already off the socket, so the notifier may not fire for them; the
        // timer makes sure that readable runs.
        if (!later_.empty() || ended_) QTimer::singleShot(0, this, [this] { readable(); });
    }

    void readable() {
        // Reached from the notifier and from zero timers, some of which may fire after the end was
        // handled. The disabled notifier then turns the call into nothing.
        if (!notifier_ || !notifier_->isEnabled()) return;
        // What a wait for an answer set aside comes first.
        std::deque<vh::Message> ready = std::exchange(later_, {});
        // An end noted during a wait was the last thing read, so the channel is not asked again.
        if (!ended_) {
            auto taken = channel_->take_ready();
            std::ranges::move(taken.messages, std::back_inserter(ready));
            ended_ = std::move(taken.ended);
        }
        // Handling a message can lead to the link being deleted, so it is tested before another
        // member is touched. The list is local and later_ was emptied into it, so a handler that
        // starts a new wait can fill later_ without disturbing this loop.
        QPointer<ViewLink> alive(this);
        for (auto& message : ready) {
            handle(std::move(message));
            if (!alive) return;
        }
        if (!ended_) return;
        // A socket whose other end has closed stays readable, so an enabled notifier would wake
        // the loop over and over. The end is acted on after the messages that came before it.
        notifier_->setEnabled(false);
        if (auto app = app_.lock()) channel_ended(*ended_, *app);
    }

    // The program quit or died: a view never outlives it.
    static void channel_ended(const vh::ChannelError& error, const Application& app) {
        // A plain close is the ordinary way for the program to go and is not logged; other errors
        // are. Both exit with 0. The method is static because the coroutine calls it without
        // having a link.
        if (error.kind != vh::ChannelErrorKind::Closed) logger()->error("view channel: {}", error.message);
        app.exit(0);
    }

public:
    // The link as the application's state, so posted messages find it while it lives.
    struct ViewLinkHolder {
        // A guarded pointer and not an owner: the link is deleted by the exit handler in
        // run_view_process.
        QPointer<ViewLink> link;
    };

private:
    void handle(vh::Message message) {
        // The last branch takes the variant's remaining types, so a message type added to the
        // protocol still compiles here and shows up as a warning until it gets a branch of its
        // own.
        std::visit(
            [this](auto& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, vh::Start>) {
                    start(m);
                } else if constexpr (std::is_same_v<T, vh::WindowShow>) {
                    show(std::move(m.activation_token));
                } else if constexpr (std::is_same_v<T, vh::WindowHide>) {
                    hide();
                } else if constexpr (std::is_same_v<T, vh::Quit>) {
                    logger()->info("the program asked the view to quit");
                    if (auto app = app_.lock()) app->exit(0);
                } else if constexpr (std::is_same_v<T, vh::WindowMinimize>) {
                    minimize(m.minimized);
                } else if constexpr (std::is_same_v<T, vh::WebWindowOpen>) {
                    open_web_window(m);
                } else if constexpr (std::is_same_v<T, vh::WebCookie>) {
                    web_cookie(m);
                } else if constexpr (std::is_same_v<T, vh::WebLoad>) {
                    web_load(m);
                } else if constexpr (std::is_same_v<T, vh::WebWindowRaise>) {
                    if (auto app = app_.lock()) {
                        if (auto window = app->window(m.label)) (void)window->present();
                    }
                } else if constexpr (std::is_same_v<T, vh::Answer>) {
                    answer(m);
                } else if constexpr (std::is_same_v<T, vh::Event>) {
                    event(m);
                } else {
                    logger()->warn("the program sent a `{}` message, which only the view sends",
                                   vh::message_type(vh::Message(m)));
                }
            },
            message);
    }

    void start(const vh::Start& start) {
        // Called from attach with the Start that was read before the windows existed; another one
        // arriving over the channel changes nothing.
        if (started_) return;
        started_ = true;
        if (start.geometry && widget_) {
            const auto& g = *start.geometry;
            // A size is applied when both sides are positive, the position in either case: 0 by
            // 600 at 40, 30 moves the window to 40, 30 and leaves its size alone.
            if (g.width > 0 && g.height > 0) widget_->resize(g.width, g.height);
            widget_->move(g.x, g.y);
            if (g.maximized) widget_->setWindowState(widget_->windowState() | Qt::WindowMaximized);
        }
        if (start.shown) show({});
        // page_loaded does nothing before the start, so a page that was faster is reported here. A
        // window that stays hidden has no first frame to wait for.
        if (loaded_ && !start.shown) send_ready();
    }

    // Shown once its page has loaded, so that it never appears blank.
    void show(std::string token) {
        // Before the page has loaded, this just records the wish: shown_ makes page_loaded call
        // show again, and the token is kept for that call. A later token replaces an earlier one,
        // while an empty one leaves it in place.
        shown_ = true;
        if (!loaded_) {
            if (!token.empty()) token_ = std::move(token);
            return;
        }
        // The exchange empties token_, so a stored token serves one presentation.
        if (token.empty()) token = std::exchange(token_, {});
        (void)window_->present(std::move(token));
        channel_->send(vh::Shown{});
    }

    void hide() {
        // This also withdraws a show that is still waiting for the page, since page_loaded decides
        // by shown_.
        shown_ = false;
        if (widget_) widget_->hide();
        channel_->send(vh::Hidden{});
    }

    void page_loaded(bool ok) {
        // A failed load goes on like a good one; otherwise the window would stay hidden and Ready
        // unsent.
        if (!ok) logger()->warn("the page did not load");
        if (loaded_) return;  // a reload after the renderer ended
        loaded_ = true;
        // Whether to show the window is not known yet; start finds loaded_ set and takes the step
        // left out here.
        if (!started_) return;
        if (shown_) {
            show({});
        } else {
            send_ready();
        }
    }

    void watch_surface() {
        // The handle is null until the widget has a native window, which is why this runs on Show.
        // A surface already watched is left alone, and a new one gets the filter. It may have been
        // exposed before the filter was there, so that is checked by hand.
        QWindow* surface = widget_ ? widget_->windowHandle() : nullptr;
        if (surface == nullptr || surface == surface_) return;
        surface_ = surface;
        surface->installEventFilter(this);
        if (surface->isExposed()) painted();
    }

    // The first frame of the shown window is on the screen.
    void painted() {
        if (loaded_ && shown_) send_ready();
    }

    void send_ready() {
        // Ready goes out at most once per link, whichever of start, page_loaded and painted gets
        // here first.
        if (ready_) return;
        ready_ = true;
        logger()->info("the page is painted");
        channel_->send(vh::Ready{});
    }

    void geometry_changed() {
        // Dragging raises many events, but one timer at a time is pending. It reads the geometry
        // when it fires, so a burst within one turn of the loop becomes a single message with the
        // final values.
        if (geometry_queued_) return;
        geometry_queued_ = true;
        QTimer::singleShot(0, this, [this] {
            geometry_queued_ = false;
            // Nothing is sent for a window hidden by then, so the geometry last reported stands.
            if (!widget_ || !widget_->isVisible()) return;
            const bool maximized = (widget_->windowState() & Qt::WindowMaximized) != 0;
            // A maximised window is reopened maximised over where it stood before.
            const QRect normal = maximized ? widget_->normalGeometry() : QRect(widget_->pos(), widget_->size());
            // A window of 900 by 600 at 100, 80 that was then maximised is sent as 100, 80, 900,
            // 600 with maximized true, not with the size of the screen.
            vh::Geometry g{normal.x(), normal.y(), normal.width(), normal.height(), maximized};
            if (g == last_geometry_) return;
            last_geometry_ = g;
            channel_->send(vh::GeometryChanged{g});
        });
    }

    // What the program reads of the window (Window::is_minimized, is_active, device_pixel_ratio),
    // sent when it changes; the window's own handlers set it first, so it is read a turn later.
    void state_changed() {
        if (state_queued_) return;
        state_queued_ = true;
        QTimer::singleShot(0, this, [this] {
            state_queued_ = false;
            if (!window_) return;
            const vh::WindowState state{window_->is_minimized(), window_->is_active(), window_->device_pixel_ratio()};
            // An expose or focus event can leave all three values as they were; the comparison
            // keeps such repeats off the channel.
            if (state == last_state_) return;
            last_state_ = state;
            channel_->send(state);
        });
    }

    void send_icon() {
        if (!window_) return;
        const RgbaIcon icon = window_->icon();
        channel_->send(vh::WindowIcon{icon.width, icon.height, icon.rgba});
    }

    void minimize(bool minimized) {
        if (!widget_) return;
        const auto state = widget_->windowState();
        // Just the minimised bit is set or cleared, so a maximised window is still maximised when
        // it comes back.
        widget_->setWindowState(minimized ? state | Qt::WindowMinimized : state & ~Qt::WindowMinimized);
    }

    // A web window for an outside page, guarded by what its label allows; its end is told.
    void open_web_window(const vh::WebWindowOpen& open) {
        auto app = app_.lock();
        if (!app) return;
        WebWindowConfig config;
        config.label = open.label;
        config.title = open.title;
        config.url = open.url;
        config.width = open.width;
        config.height = open.height;
        config.min_width = open.min_width;
        config.min_height = open.min_height;
        // The guard is empty when there is no guards_ function or when that function gives none
        // for the label. Either way no window is built.
        config.navigation_guard = guards_ ? guards_(open.label) : nullptr;
        // Only windows this process knows how to guard are opened for the program.
        auto window = config.navigation_guard
                          ? app->build_web_window(config)
                          : std::expected<Window, std::string>(std::unexpected(std::string("no such web window here")));
        if (!window) {
            logger()->warn("web window `{}`: {}", open.label, window.error());
            // A window that could not be opened is reported as closed, so that the program does
            // not go on counting on it.
            channel_->send(vh::WebWindowClosed{open.label});
            return;
        }
        QWidget* widget = detail::WindowAccess::widget(*window);
        if (widget == nullptr) return;
        // The label is copied because `open` refers to a message that is gone by the time the
        // window is destroyed. Naming this as the context drops the connection with the link, and
        // closed_ covers the time between end and deletion.
        connect(widget, &QObject::destroyed, this, [this, label = open.label] {
            if (!closed_) channel_->send(vh::WebWindowClosed{label});
        });
    }

    void web_cookie(const vh::WebCookie& c) {
        auto app = app_.lock();
        auto window = app ? app->window(c.label) : std::nullopt;
        // A cookie for a label without an open window is dropped without a warning; a window that
        // refuses it is logged.
        if (!window) return;
        const WebCookie cookie{c.name, c.value, c.domain, c.path, c.secure, c.http_only, c.origin};
        if (auto set = window->set_cookie(cookie); !set) logger()->warn("web window `{}`: {}", c.label, set.error());
    }

    void web_load(const vh::WebLoad& load) {
        auto app = app_.lock();
        auto window = app ? app->window(load.label) : std::nullopt;
        if (!window) return;
        if (auto loaded = window->load_url(load.url); !loaded)
            logger()->warn("web window `{}`: {}", load.label, loaded.error());
    }

    // The page names the view it shows in its address's fragment; the next view process opens on it.
    void url_changed(const QUrl& url) {
        if (url.scheme() != QLatin1String(kAppScheme)) return;
        std::string view = url.fragment().toStdString();
        // last_view_ starts empty, so a first address without a fragment sends nothing, while
        // going from `#notes` to no fragment sends an empty name.
        if (view == last_view_) return;
        last_view_ = view;
        channel_->send(vh::LastViewChanged{std::move(view)});
    }

    void answer(const vh::Answer& answer) {
        if (answer.load != load_) return;  // meant for a view before this one
        auto it = pending_.find(answer.id);
        // An id is missing when its call was already answered or when end has cleared the map.
        if (it == pending_.end()) return;
        Responder responder = std::move(it->second.responder);
        // The round trip is recorded under the command's name, the same key by which forward asks
        // waits_ for the time to wait.
        waits_.answered(it->second.command, std::chrono::steady_clock::now() - it->second.sent);
        // The entry is gone before the responder runs, so if resolving leads the page to call
        // again, pending_ no longer holds this call.
        pending_.erase(it);
        if (answer.ok) {
            responder.resolve_text(answer.payload);
        } else {
            responder.reject(answer.payload);
        }
    }

    void event(const vh::Event& event) {
        auto app = app_.lock();
        if (!app) return;
        if (!event.kept) {
            app->emit_json(event.name, event.payload);
            return;
        }
        // An ordinary event is passed on as text, but emit_kept takes a parsed value. With
        // exceptions turned off, bad text yields a discarded value instead of a throw.
        auto payload = nlohmann::json::parse(event.payload, nullptr, false);
        if (payload.is_discarded()) {
            logger()->warn("the program sent event {} with a payload that is no JSON", event.name);
            return;
        }
        app->emit_kept(event.name, payload);
    }

    void renderer_ended(QWebEnginePage::RenderProcessTerminationStatus status, int code) {
        const std::string reason = termination_text(status, code);
        logger()->warn("{}: loading the page again", reason);
        channel_->send(vh::RendererGone{reason});
        // Put off by a turn so that the page is not loaded again from inside its own signal. page_
        // may be gone by then.
        QTimer::singleShot(0, this, [this] {
            if (!page_) return;
            // The address is empty if the renderer ended before the first page was in place; the
            // requested one is loaded then.
            const QUrl url = page_->url().isEmpty() ? page_->requestedUrl() : page_->url();
            page_->load(url);
        });
    }

    std::shared_ptr<vh::Channel> channel_;
    asio::io_context& io_;
    // The process id, sent with each Invoke and compared in answer, so that a reply to another
    // view process is not matched with a call of this one that has the same id.
    const int load_;
    WeakApplication app_;
    std::optional<Window> window_;
    QPointer<detail::AppWindow> widget_;
    QPointer<QWebEnginePage> page_;
    QPointer<QWindow> surface_;
    QPointer<QSocketNotifier> notifier_;
    // A call sent to the program and not answered yet. Matching goes by the map's key; the command
    // and the time are there for waits_.
    struct Pending {
        Responder responder;
        std::string command;
        std::chrono::steady_clock::time_point sent;
    };
    std::map<int, Pending> pending_;
    // Read while waiting for an answer, handled on the loop's next turn.
    std::deque<vh::Message> later_;
    // Holds the channel's end from the moment it is read until readable has handled the messages
    // before it.
    std::optional<vh::ChannelError> ended_;
    vh::AnswerWait waits_;
    int next_id_ = 0;
    bool closed_ = false;
    bool started_ = false;
    bool shown_ = false;
    bool loaded_ = false;
    bool ready_ = false;
    bool geometry_queued_ = false;
    std::string token_;
    std::optional<vh::Geometry> last_geometry_;
    const vh::Start first_;
    const ViewProcessConfig::Guards guards_;
    std::string last_view_;
    bool state_queued_ = false;
    std::optional<vh::WindowState> last_state_;
};

// The program sends Start first. It is read before the windows exist, so that the page loads on
// the view shown last.
std::expected<vh::Start, std::string> read_start(vh::Channel& channel, asio::io_context& io) {
    std::optional<std::expected<vh::Message, vh::ChannelError>> first;
    asio::co_spawn(
        io, [&channel, &first]() -> asio::awaitable<void> { first = co_await channel.receive(); }, asio::detached);
    // No reader thread exists yet, so the context is driven from here, one handler at a time,
    // until the coroutine has stored its result. A return of 0 means that no work is left.
    while (!first && io.run_one() > 0) {
    }
    // A context that runs out of work stays stopped, which can happen as soon as the coroutine
    // finishes. Without the restart, the reader thread's run would return at once.
    io.restart();
    // The optional tells whether the coroutine finished, the expected inside it whether a message
    // or an error came; what remains to check is that the message is a Start.
    if (!first) return std::unexpected(std::string("the channel ended before the program spoke"));
    if (!*first) return std::unexpected("view channel: " + first->error().message);
    auto* start = std::get_if<vh::Start>(&**first);
    if (start == nullptr)
        return std::unexpected("the program began with `" + std::string(vh::message_type(**first)) + "`");
    return std::move(*start);
}

// Only what a view's name in the page's address is made of: anything else opens the default view.
bool plain_view_name(std::string_view view) {
    // `settings/keys-2` passes; `a#b` and a name of 65 characters do not. An empty name passes
    // too, so the caller tests for that itself.
    return view.size() <= 64 && std::ranges::all_of(view, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '-' || c == '_';
           });
}

std::string channel_text(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The first argument with the prefix wins, and what follows the prefix is returned.
        if (arg.starts_with(vh::kChannelArgument)) return std::string(arg.substr(vh::kChannelArgument.size()));
    }
    return {};
}

}  // namespace

// Returns 2, with the reason on stderr, when no Start message could be read; from there on the
// result is that of builder.run.
int run_view_process(ViewProcessConfig config, int argc, char** argv) {
    auto end = vh::Endpoint::adopt(channel_text(argc, argv));
    if (!end) {
        std::fprintf(stderr, "velquarrine-view: %s (it is started by the program)\n", end.error().c_str());
        return 2;
    }
    asio::io_context io;
    auto channel = vh::Channel::open(io.get_executor(), std::move(*end));
    if (!channel) {
        std::fprintf(stderr, "velquarrine-view: %s\n", channel.error().c_str());
        return 2;
    }
    auto start = read_start(**channel, io);
    if (!start) {
        std::fprintf(stderr, "velquarrine-view: %s\n", start.error().c_str());
        return 2;
    }
    // Start decides whether the window is shown, and the view its page opens on.
    for (auto& window : config.app.windows) {
        window.visible = false;
        if (window.label == "main" && !start->last_view.empty() && plain_view_name(start->last_view)) {
            // An old fragment is cut off first: `index.html#home` with the view `notes` becomes
            // `index.html#notes`. Without a `#`, find gives npos and substr keeps the whole
            // address.
            window.url = window.url.substr(0, window.url.find('#')) + "#" + start->last_view;
            logger()->info("the page opens on #{}", start->last_view);
        }
    }

    // Made on the main thread in setup; deleted with the loop's objects.
    auto link = std::make_shared<QPointer<ViewLink>>();
    std::thread reader;
    Builder builder(std::move(config.app));
    builder.local_windows(web_engine_windows());
    builder.assets(std::move(config.assets));
    builder.content_policy(std::move(config.content_policy));
    builder.permissions(std::move(config.permissions));
    // The handlers are registered before the link exists, so they share a pointer that setup fills
    // in later. While it is null the command is not taken and false is returned.
    builder.invoke_handler([link](Application, const CommandRequest& request) {
        if (!*link) return false;
        return (*link)->forward(request);
    });
    builder.on_window_event([link](Window window, WindowEvent& event) {
        if (window.label() != "main" || event.kind != WindowEventKind::CloseRequested || !*link) return;
        // The default is held back so that the main window is hidden instead of closed, and its
        // page is still there for a later WindowShow.
        event.prevent_default();
        (*link)->close_requested();
    });
    builder.setup([link, channel = *channel, &io, &reader, start = std::move(*start),
                   guards = std::move(config.navigation_guards)](Application app) -> std::expected<void, std::string> {
        *link = new ViewLink(channel, io, start, guards);
        app.register_state(std::make_shared<ViewLink::ViewLinkHolder>(ViewLink::ViewLinkHolder{*link}));
        (*link)->attach(app);
        // Started after attach, so the read coroutine cannot post a message before the link is
        // registered and has its window.
        reader = std::thread([&io] { io.run(); });
        return {};
    });
    builder.on_run_event([link, &io](Application, RunEvent event) {
        if (event.kind != RunEventKind::Exit) return;
        // end comes before the deletion, so that closed_ is set and the channel closed while the
        // link is still whole. Deleting it also makes the shared pointer null for the other
        // handlers.
        if (*link) {
            (*link)->end();
            delete link->data();
        }
        io.stop();
    });
    const int code = builder.run(argc, argv);
    // Covers a run that returned without an Exit event; stopping twice does no harm. A reader
    // still waiting for a message would otherwise keep join from returning, and it has to be
    // joined before io goes out of scope.
    io.stop();
    if (reader.joinable()) reader.join();
    return code;
}

}  // namespace velq::shell
