/*
 * Adds entries to a JSON list on disk by reading the whole file, changing it in memory and
 * replacing it, all under one mutex. Text that does not parse gives way to a fresh list, while
 * valid JSON of the wrong shape ends the call before anything is written. Deleting only builds a
 * reply.
 */
#include "commands/subscriptions.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "framework/files.hpp"
#include "framework/text.hpp"
#include "subscription/file_io.hpp"

namespace velq::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One read-modify-write of the file at a time; nothing awaits while it is held.
std::mutex& list_mutex() {
    static std::mutex mutex;
    return mutex;
}

json default_list() { return {{"subscriptions", json::array()}}; }

}  // namespace

fs::path subscriptions_path(const fs::path& data_dir) {
    return config::app_configs_dir(data_dir) / "subscriptions.json";
}

CommandAnswer add_subscription(const fs::path& data_dir, const std::string& url) {
    const fs::path path = subscriptions_path(data_dir);
    if (std::error_code ec = files::create_private_dirs(path.parent_path()))
        return std::unexpected(subscription::file_io::os_error_text(ec));

    // Held from the read to the replacement: two calls that both read one entry would otherwise
    // each write two, and the later write would drop the other's.
    std::lock_guard lock(list_mutex());
    json list = default_list();
    if (auto text = subscription::file_io::read_utf8(path)) {
        // With exceptions off, bad text comes back as a discarded value, which must be swapped
        // before the is_object check or it would be refused as a wrong shape.
        list = json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (list.is_discarded()) list = default_list();
        if (list.is_null()) list = json::object();
    }
    if (!list.is_object()) {
        return std::unexpected(
            fmt::format("subscription list {} holds no list of subscriptions", text::from_utf8_lossy(path.string())));
    }
    auto entries = list.find("subscriptions");
    if (entries == list.end()) entries = list.emplace("subscriptions", json::array()).first;
    if (!entries->is_array()) {
        return std::unexpected(
            fmt::format("subscription list {} holds no list of subscriptions", text::from_utf8_lossy(path.string())));
    }
    // No search for an equal url comes first, so adding one twice leaves two entries.
    entries->push_back(json{{"fileName", url}, {"url", url}});
    // The replace handler turns invalid UTF-8 in url into U+FFFD, where the default one would
    // throw.
    const std::string bytes = list.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
    if (auto written = files::replace_file(path, bytes, "json.tmp", std::nullopt, files::FileMode::owner_only);
        !written) {
        return std::unexpected(subscription::file_io::os_error_text(written.error().code));
    }
    return json{{"ok", true}, {"stub", true}};
}

json delete_subscription(const std::string& name) { return {{"name", name}, {"ok", true}, {"stub", true}}; }

}  // namespace velq::commands
