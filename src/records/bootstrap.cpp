/*
 * Converts the start-up configuration between its records, JSON values and JSON text, and keeps a
 * copy of it in a snapshot file. Saving serializes the record and replaces the file through a
 * staging file; loading reads the bytes back and parses them with the same tables. The two sides
 * treat failure differently: a save reports which step failed, while a load gives no configuration
 * and no reason.
 */
#include "records/bootstrap.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "framework/files.hpp"
#include "framework/json/codec.hpp"

namespace velq::records {
namespace {

using json::field;

constexpr json::Field<BootstrapDimensions> kDimensionsFields[] = {
    field<&BootstrapDimensions::width>("width"),
    field<&BootstrapDimensions::height>("height"),
};
constexpr json::Record<BootstrapDimensions> kDimensions{"BootstrapDimensions", kDimensionsFields};

constexpr json::Field<LoginPageConfig> kLoginFields[] = {
    field<&LoginPageConfig::bg_img>("bgImg"),
    field<&LoginPageConfig::bg_desc>("bgDesc"),
};
constexpr json::Record<LoginPageConfig> kLogin{"LoginPageConfig", kLoginFields};

constexpr json::Field<NavLink> kNavLinkFields[] = {
    field<&NavLink::desc>("desc"),
    field<&NavLink::color>("color"),
    field<&NavLink::link>("link"),
};
constexpr json::Record<NavLink> kNavLink{"NavLink", kNavLinkFields};

constexpr json::Field<BootstrapConfig> kConfigFields[] = {
    field<&BootstrapConfig::bootstrap>("bootstrap"),
    field<&BootstrapConfig::login>("login"),
    field<&BootstrapConfig::nav>("nav"),
    field<&BootstrapConfig::level_desc>("levelDesc"),
};
// The 0 lets the positional form stop before any field, so [] reads as a configuration with all
// four fields empty.
constexpr json::Record<BootstrapConfig> kConfig{"BootstrapConfig", kConfigFields, 0};

}  // namespace

const json::Record<BootstrapDimensions>& json_record(json::Tag<BootstrapDimensions>) { return kDimensions; }
const json::Record<LoginPageConfig>& json_record(json::Tag<LoginPageConfig>) { return kLogin; }
const json::Record<NavLink>& json_record(json::Tag<NavLink>) { return kNavLink; }
const json::Record<BootstrapConfig>& json_record(json::Tag<BootstrapConfig>) { return kConfig; }

std::expected<BootstrapConfig, std::string> read_bootstrap_config(const json::Value& value) {
    return json::read_value<BootstrapConfig>(value);
}

std::expected<BootstrapConfig, std::string> bootstrap_config_from_text(std::string_view text) {
    return json::read_text<BootstrapConfig>(text);
}

// Written straight from the record and not by way of bootstrap_config_to_value, whose object would
// change the key order: the text has bootstrap, login, nav, levelDesc, the value bootstrap,
// levelDesc, login, nav.
std::string serialize_bootstrap_config(const BootstrapConfig& config) { return json::write_text(config); }

json::Value bootstrap_config_to_value(const BootstrapConfig& config) { return json::write_value(config); }

std::expected<void, std::string> save_bootstrap_snapshot(const std::filesystem::path& path,
                                                         const BootstrapConfig& config) {
    std::error_code ec;
    // A bare file name such as "a.json" has no parent path, so there is no folder to create.
    if (path.has_parent_path()) {
        ec = files::create_private_dirs(path.parent_path());
        if (ec) return std::unexpected(fmt::format("create {}: {}", path.parent_path(), ec.message()));
    }
    // Used for the error texts alone; replace_file does the writing. Both calls must get the same
    // "cache.tmp", or the messages would name a different file from the one used.
    const std::filesystem::path staging = files::staging_path(path, "cache.tmp");
    auto replaced = files::replace_file(path, serialize_bootstrap_config(config), "cache.tmp");
    if (!replaced) {
        // A failed rename names both paths and the system's message; a failure at another step
        // names just the staging file.
        if (replaced.error().step == files::ReplaceStep::rename) {
            return std::unexpected(fmt::format("rename {} to {}: {}", staging, path, replaced.error().code.message()));
        }
        return std::unexpected(fmt::format("write {}: failed", staging));
    }
    return {};
}

std::optional<BootstrapConfig> load_bootstrap_snapshot(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they were saved, with no line-end translation on Windows.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    // An empty file is not valid JSON, so it ends as none, like damaged text.
    auto config = bootstrap_config_from_text(text);
    if (!config) return std::nullopt;
    return std::move(*config);
}

}  // namespace velq::records
