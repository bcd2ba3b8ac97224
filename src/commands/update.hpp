#pragma once
// The update-check and relaunch commands, in the form of the dispatcher's bodies.
//
//   check_for_update: builds the updater from the plug-in settings; a failure to build it is
//   the rejection ("Updater does not have any endpoints set." with the shipped settings, and
//   nothing is sent); otherwise {"available": false}, {"available": false, "error": text} or
//   {"available": true, "version": text}.
//   relaunch: restarts the program through the normal exit; the task never resumes, so the
//   call never answers.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "framework/qt/app.hpp"
#include "framework/updater/updater.hpp"

namespace velq::commands {

using UpdateAnswer = std::expected<nlohmann::json, std::string>;

// The answer for a finished check; keys in alphabetical order.
nlohmann::json update_check_answer(const updater::CheckResult& result);

// On the calling thread; `fetch` is used only when the updater could be built.
UpdateAnswer check_for_update_blocking(const nlohmann::json& updater_settings, std::string_view current_version,
                                       const updater::Fetch& fetch = updater::http_fetch());

// Inside a runtime task: the check runs on the blocking pool. `updater_settings` is the
// "updater" entry of the configuration's plug-in settings (null when absent).
boost::asio::awaitable<UpdateAnswer> check_for_update(nlohmann::json updater_settings, std::string current_version);

// The same with the updater settings and version of the configuration in the executable.
boost::asio::awaitable<UpdateAnswer> check_for_update();

// Asks the framework to restart, then waits until the process ends.
boost::asio::awaitable<UpdateAnswer> relaunch(shell::Application app);

}  // namespace velq::commands
