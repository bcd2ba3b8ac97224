#pragma once
// The settings page's commands: one snapshot of settings and live state, and the setters of
// single settings.
//
//   get_app_config           the snapshot; takes no lifecycle_lock (the page polls it every
//                            2 seconds), only the short mutexes, one at a time; answered at
//                            once from memory when nothing it reads has changed
//   set_keep_alive           hold_proxy := enabled at once, then "holdProxy" in the file
//   is_auto_launch_enabled   the autostart registration's answer; no lock
//   set_auto_launch          registers or unregisters, then "startWithSystem" in the file
//   set_auto_connect         "autoConnect" in the file, then "connection-changed" with the
//                            current system-proxy flag (pending_auto_connect stays as it is)
//
// The three setters hold lifecycle_lock for their whole body and read and write the settings
// file on the calling task. Their failures are the save's operating-system text, or the
// autostart registration's text (the file is then not touched).
//
// The snapshot: the defaults, overlaid by every key of the settings file, then the computed
// keys "subscriptionAvailable", "subscriptionNotice", "systemProxy", "autoConnect",
// "subscriptionUpdatedAt", "core", and what the running program really uses: "secret" (the
// controller secret), "controllerPort" ("4788") and "allowLan" (the running core's LAN
// setting; absent unless the core is ready and answers it).
//
// What the snapshot reads is kept between calls: the settings file and whether the core
// configuration has nodes while each file's stamp stays the same (framework/files.hpp), and the
// core's LAN setting while the same core child runs, the program has sent no changing request
// to the controller since it was read, and for at most kAllowLanKeptFor (a change made by
// someone else through the controller).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/answer.hpp"
#include "commands/controller/controller.hpp"
#include "framework/qt/app.hpp"

namespace velq::commands {

// How long the snapshot waits for the core's LAN setting before leaving it out.
inline constexpr std::chrono::milliseconds kAllowLanReadLimit{1000};

// How long a reading of the core's LAN setting answers for the core while nothing else tells it
// changed.
inline constexpr std::chrono::seconds kAllowLanKeptFor{10};

// The snapshot from memory alone, without reading a file or asking the core; null when one of
// them must be read first (get_app_config does, and keeps what it read). Cheap enough for the
// main thread: a stamp of the two files and the short mutexes.
std::optional<CommandAnswer> get_app_config_at_once(
    const shell::Application& app, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
boost::asio::awaitable<CommandAnswer> get_app_config(shell::Application app,
                                                     ControllerTarget target = {std::string(clash::kControllerBase),
                                                                                kAllowLanReadLimit});
boost::asio::awaitable<CommandAnswer> set_keep_alive(shell::Application app, bool enabled);
CommandAnswer is_auto_launch_enabled(const shell::Application& app);
boost::asio::awaitable<CommandAnswer> set_auto_launch(shell::Application app, bool enabled);
boost::asio::awaitable<CommandAnswer> set_auto_connect(shell::Application app, bool enabled);

// Loads the settings object, sets `key` to `value` and saves the whole object; the other keys
// pass through. A file that exists but is not a JSON object is first copied to
// "configs.json.broken" beside it (logged), so that nothing the user had is lost; when that
// copy fails the file is left alone and the answer is "keep unreadable settings file: {}".
// Callers hold lifecycle_lock.
std::expected<void, std::string> write_settings_key(const std::filesystem::path& data_dir, std::string_view key,
                                                    nlohmann::json value);

}  // namespace velq::commands
