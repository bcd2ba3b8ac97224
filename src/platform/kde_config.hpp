#pragma once
// KDE's configuration files (kioslaverc and its siblings under XDG_CONFIG_HOME) through the
// session's own tools, kwriteconfig and kreadconfig of the Plasma generation the session names
// in KDE_SESSION_VERSION ("6": the KF6 tools; anything else: the KF5 ones). Linux only.
//
// Every call blocks on a child process: run them on the blocking pool.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velq::platform {

struct KdeConfigTools {
    std::string write;  // "kwriteconfig6" or "kwriteconfig5"
    std::string read;   // "kreadconfig6" or "kreadconfig5"
};

KdeConfigTools kde_config_tools(std::optional<std::string_view> session_version);

// The key's value; "" when the key is not set.
std::expected<std::string, std::string> kde_read_config(const KdeConfigTools& tools, std::string_view file,
                                                        std::string_view group, std::string_view key);

// Sets the key, or deletes it when `value` is none.
std::expected<void, std::string> kde_write_config(const KdeConfigTools& tools, std::string_view file,
                                                  std::string_view group, std::string_view key,
                                                  const std::optional<std::string>& value);

}  // namespace velq::platform
