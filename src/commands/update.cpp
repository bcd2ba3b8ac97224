/*
 * Answers update checks as JSON and restarts the program. The overload without arguments takes
 * settings and version from the embedded configuration and passes them to the one with arguments,
 * which runs the blocking check on the pool. Configuration and build errors become the error side
 * of the answer, whereas a check that ran and failed is an ordinary answer with an error text.
 */
#include "commands/update.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_info/app_config.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::commands {

namespace asio = boost::asio;
using nlohmann::json;

json update_check_answer(const updater::CheckResult& result) {
    switch (result.kind) {
        case updater::CheckResult::Kind::Available: return json{{"available", true}, {"version", result.version}};
        case updater::CheckResult::Kind::Failed: return json{{"available", false}, {"error", result.error}};
        // Leaves the switch for the plain answer below, which carries neither version nor error.
        case updater::CheckResult::Kind::NoUpdate: break;
    }
    return json{{"available", false}};
}

UpdateAnswer check_for_update_blocking(const json& updater_settings, std::string_view current_version,
                                       const updater::Fetch& fetch) {
    // Settings are read first and the updater is built from them, so an error in either step
    // returns before fetch is used.
    auto config = updater::config_from_settings(updater_settings);
    if (!config) return std::unexpected(config.error());
    auto built = updater::Updater::build(std::move(*config), std::string(current_version));
    if (!built) return std::unexpected(built.error());
    return update_check_answer(built->check(fetch));
}

asio::awaitable<UpdateAnswer> check_for_update(json updater_settings, std::string current_version) {
    // Both values move into the job, so it does not depend on this coroutine's parameters while it
    // runs on another thread.
    auto job = [settings = std::move(updater_settings), version = std::move(current_version)] {
        return check_for_update_blocking(settings, version);
    };
    auto answer = co_await rt::blocking(std::move(job));
    co_return answer;
}

asio::awaitable<UpdateAnswer> check_for_update() {
    const auto& config = app_info::embedded_app_config();
    if (!config) co_return std::unexpected(config.error());
    auto it = config->plugins.find("updater");
    // A missing entry is passed on as JSON null, leaving config_from_settings to decide what that
    // means.
    json settings = it == config->plugins.end() ? json() : it->second;
    auto answer = co_await check_for_update(std::move(settings), config->version);
    co_return answer;
}

asio::awaitable<UpdateAnswer> relaunch(shell::Application app) {
    app.restart();
    // The exit runs on the main thread; this task stays here until the runtime goes with the
    // process, so the caller never gets an answer.
    auto executor = co_await asio::this_coro::executor;
    // A wait that ends early reports through ec instead of throwing, and the loop then arms a new
    // timer, so no path leads to a return.
    for (;;) {
        asio::steady_timer never(executor, asio::steady_timer::time_point::max());
        auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
}

}  // namespace velq::commands
