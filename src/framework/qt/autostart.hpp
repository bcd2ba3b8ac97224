#pragma once
// Start with the user's session: Linux writes an XDG autostart entry, Windows the per-user Run
// key. The entry runs the given executable with the launch arguments; on Linux the session
// skips it once that executable is gone (TryExec).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/qt/paths.hpp"

namespace velq::shell {

class Autostart {
public:
    // `name`: the entry's name (the product name; the Run value's name on Windows);
    // `config_home`: on Linux the XDG configuration folder that holds "autostart"; `app_id`:
    // the desktop entry's id, which names the entry's file and its icon (empty: the file is
    // named after `name`, with no icon).
    Autostart(std::string name, std::filesystem::path executable, std::vector<std::string> args,
              std::filesystem::path config_home, std::string app_id = {});

    // For the running program and the user's configuration folder. An installed program is
    // named by its link in `<prefix>/bin` when that leads to it (install_layout).
    static std::expected<Autostart, std::string> for_current_user(std::string name, std::string app_id,
                                                                  std::vector<std::string> args, const EnvLookup& env);

    // Linux: an entry written before files were named after the app id (`<name>.desktop`) is
    // the user's choice as well: enable replaces it with the entry of entry_path(), disable
    // removes both, and either one counts for is_enabled.
    std::expected<void, std::string> enable() const;
    std::expected<void, std::string> disable() const;
    // Linux: an entry exists and the session would start it, that is neither `Hidden=true`
    // nor `X-GNOME-Autostart-enabled=false` stands in it.
    std::expected<bool, std::string> is_enabled() const;

    // Linux: the .desktop file, `<app id>.desktop`; Windows: empty.
    std::filesystem::path entry_path() const;
    // The command line stored in the entry.
    std::string command_line() const;

private:
    std::string name_;
    std::filesystem::path executable_;
    std::vector<std::string> args_;
    std::filesystem::path config_home_;
    std::string app_id_;

    // Linux: the entry's file as named before the app id named it; empty when the two agree.
    std::filesystem::path legacy_entry_path() const;
};

// Quotes one argument for the Exec key of a desktop entry (quoting and the string escapes of
// the desktop entry format, "%" doubled).
std::string desktop_exec_quote(const std::string& arg);

// Whether the session starts a desktop entry with this text: the keys of its "[Desktop Entry]"
// group read as the session's key-file reader reads them (the last of a repeated key holds).
bool desktop_entry_starts(std::string_view entry);

}  // namespace velq::shell
