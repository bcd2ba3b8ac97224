#pragma once
// The update-check and relaunch commands.
//
//   check_for_update: builds the updater from the plug-in settings; a failure to build it is
//   the rejection ("Updater does not have any endpoints set." with the shipped settings, and
//   nothing is sent); otherwise {"available": false}, {"available": false, "error": text} or
//   {"available": true, "version": text}.
//   relaunch: restarts the program through the normal exit; the call never answers.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "framework/qt/app.hpp"
#include "framework/updater/updater.hpp"

namespace velq::commands {

// The answer for a finished check; keys in alphabetical order.
nlohmann::json update_check_answer(const updater::CheckResult& result);

// On the calling thread; `fetch` is used only when the updater could be built.
std::expected<nlohmann::json, std::string> check_for_update_blocking(
    const nlohmann::json& updater_settings, std::string_view current_version,
    const updater::Fetch& fetch = updater::http_fetch());

// Inside a runtime task: the check runs on the blocking pool. `updater_settings` is the
// "updater" entry of the application configuration's plug-in settings (null when absent).
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> check_for_update(
    nlohmann::json updater_settings, std::string current_version);

// Asks the framework to restart; `responder` is kept unanswered until the process ends, so
// the page's call never settles.
void relaunch(shell::Application app, shell::Responder responder);

}  // namespace velq::commands
