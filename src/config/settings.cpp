/*
 * Locates, reads and writes the settings file and takes single start-up values out of it. Readers
 * share one rule, that whatever cannot be used counts as an empty object, so a caller falls back
 * to its defaults and sees no error. SettingsMemo puts a stamp check in front of the same parsing,
 * while read_settings_flag() goes to the disk. Saving leaves the memo alone, which learns of the
 * new file from its stamp.
 */
#include "config/settings.hpp"

#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "framework/files.hpp"
#include "framework/runtime/clock.hpp"

namespace velq::config {
namespace fs = std::filesystem;

fs::path app_configs_dir(const fs::path& data_dir) { return data_dir / "mirvek-configs"; }

fs::path settings_json_path(const fs::path& data_dir) { return app_configs_dir(data_dir) / "configs.json"; }

fs::path core_config_path(const fs::path& data_dir) { return data_dir / "clash-configs" / "config.yaml"; }

namespace {

// With exceptions off, a parse error yields a discarded value, which is not an object and so takes
// the same path as an array or a number.
nlohmann::json settings_from_text(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return nlohmann::json::object();
    return value;
}

}  // namespace

nlohmann::json load_settings_json(const fs::path& data_dir) {
    auto text = files::read_bytes(settings_json_path(data_dir));
    if (!text) return nlohmann::json::object();
    return settings_from_text(*text);
}

struct SettingsMemo::Known {
    files::FileStamp stamp;
    nlohmann::json value;
};

SettingsMemo::SettingsMemo(fs::path data_dir) : path_(settings_json_path(data_dir)) {}

// Defined here because destroying the unique_ptr needs the complete Known, which the header only
// declares.
SettingsMemo::~SettingsMemo() = default;

// The stamp is taken before the lock, so mutex_ is not held during disk access; it guards only
// known_.
std::optional<nlohmann::json> SettingsMemo::load_known() {
    auto stamp = files::stamp_of(path_);
    if (!stamp) {
        // Missing or unreadable reads as an empty object; only a missing file is certain.
        if (stamp.error() == std::errc::no_such_file_or_directory) return nlohmann::json::object();
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (known_ && known_->stamp == *stamp) return known_->value;
    return std::nullopt;
}

nlohmann::json SettingsMemo::load() {
    if (auto known = load_known()) return std::move(*known);
    // The stamp comes from the open file itself, so the text and its stamp always belong together.
    // The program replaces this file only through a rename, so whether it settled is not asked.
    auto read = files::read_stamped(path_, rt::steady_clock());
    if (!read) return nlohmann::json::object();
    nlohmann::json value = settings_from_text(read->bytes);
    // Two threads may read at the same time, and the last to arrive stores its pair. If that pair
    // is the older one, its stamp no longer matches and the next call reads again.
    std::lock_guard lock(mutex_);
    known_ = std::make_unique<Known>(Known{read->stamp, value});
    return value;
}

std::expected<void, std::string> save_settings_json(const fs::path& data_dir, const nlohmann::json& value) {
    const fs::path path = settings_json_path(data_dir);
    if (std::error_code ec = files::create_private_dirs(path.parent_path())) return std::unexpected(ec.message());
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
    // handler would throw.
    const std::string bytes = value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    auto replaced = files::replace_file(path, bytes, "save.tmp", std::nullopt, files::FileMode::owner_only);
    if (!replaced) return std::unexpected(replaced.error().code.message());
    return {};
}

bool read_settings_flag(const fs::path& data_dir, std::string_view key) {
    const nlohmann::json settings = load_settings_json(data_dir);
    auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// Each flag is a separate read, so a replacement of the file between them can give one old and one
// new value.
StartupFlags load_startup_flags(const fs::path& data_dir) {
    StartupFlags flags;
    flags.hold_proxy = read_settings_flag(data_dir, "holdProxy");
    flags.pending_auto_connect = read_settings_flag(data_dir, "autoConnect");
    return flags;
}

std::chrono::seconds window_release_delay(const nlohmann::json& settings) {
    constexpr std::chrono::seconds kDefault{60};
    constexpr std::int64_t kMost = 24 * 60 * 60;
    if (!settings.is_object()) return kDefault;
    auto it = settings.find("windowReleaseDelay");
    if (it == settings.end() || !it->is_number_integer()) return kDefault;
    // An unsigned number too large for int64 turns negative here and is refused below. Thus 0 and
    // 86400 are accepted, while 86401, -1 and 30.0 (not an integer type) give 60.
    const auto seconds = it->get<std::int64_t>();
    if (seconds < 0 || seconds > kMost) return kDefault;
    return std::chrono::seconds(seconds);
}

}  // namespace velq::config
