#include <utility>

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/qt/internal.hpp"

namespace velq::shell::detail {

Bridge::Bridge(std::weak_ptr<Application::Impl> app, QObject* parent) : QObject(parent), app_(std::move(app)) {}

void Bridge::invoke(int id, const QString& name, const QString& args_json) {
    auto app = app_.lock();
    QPointer<Bridge> self(this);
    std::shared_ptr<MainThread> main = app ? app->main : nullptr;
    AnswerSink sink = [self, main, id](bool ok, std::string payload) {
        if (!main) return;
        main->post([self, id, ok, payload = std::move(payload)] {
            if (self) Q_EMIT self->answered(id, ok, QString::fromStdString(payload));
        });
    };
    std::string command = name.toStdString();
    Responder responder(command, std::move(sink));
    if (!app) {
        responder.reject("command " + command + ": the application has ended");
        return;
    }
    auto request = CommandRequest::from_json_text(command, args_json.toStdString(), responder);
    if (!request) {
        responder.reject(request.error());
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
    if (!handled) responder.reject("command " + command + " not found");
}

}  // namespace velq::shell::detail
