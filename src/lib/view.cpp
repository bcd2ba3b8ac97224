/*
 * Runs the window's process from start to exit: it builds the application context, turns it into a
 * view configuration and hands control to run_view_process until the view ends. Both ways out go
 * through std::exit, which keeps the noreturn promise.
 */
#include "lib/view.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <spdlog/spdlog.h>

#include "commands/panel.hpp"
#include "framework/logging.hpp"
#include "framework/qt/web/view_process.hpp"
#include "lib/app_context.hpp"
#include "lib/embedded_assets.hpp"
#include "lib/lib.hpp"
#include "lib/permissions.hpp"
#include "user_agent/user_agent.hpp"

namespace velq::lib {

void run_view(int argc, char** argv) {
    velq::log::init_console_logger();
    auto context = build_app_context(WEB_ASSET_TABLE);
    if (!context) {
        std::fprintf(stderr, "fatal: the application context: %s\n", context.error().c_str());
        std::exit(101);
    }
    // Must come before shell_config reads the configuration below, or the windows would be set up
    // without this user agent.
    for (auto& window : context->config.windows) window.user_agent = user_agent::USER_AGENT();

    shell::ViewProcessConfig config;
    config.app = shell_config(context->config);
    config.app.window_icon = {static_cast<int>(context->default_window_icon.width),
                              static_cast<int>(context->default_window_icon.height), context->default_window_icon.rgba};
    config.assets = embedded_asset_source(*context->assets);
    config.content_policy = content_policy(*context->assets);
    config.permissions = std::move(context->permissions);
    config.navigation_guards = [](const std::string& label) -> std::function<bool(const std::string&)> {
        // Only the "panel" window gets a navigation guard; other labels get an empty function.
        if (label != "panel") return nullptr;
        return [](const std::string& url) { return commands::panel_navigation_guard(url); };
    };
    const int code = shell::run_view_process(std::move(config), argc, argv);
    // Loggers and C streams are flushed once the view has ended, so that buffered output is
    // written before the exit.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    std::exit(code);
}

}  // namespace velq::lib
