#pragma once
// The settings file "configs.json" and the start-up values read from disk.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "framework/files.hpp"

namespace velq::config {

// data_dir / "mirvek-configs": the folder of the program's own files (settings, cookies,
// subscriptions, the panel snapshot).
std::filesystem::path app_configs_dir(const std::filesystem::path& data_dir);

// app_configs_dir / "configs.json".
std::filesystem::path settings_json_path(const std::filesystem::path& data_dir);

// data_dir / "clash-configs" / "config.yaml": the core configuration in use.
std::filesystem::path core_config_path(const std::filesystem::path& data_dir);

// The settings object. Never fails: a missing or unreadable file, text that is not JSON,
// and a top level that is not an object all give an empty object. Logs nothing.
nlohmann::json load_settings_json(const std::filesystem::path& data_dir);

// load_settings_json for one data folder, kept in memory between calls for as long as the file's
// stamp (framework/files.hpp) stays the one that was read: every replacement of the file, by the
// program or anyone else, is seen on the next call. Safe from any thread.
class SettingsMemo {
public:
    explicit SettingsMemo(std::filesystem::path data_dir);
    ~SettingsMemo();

    // load_settings_json(data_dir); reads and parses the file only when its stamp has changed.
    nlohmann::json load();
    // The same answer when it needs no read: the file's stamp is the one last read, or there is
    // no file. Null when the file must be read first.
    std::optional<nlohmann::json> load_known();

private:
    struct Known;
    const std::filesystem::path path_;
    std::mutex mutex_;
    std::unique_ptr<Known> known_;
};

// Writes `value` as the settings file: keys in ascending byte order, two-space indentation,
// no final line break. The bytes go to a staging file beside it that is then renamed over
// the file, so readers see the old or the new content, never a part. On failure the answer
// is the operating system's error text and the file is untouched.
std::expected<void, std::string> save_settings_json(const std::filesystem::path& data_dir, const nlohmann::json& value);

// The top-level member `key` of the settings file when it is a JSON bool, else false.
// Reads the file afresh on each call.
bool read_settings_flag(const std::filesystem::path& data_dir, std::string_view key);

// "windowReleaseDelay": how many seconds the window's process is kept after the window was
// hidden; 0 ends it at once. Absent, not a whole number, negative or over a day: 60.
std::chrono::seconds window_release_delay(const nlohmann::json& settings);

struct StartupFlags {
    bool hold_proxy = false;            // "holdProxy"
    bool pending_auto_connect = false;  // "autoConnect"
};

StartupFlags load_startup_flags(const std::filesystem::path& data_dir);

}  // namespace velq::config
