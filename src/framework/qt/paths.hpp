#pragma once
// Where the application keeps its per-user data and finds the files installed beside it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velq::shell {

// Test and development overrides: when set (non-empty), used as the folder itself.
inline constexpr const char* kDataDirVariable = "VELQUARRINE_DATA_DIR";
inline constexpr const char* kResourceDirVariable = "VELQUARRINE_RESOURCE_DIR";

// Reads one environment variable; absent gives nullopt.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

// Per-user data folder of the application `identifier`:
//   override variable, else Linux: $XDG_DATA_HOME (when absolute) or $HOME/.local/share,
//   Windows: the known folder RoamingAppData, joined with the identifier.
// Qt-free (as is autostart.hpp): the Windows test program builds it without Qt.
std::expected<std::filesystem::path, std::string> resolve_data_dir(std::string_view identifier, const EnvLookup& env);

// Per-user configuration folder (Linux: $XDG_CONFIG_HOME when absolute, else $HOME/.config;
// Windows: the known folder RoamingAppData).
std::expected<std::filesystem::path, std::string> resolve_config_home(const EnvLookup& env);

// Folder of resources installed with the program: the override variable, else the folder of
// the running executable.
std::expected<std::filesystem::path, std::string> resolve_resource_dir(const EnvLookup& env);

// Folder of the bundle's "resources/", the architecture-independent data installed with the
// program: "resources" in the override variable's folder when that is set, else
// data_resource_dir_of(the running executable).
std::expected<std::filesystem::path, std::string> resolve_data_resource_dir(const EnvLookup& env);
// <prefix>/share/velquarrine for a program installed under a prefix (framework/install_layout),
// else "resources" beside `program`, as in a build tree.
std::filesystem::path data_resource_dir_of(const std::filesystem::path& program);

// Absolute path of the running executable.
std::expected<std::filesystem::path, std::string> current_executable();
// Linux: the running program's path from what /proc/self/exe links to; a program file replaced
// since it started gives the path of its replacement.
std::filesystem::path running_program_path(const std::filesystem::path& link_target);

}  // namespace velq::shell
