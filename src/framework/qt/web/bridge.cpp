/*
 * Carries calls from a page to the application and events from the application to the page. A call
 * enters at invoke, which leaves loads, ids and replies to calls_ and hands it route as the work
 * to run. route checks the permissions against the page's current address, then passes the command
 * to framework_command or to the application's handler. The listening_ map, changed by the listen
 * and unlisten commands and cleared when a load opens, decides whether deliver passes an event on.
 */
#include <functional>
#include <memory>
#include <utility>

#include <QUrl>

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/qt/web/web_internal.hpp"

namespace velq::shell::detail {

namespace {

// Runs `fn` on the main thread while `bridge` lives; nothing once the application has ended.
PageCalls::Post post_while(QPointer<Bridge> bridge, const std::weak_ptr<Application::Impl>& app) {
    // The main-thread poster is fetched once, here; with the application already gone, the
    // returned function drops what it is given. The bridge is tested inside the posted task
    // because it can be destroyed between posting and running.
    auto alive = app.lock();
    std::shared_ptr<MainThread> main = alive ? alive->main : nullptr;
    return [bridge, main = std::move(main)](std::function<void()> fn) {
        if (!main) return;
        main->post([bridge, fn = std::move(fn)] {
            if (bridge) fn();
        });
    };
}

}  // namespace

Bridge::Bridge(std::weak_ptr<Application::Impl> app, std::string window, QWebEnginePage* page, QObject* parent)
    : QObject(parent),
      app_(std::move(app)),
      window_(std::move(window)),
      page_(page),
      calls_(post_while(this, app_), [this](int load, int id, std::string reply) {
          Q_EMIT answered(load, id, QString::fromStdString(reply));
      }) {}

bool Bridge::deliver(const QString& name, const QString& payload) {
    if (!listening_.contains(name)) return false;
    Q_EMIT event(name, payload);
    return true;
}

int Bridge::open_load() {
    // Listeners belong to the page that registered them. Left in place, they would make deliver
    // report success for names the new page has not asked for.
    listening_.clear();
    return calls_.open();
}

QString Bridge::invoke(int load, int id, const QString& name, const QString& args_json, int held) {
    auto app = app_.lock();
    const std::string command = name.toStdString();
    // The lambda borrows app, command and args_json from this frame, so it must not be run after
    // invoke returns.
    const auto run = [&](Responder responder) { route(app, command, args_json, std::move(responder)); };
    return QString::fromStdString(calls_.invoke(load, id, command, held, run));
}

void Bridge::route(const std::shared_ptr<Application::Impl>& app, const std::string& command, const QString& args_json,
                   Responder responder) {
    if (!app) {
        responder.reject("command " + command + ": the application has ended");
        return;
    }

    // The page asking is whatever the frame shows now, not what it was created for.
    Caller caller{window_, window_, PageContext::Remote};
    // The context changes to Local when scheme and host both match; a page that is gone or has
    // navigated elsewhere is checked as Remote.
    if (page_) {
        const QUrl url = page_->url();
        if (url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost)) {
            caller.context = PageContext::Local;
        }
    }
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
    if (decision.access == Access::Framework) {
        framework_command(*request);
        return;
    }
    if (!offer_command(app->command_handler, app->handle(), *request)) responder.reject(not_found_error(command));
}

void Bridge::framework_command(const CommandRequest& request) {
    const Responder& responder = request.responder();
    const bool listen = request.name() == kListenCommand;
    if (!listen && request.name() != kUnlistenCommand) {
        responder.reject(not_found_error(request.name()));
        return;
    }
    auto event = request.string_arg("event");
    if (!event) return responder.reject(event.error());
    auto id_arg = request.i64_arg(listen ? "handler" : "eventId");
    if (!id_arg) return responder.reject(id_arg.error());
    const std::int64_t id = *id_arg;
    const QString name = QString::fromStdString(*event);
    if (listen) {
        listening_[name].insert(id);
        responder.resolve(id);
        // What was kept for this name goes to it now, after the answer that completes its listen.
        if (auto app = app_.lock()) {
            auto& kept = app->kept_events;
            // erase returns the following element, so a removal needs no step of its own: with
            // kept events a, b, a and a listen for a, both a's are emitted and b stays.
            for (auto it = kept.begin(); it != kept.end();) {
                if (it->first != name) {
                    ++it;
                    continue;
                }
                Q_EMIT this->event(it->first, it->second);
                it = kept.erase(it);
            }
        }
        return;
    }
    // The name goes with its last id, because deliver looks just for the name and would go on
    // emitting for an empty set.
    if (auto it = listening_.find(name); it != listening_.end()) {
        it->second.erase(id);
        if (it->second.empty()) listening_.erase(it);
    }
    responder.resolve_null();
}

}  // namespace velq::shell::detail
