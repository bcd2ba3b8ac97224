/*
 * Reads and checks the core's configuration and puts the GeoIP database into its data folder.
 * Configuration loading stops at the first failure and passes it back as text: reading, UTF-8
 * check, parsing, then the key check, which also serves documents parsed elsewhere. Installing the
 * database instead returns nothing and only logs, so a missing database does not stop the caller.
 */
#include "clash/files/core_files.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "clash/state/core_state.hpp"
#include "framework/files.hpp"
#include "framework/logging.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/paths.hpp"
#include "framework/text.hpp"

namespace velq::clash {
namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
    auto bytes = files::read_bytes(path);
    if (!bytes) return std::unexpected(bytes.error().message());
    // Checked before parsing, so bad encoding is reported as an unreadable file and not as invalid
    // YAML.
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

// Registered once the bundle's missing database has been reported: the bundle does not change
// while the program runs, so every later core start and validation would only repeat it.
struct BundleDbReported {};

}  // namespace

std::expected<yaml::Value, std::string> load_core_config(std::string_view path) {
    auto text = read_utf8_file(files::path_from_utf8(path));
    if (!text) return std::unexpected(fmt::format("config.yaml not readable: {}", text.error()));
    auto document = yaml::parse(*text);
    if (!document) return std::unexpected(fmt::format("invalid config.yaml: {}", document.error()));
    return check_core_config(std::move(*document));
}

std::expected<yaml::Value, std::string> check_core_config(yaml::Value document) {
    for (const char* key : {"port", "socks-port", "external-controller", "secret"}) {
        // The map test comes first, so get is reached only on a map. A top-level list therefore
        // fails on the first key, as "config.yaml missing port".
        if (!document.is_map() || document.get(key) == nullptr) {
            return std::unexpected(fmt::format("config.yaml missing {}", key));
        }
    }
    return document;
}

void install_geoip_db(const shell::Application& app, std::string_view data_folder) {
    const fs::path destination = files::path_from_utf8(data_folder) / "Country.mmdb";
    std::error_code ec;
    const auto status = fs::status(destination, ec);
    // Whatever exists under the name is kept, even an empty file. A failed status query falls
    // through to the copy attempt.
    if (!ec && fs::exists(status)) return;

    const auto logger = log::get(kLogTarget);
    // Called only once a problem is found, so a good bundle registers nothing. Resolve and read
    // failures share the marker: after one is logged, the other stays quiet too.
    const auto first_report = [&] { return app.states().emplace<BundleDbReported>(); };
    // Installed, the database is architecture-independent data under share/; a build tree keeps
    // it in resources/ beside the program.
    auto resources = shell::resolve_data_resource_dir(shell::process_env());
    if (!resources) {
        if (first_report()) logger->warn("resolve Country.mmdb: {}", resources.error());
        return;
    }
    const fs::path source = *resources / "Country.mmdb";
    // Read in full before the destination is touched; on failure no file is created, and the next
    // call tries again.
    auto bytes = files::read_bytes(source);
    if (!bytes) {
        if (first_report()) logger->warn("copy Country.mmdb: {}", bytes.error().message());
        return;
    }
    if (auto replaced = files::replace_file(destination, *bytes, "install.tmp"); !replaced) {
        logger->warn("copy Country.mmdb: {}", replaced.error().code.message());
    }
}

}  // namespace velq::clash
