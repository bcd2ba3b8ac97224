#pragma once
// Start with the user's session: Linux writes an XDG autostart entry, Windows the per-user Run
// key. The entry runs the given executable with the launch arguments.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/qt/paths.hpp"

namespace velq::shell {

class Autostart {
public:
    // `name`: the entry's name (the product name); `config_home`: on Linux the XDG
    // configuration folder that holds "autostart"; `icon`: the entry's icon name (none when
    // empty).
    Autostart(std::string name, std::filesystem::path executable, std::vector<std::string> args,
              std::filesystem::path config_home, std::string icon = {});

    // For the running program: its executable and the user's configuration folder.
    static std::expected<Autostart, std::string> for_current_user(std::string name, std::string icon,
                                                                  std::vector<std::string> args, const EnvLookup& env);

    std::expected<void, std::string> enable() const;
    std::expected<void, std::string> disable() const;
    // Linux: the entry exists and the session would start it, that is neither `Hidden=true`
    // nor `X-GNOME-Autostart-enabled=false` stands in it.
    std::expected<bool, std::string> is_enabled() const;

    // Linux: the .desktop file; Windows: empty.
    std::filesystem::path entry_path() const;
    // The command line stored in the entry.
    std::string command_line() const;

private:
    std::string name_;
    std::filesystem::path executable_;
    std::vector<std::string> args_;
    std::filesystem::path config_home_;
    std::string icon_;
};

// Quotes one argument for the Exec key of a desktop entry (quoting and the string escapes of
// the desktop entry format, "%" doubled).
std::string desktop_exec_quote(const std::string& arg);

// Whether the session starts a desktop entry with this text: the keys of its "[Desktop Entry]"
// group read as the session's key-file reader reads them (the last of a repeated key holds).
bool desktop_entry_starts(std::string_view entry);

}  // namespace velq::shell
