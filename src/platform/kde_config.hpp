#pragma once
// KDE's configuration files (kioslaverc and its siblings under XDG_CONFIG_HOME): written through
// the session's own tools, kwriteconfig and kreadconfig of the Plasma generation the session
// names in KDE_SESSION_VERSION ("6": the KF6 tools; anything else: the KF5 ones), and read as
// KConfig reads them: the user's own file over the administrator's files of XDG_CONFIG_DIRS.
// Linux only.
//
// Every tool run blocks on a child process, for at most the tools' deadline: past it the tool is
// killed and the call fails. Run them on the blocking pool.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velq::platform {

struct KdeConfigTools {
    std::string write;  // "kwriteconfig6" or "kwriteconfig5"
    std::string read;   // "kreadconfig6" or "kreadconfig5"
    // How long one run may take before it is killed.
    std::chrono::milliseconds deadline = std::chrono::seconds(5);
};

KdeConfigTools kde_config_tools(std::optional<std::string_view> session_version);

// The key's value; "" when the key is not set.
std::expected<std::string, std::string> kde_read_config(const KdeConfigTools& tools, std::string_view file,
                                                        std::string_view group, std::string_view key);

// Sets the key, or deletes it when `value` is none.
std::expected<void, std::string> kde_write_config(const KdeConfigTools& tools, std::string_view file,
                                                  std::string_view group, std::string_view key,
                                                  const std::optional<std::string>& value);

// One group of a configuration file, read without a tool. `own`: the lines of the user's file
// (XDG_CONFIG_HOME, else ~/.config), values unescaped, an empty value kept as ""; `merged`: what
// programs read, the administrator's files of XDG_CONFIG_DIRS (else /etc/xdg) below the user's,
// a key or group marked immutable ([$i]) by one of them kept as that file says.
struct KdeGroupReading {
    std::map<std::string, std::string, std::less<>> own;
    std::map<std::string, std::string, std::less<>> merged;
};
// A file that does not exist is an empty one; one that cannot be read fails.
std::expected<KdeGroupReading, std::string> kde_read_group(std::string_view file, std::string_view group);

// Takes every line of `key` out of `group` of the user's own file (XDG_CONFIG_HOME), replacing
// the file through a staging file. Unlike kwriteconfig's --delete, which marks the key deleted
// ("key[$d]") where an administrator's file has a default, the default then applies again.
// Nothing to take out, or no file, changes nothing.
std::expected<void, std::string> kde_remove_own_key(std::string_view file, std::string_view group,
                                                    std::string_view key);

// The user's own folder of configuration files.
std::filesystem::path kde_user_config_dir();

}  // namespace velq::platform
