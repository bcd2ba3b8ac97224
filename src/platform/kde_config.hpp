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
#include <set>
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

// One group of a configuration file, read without a tool, with KConfig's key markers as KConfig
// reads them. `own`: the lines of the user's file (XDG_CONFIG_HOME, else ~/.config), values
// unescaped, an empty value kept as "", a value marked for expansion ("key[$e]") as written;
// `deleted`: the keys the user's file marks deleted ("key[$d]", what kwriteconfig's --delete
// writes over an administrator's default): no value of the user's, and programs read none;
// `merged`: what programs read, the administrator's files of XDG_CONFIG_DIRS (else /etc/xdg)
// below the user's, a deleted key left out, an expanded value with its environment variables
// ($NAME, ${NAME}; "$$" is "$") put in, a key or group marked immutable ([$i]) by one of them
// kept as that file says.
struct KdeGroupReading {
    std::map<std::string, std::string, std::less<>> own;
    std::set<std::string, std::less<>> deleted;
    std::map<std::string, std::string, std::less<>> merged;
    // The administrator locked the whole group, or these keys of it.
    bool group_locked = false;
    std::set<std::string, std::less<>> locked;
};
// A file that does not exist is an empty one; one that cannot be read fails.
std::expected<KdeGroupReading, std::string> kde_read_group(std::string_view file, std::string_view group);

// Takes every line of `key` out of `group` of the user's own file (XDG_CONFIG_HOME). Unlike
// kwriteconfig's --delete, which marks the key deleted ("key[$d]") where an administrator's file
// has a default, the default then applies again. Nothing to take out, or no file, changes
// nothing.
std::expected<void, std::string> kde_remove_own_key(std::string_view file, std::string_view group,
                                                    std::string_view key);

// Marks `key` deleted in `group` of the user's own file ("key[$d]" in place of its lines), as
// KDE's own --delete leaves it over an administrator's default; kept whether or not one exists.
std::expected<void, std::string> kde_mark_own_key_deleted(std::string_view file, std::string_view group,
                                                          std::string_view key);

// Sets `key` in `group` of the user's own file to `value`, escaped as KConfig writes it.
std::expected<void, std::string> kde_write_own_key(std::string_view file, std::string_view group, std::string_view key,
                                                   std::string_view value);

// The three edit only the lines of that key (a group the last key left empty loses its header,
// and a file left empty is removed), every other byte of the file as it was, and replace the
// file through a staging file beside the one it names: a file that is a link stays a link and
// its target gets the new bytes, with its mode.

// The user's own folder of configuration files.
std::filesystem::path kde_user_config_dir();

}  // namespace velq::platform
