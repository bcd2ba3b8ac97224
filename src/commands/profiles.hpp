#pragma once
// Profiles (core configuration files in the "clash-configs" folder) and the start-up
// preparation of the data folder.
//
//   list_profiles        {"currentProfile": config_path, "profiles": [{"name", "url"}]}: every
//                        entry of the folder whose name ends in ".yaml" or ".yml", in listing
//                        order; an unreadable folder gives none, an unreadable entry (or a
//                        name that cannot be written as text) is skipped and the list goes on
//   reload_clash_config  makes the running core load the file at `path` (used as given),
//                        records it as "currentProfile" and applies the saved mode again
//   switch_profile       the same for a name in the folder ("" is config.yaml; an absolute
//                        name stands for itself)
//   init_app             creates the data folder, "clash-configs" and "mirvek-configs", writes
//                        the direct-only configuration when config.yaml is missing (folders
//                        0700 and the file 0600 on Linux: it holds the secret), and answers
//                        {"configPath", "dataDir", "init": "", "secret", "state": {"alert": false}}
//
// The page names the file, so a reload only takes a path that resolves (links followed) to a
// regular file inside the "clash-configs" folder; anything else is refused with
// "profile not found: {path}" before anything is touched. The DNS rewrite then writes that
// resolved file, never the link: nothing outside the folder is written. Reload and switch hold
// lifecycle_lock throughout (PROXY_MODE_LOCK inside it, for the mode); their failures are the
// texts of the DNS rewrite, the controller's PUT, the settings save or the mode, unchanged,
// and nothing done before a failure is undone. list_profiles and init_app take no lock.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/answer.hpp"
#include "commands/controller/controller.hpp"
#include "framework/files.hpp"
#include "framework/qt/app.hpp"

namespace velq::commands {

// data_dir / "clash-configs"
std::filesystem::path profile_folder(const std::filesystem::path& data_dir);

// `path` with every link followed, when that is a regular file inside `folder` (also resolved).
std::optional<std::filesystem::path> resolve_profile_in(const std::filesystem::path& folder,
                                                        const std::filesystem::path& path);

// init_app's work: the data folder, "clash-configs" and "mirvek-configs", and the direct-only
// configuration at `config_path` when nothing stands there. Error: the system's text of the
// first failure; no configuration is written after a folder failed.
std::expected<void, std::string> prepare_data_folder(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& config_path, std::string_view secret);

// Lists a folder; files::list_folder unless a test hands in another.
using FolderLister =
    std::function<std::expected<std::vector<files::FolderEntry>, std::error_code>(const std::filesystem::path&)>;

nlohmann::json list_profiles(const shell::Application& app, const FolderLister& list = files::list_folder);
boost::asio::awaitable<CommandAnswer> reload_clash_config(shell::Application app, std::string path,
                                                          ControllerTarget target = {});
boost::asio::awaitable<CommandAnswer> switch_profile(shell::Application app, std::string name,
                                                     ControllerTarget target = {});
CommandAnswer init_app(const shell::Application& app);

}  // namespace velq::commands
