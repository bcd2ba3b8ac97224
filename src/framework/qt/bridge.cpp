/*
 * Carries commands from a web page to the application, and replies and events back. invoke wraps
 * each call in a Responder and gives it to route, which checks access and then passes the request
 * to framework_command or the application's handler. An answer given before invoke returns becomes
 * its return value; a later one is posted to the main thread and emitted as answered. The
 * framework commands maintain listening_, which deliver consults before emitting an event.
 */
#include <optional>
#include <thread>
#include <utility>

#include <QUrl>

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/qt/internal.hpp"

namespace velq::shell::detail {

Bridge::Bridge(std::weak_ptr<Application::Impl> app, std::string window, QWebEnginePage* page, QObject* parent)
    : QObject(parent), app_(std::move(app)), window_(std::move(window)), page_(page) {}

// An event whose name has no registered listener is dropped here.
void Bridge::deliver(const QString& name, const QString& payload) {
    if (listening_.contains(name)) Q_EMIT event(name, payload);
}

namespace {

// An answer given on the invoking thread before invoke returns: it goes back as the call's own
// reply instead of a message of its own.
struct AtOnce {
    std::thread::id thread = std::this_thread::get_id();
    bool open = true;  // read and written on `thread` only
    std::optional<std::pair<bool, std::string>> answer;
};

}  // namespace

// An empty result tells the caller that the answer will follow through the answered signal under
// the same id. If the application is gone, route rejects on this thread, so even that reply is
// returned directly.
QString Bridge::invoke(int id, const QString& name, const QString& args_json, int held) {
    auto app = app_.lock();
    QPointer<Bridge> self(this);
    std::shared_ptr<MainThread> main = app ? app->main : nullptr;
    // Shared with the sink because a handler may keep the responder long after this call has
    // returned.
    auto at_once = std::make_shared<AtOnce>();
    std::string command = name.toStdString();
    AnswerSink sink = [self, main, id, held, command, at_once](bool ok, std::string payload) {
        // The thread is compared first: no other thread ever reads `open`.
        if (std::this_thread::get_id() == at_once->thread && at_once->open) {
            at_once->answer.emplace(ok, std::move(payload));
            return;
        }
        if (!main) return;
        // answers_ and the signal are used only inside the posted task, not on the answering
        // thread. The bridge may be destroyed before the task runs, and the QPointer is then null.
        main->post([self, id, held, command, ok, payload = std::move(payload)]() mutable {
            if (!self) return;
            const std::string reply = self->answers_.reply(command, held, ok, std::move(payload));
            Q_EMIT self->answered(id, QString::fromStdString(reply));
        });
    };
    route(app, command, args_json, Responder(command, std::move(sink)));
    // From here on an answer on this same thread is posted as well, for example when a handler
    // keeps the responder and resolves it in a later turn of the event loop.
    at_once->open = false;
    if (!at_once->answer) return {};
    auto& [ok, payload] = *at_once->answer;
    return QString::fromStdString(answers_.reply(command, held, ok, std::move(payload)));
}

void Bridge::route(const std::shared_ptr<Application::Impl>& app, const std::string& command, const QString& args_json,
                   Responder responder) {
    if (!app) {
        responder.reject("command " + command + ": the application has ended");
        return;
    }

    // The page asking is whatever the frame shows now, not what it was created for.
    Caller caller{window_, window_, PageContext::Remote};
    // The context starts as Remote and becomes Local only if scheme and host both match, so a
    // missing page keeps the narrower default.
    if (page_) {
        const QUrl url = page_->url();
        if (url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost)) {
            caller.context = PageContext::Local;
        }
    }
    // Access is decided before the arguments are parsed, so a refused command is answered without
    // looking at them.
    const AccessDecision decision = check_access(app->permissions, caller, command);
    if (decision.access == Access::Refused) {
        velq::log::get("velq::shell")
            ->warn("refused command {} from window '{}': {}", command, window_, decision.error);
        responder.reject(decision.error);
        return;
    }

    auto request = CommandRequest::from_json_text(command, args_json.toStdString(), responder);
    if (!request) {
        responder.reject(request.error());
        return;
    }
    // Framework commands end here and do not reach the application's handler.
    if (decision.access == Access::Framework) {
        framework_command(*request);
        return;
    }
    bool handled = false;
    if (app->command_handler) {
        try {
            handled = app->command_handler(app->handle(), *request);
        } catch (const std::exception& e) {
            velq::log::get("velq::shell")->error("command {} threw: {}", command, e.what());
            responder.reject("command " + command + " failed: " + e.what());
            return;
        }
    }
    // Without a handler, handled is still false and the command is reported as not found. A
    // handler that returns true may answer later.
    if (!handled) responder.reject(not_found_error(command));
}

void Bridge::framework_command(const CommandRequest& request) {
    const Responder& responder = request.responder();
    const bool listen = request.name() == kListenCommand;
    if (!listen && request.name() != kUnlistenCommand) {
        responder.reject(not_found_error(request.name()));
        return;
    }
    // Both arguments are checked before listening_ is touched, so a bad request changes nothing.
    auto event = request.string_arg("event");
    if (!event) return responder.reject(event.error());
    auto id_arg = request.i64_arg(listen ? "handler" : "eventId");
    if (!id_arg) return responder.reject(id_arg.error());
    const std::int64_t id = *id_arg;
    const QString name = QString::fromStdString(*event);
    if (listen) {
        listening_[name].insert(id);
        // The handler id doubles as the event id: listening with handler 7 resolves to 7, and
        // unlisten later passes 7 as eventId.
        responder.resolve(id);
        return;
    }
    if (auto it = listening_.find(name); it != listening_.end()) {
        it->second.erase(id);
        // deliver tests only whether the name is present, so an empty set left behind would keep
        // events flowing with nobody listening.
        if (it->second.empty()) listening_.erase(it);
    }
    responder.resolve_null();
}

}  // namespace velq::shell::detail
