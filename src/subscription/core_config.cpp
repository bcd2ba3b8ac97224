#include "subscription/core_config.hpp"

#include <fmt/format.h>

#include "clash/addresses/core_addresses.hpp"
#include "config/settings.hpp"
#include "framework/files.hpp"
#include "subscription/file_io.hpp"

namespace velq::subscription {
namespace fs = std::filesystem;

namespace {

bool is_nonempty_seq(const yaml::Value* v) { return v && v->is_seq() && v->size() > 0; }
bool is_nonempty_map(const yaml::Value* v) { return v && v->is_map() && v->size() > 0; }

}  // namespace

bool document_has_nodes(const yaml::Value& document) {
    if (!document.is_map()) return false;
    if (is_nonempty_seq(document.get("proxies"))) return true;
    return is_nonempty_map(document.get("proxy-providers"));
}

yaml::Value dns_defaults() {
    using yaml::Value;
    Value dns = Value::mapping();
    dns.set("enable", Value::boolean(true));
    dns.set("enhanced-mode", Value::string("redir-host"));
    dns.set("ipv6", Value::boolean(false));
    dns.set("nameserver", Value::sequence({Value::string("1.1.1.1"), Value::string("1.0.0.1"), Value::string("8.8.8.8"),
                                           Value::string("8.8.4.4")}));
    return dns;
}

bool insert_dns_defaults(yaml::Value& mapping) {
    if (!mapping.is_map()) return false;
    if (const yaml::Value* dns = mapping.get("dns"); dns && !dns->is_null()) return false;
    mapping.set("dns", dns_defaults());
    return true;
}

std::expected<std::string, std::string> build_core_config(std::string_view subscription_text, std::string_view secret) {
    auto parsed = yaml::parse_single_document(subscription_text);
    if (!parsed) return std::unexpected(fmt::format("invalid subscription YAML: {}", parsed.error()));
    yaml::Value doc = std::move(*parsed);
    if (!document_has_nodes(doc)) {
        return std::unexpected(std::string("subscription contains no proxies or proxy-providers"));
    }

    doc.set("external-controller", yaml::Value::string(std::string(clash::kControllerAddress)));
    doc.set("secret", yaml::Value::string(std::string(secret)));
    doc.set("log-level", yaml::Value::string("info"));
    doc.set("port", yaml::Value::integer(clash::kCoreHttpPort));
    doc.set("socks-port", yaml::Value::integer(clash::kCoreSocksPort));
    for (std::string_view key : DROPPED_SUBSCRIPTION_KEYS) doc.erase(key);
    insert_dns_defaults(doc);

    return yaml::emit(doc);
}

std::expected<bool, std::string> ensure_cached_subscription_dns(const fs::path& path) {
    auto text = file_io::read_utf8(path);
    if (!text) return std::unexpected(fmt::format("read cached subscription: {}", text.error()));
    auto parsed = yaml::parse_single_document(*text);
    if (!parsed) {
        return std::unexpected(fmt::format("invalid cached subscription YAML: {}", parsed.error()));
    }
    yaml::Value doc = std::move(*parsed);
    if (!doc.is_map()) return std::unexpected(std::string("cached subscription must be a YAML mapping"));
    if (!insert_dns_defaults(doc)) return false;
    std::string out = yaml::emit(doc);

    std::error_code ec;
    const fs::file_time_type modified = fs::last_write_time(path, ec);
    if (ec) {
        return std::unexpected(fmt::format("read cached subscription age: {}", file_io::os_error_text(ec)));
    }

    if (auto replaced = files::replace_file(path, out, "yaml.tmp", modified, files::FileMode::owner_only); !replaced) {
        return std::unexpected(
            fmt::format("write cached subscription DNS: {}", file_io::os_error_text(replaced.error().code)));
    }
    return true;
}

std::string direct_config_text(std::string_view secret) {
    using yaml::Value;
    Value doc = Value::mapping();
    doc.set("port", Value::integer(clash::kCoreHttpPort));
    doc.set("socks-port", Value::integer(clash::kCoreSocksPort));
    doc.set("allow-lan", Value::boolean(false));
    doc.set("mode", Value::string("direct"));
    doc.set("log-level", Value::string("info"));
    doc.set("external-controller", Value::string(std::string(clash::kControllerAddress), yaml::Style::plain));
    doc.set("secret", Value::string(std::string(secret), yaml::Style::double_quoted));
    doc.set("proxies", Value::sequence());
    doc.set("proxy-groups", Value::sequence());
    doc.set("rules", Value::sequence({Value::string("MATCH,DIRECT")}));
    return yaml::emit(doc);
}

std::expected<void, std::string> write_direct_config(const fs::path& path, std::string_view secret) {
    if (fs::path parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return std::unexpected(
                fmt::format("create direct configuration directory: {}", file_io::os_error_text(ec)));
        }
    }
    if (auto replaced = files::replace_file(path, direct_config_text(secret), "direct.tmp", std::nullopt,
                                            files::FileMode::owner_only);
        !replaced) {
        return std::unexpected(
            fmt::format("save direct configuration: {}", file_io::os_error_text(replaced.error().code)));
    }
    return {};
}

bool config_has_nodes(const fs::path& path) {
    auto text = file_io::read_utf8(path);
    if (!text) return false;
    auto doc = yaml::parse_single_document(*text);
    return doc && document_has_nodes(*doc);
}

void ensure_data_dirs(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    fs::create_directories(data_dir / "clash-configs", ec);
    fs::create_directories(config::app_configs_dir(data_dir), ec);
}

}  // namespace velq::subscription
