#pragma once
// Profiles (core configuration files in the "clash-configs" folder) and the start-up
// preparation of the data folder.
//
//   list_profiles        {"currentProfile": config_path, "profiles": [{"name", "url"}]}: every
//                        entry of the folder whose name ends in ".yaml" or ".yml", in listing
//                        order; an unreadable folder or entry only shortens the list
//   reload_clash_config  makes the running core load the file at `path` (used as given),
//                        records it as "currentProfile" and applies the saved mode again
//   switch_profile       the same for a name in the folder ("" is config.yaml; an absolute
//                        name stands for itself)
//   init_app             creates the data folder, "clash-configs" and "mirvek-configs", writes
//                        the direct-only configuration when config.yaml is missing, and answers
//                        {"configPath", "dataDir", "init": "", "secret", "state": {"alert": false}}
//
// The page names the file, so a reload only takes a path that resolves (links followed) to a
// regular file inside the "clash-configs" folder; anything else is refused with
// "profile not found: {path}" before anything is touched. Reload and switch hold
// lifecycle_lock throughout (PROXY_MODE_LOCK inside it, for the mode); their failures are the
// texts of the DNS rewrite, the controller's PUT, the settings save or the mode, unchanged,
// and nothing done before a failure is undone. list_profiles and init_app take no lock.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/answer.hpp"
#include "commands/controller/controller.hpp"
#include "framework/qt/app.hpp"

namespace velq::commands {

// data_dir / "clash-configs"
std::filesystem::path profile_folder(const std::filesystem::path& data_dir);

// Whether `path`, with every link followed, is a regular file inside `folder` (also resolved).
bool is_profile_in(const std::filesystem::path& folder, const std::filesystem::path& path);

nlohmann::json list_profiles(const shell::Application& app);
boost::asio::awaitable<CommandAnswer> reload_clash_config(shell::Application app, std::string path,
                                                          ControllerTarget target = {});
boost::asio::awaitable<CommandAnswer> switch_profile(shell::Application app, std::string name,
                                                     ControllerTarget target = {});
CommandAnswer init_app(const shell::Application& app);

}  // namespace velq::commands
