// The shell as the program sets it up: the embedded web interface, its content policy and
// permission set, the user agent, the update-check and relaunch commands. Driven by
// velq_acl_e2e through the page.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include "commands/update.hpp"
#include "demo_program.hpp"
#include "framework/logging.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/web/web_engine.hpp"
#include "framework/runtime/runtime.hpp"
#include "lib/app_context.hpp"
#include "lib/lib.hpp"
#include "lib/permissions.hpp"
#include "user_agent/user_agent.hpp"

namespace {

using velq::shell::Application;

// Stands in for the user's browser: what the URL opener was handed.
class Opened : public QObject {
    Q_OBJECT

public:
    std::vector<std::string> urls() {
        std::lock_guard lock(mutex_);
        return urls_;
    }

public Q_SLOTS:
    void open(const QUrl& url) {
        std::lock_guard lock(mutex_);
        urls_.push_back(url.toString().toStdString());
    }

private:
    std::mutex mutex_;
    std::vector<std::string> urls_;
};

Opened* opened = nullptr;
velq::rt::Runtime* runtime = nullptr;
// As the dispatcher runs a command body: a task whose result answers the page.
boost::asio::awaitable<void> answer(boost::asio::awaitable<velq::commands::UpdateAnswer> body,
                                    velq::shell::Responder responder) {
    auto answer = co_await std::move(body);
    if (answer) {
        responder.resolve(*answer);
    } else {
        responder.reject(answer.error());
    }
}

bool handle(Application app, const velq::shell::CommandRequest& request) {
    const auto& name = request.name();
    const auto& responder = request.responder();
    if (name == "check_for_update") {
        runtime->spawn(answer(velq::commands::check_for_update(), responder));
    } else if (name == "relaunch") {
        runtime->spawn(answer(velq::commands::relaunch(app), responder));
    } else if (name == "args") {
        responder.resolve(app.args());
    } else if (name == "pid") {
        responder.resolve(static_cast<int>(::getpid()));
    } else if (name == "opened_urls") {
        responder.resolve(opened ? opened->urls() : std::vector<std::string>{});
    } else if (name == "emit") {
        velq::e2e::emit_from_thread(app, request);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    velq::log::init_console_logger();
    auto ctx = velq::lib::build_app_context(velq::lib::WEB_ASSET_TABLE);
    if (!ctx) {
        std::fprintf(stderr, "app context: %s\n", ctx.error().c_str());
        return 101;
    }
    for (auto& window : ctx->config.windows) window.user_agent = velq::user_agent::USER_AGENT();
    velq::shell::AppConfig config = velq::lib::shell_config(ctx->config);
    // Each test run keeps its own instance lock and storage.
    if (const char* identifier = std::getenv("VELQ_ACL_IDENTIFIER")) config.identifier = identifier;

    velq::rt::Runtime rt;
    runtime = &rt;

    velq::shell::Builder builder(config);
    builder.local_windows(velq::shell::web_engine_windows());
    builder.single_instance([](Application app, velq::shell::SecondLaunch) {
        if (auto window = app.window("main")) (void)window->show();
    });
    builder.assets(velq::lib::embedded_asset_source(velq::lib::WEB_ASSET_TABLE))
        .content_policy(velq::lib::content_policy(velq::lib::WEB_ASSET_TABLE))
        .permissions(ctx->permissions);
    builder.setup([](Application) -> std::expected<void, std::string> {
        opened = new Opened();
        QDesktopServices::setUrlHandler(QStringLiteral("http"), opened, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), opened, "open");
        velq::e2e::say("acl-app", "setup done " + std::to_string(::getpid()));
        return {};
    });
    builder.invoke_handler(handle);
    // The program's exit handler clears its proxy and stops the core here.
    builder.on_run_event([](Application, velq::shell::RunEvent event) {
        velq::e2e::say_run_event("acl-app", event, std::to_string(::getpid()));
    });
    return builder.run(argc, argv);
}

#include "acl_app_main.moc"
