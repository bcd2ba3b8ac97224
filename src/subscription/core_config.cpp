#include "subscription/core_config.hpp"

#include <span>
#include <spanstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "framework/files.hpp"
#include "subscription/file_io.hpp"

namespace velq::subscription {
namespace fs = std::filesystem;

namespace {

// Sees the events of a document and keeps nothing; used only to tell whether a second
// document follows the first.
class IgnoreEvents final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

bool has_second_document(std::string_view text) {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    IgnoreEvents ignore;
    try {
        YAML::Parser parser(in);
        if (!parser.HandleNextDocument(ignore)) return false;
        return parser.HandleNextDocument(ignore);
    } catch (const std::exception&) {
        // The first document parsed already; anything unreadable after it is more than one
        // document's worth of text.
        return true;
    }
}

bool is_nonempty_seq(const yaml::Value* v) { return v && v->is_seq() && v->size() > 0; }
bool is_nonempty_map(const yaml::Value* v) { return v && v->is_map() && v->size() > 0; }

// The secret as a double-quoted YAML scalar.
std::string double_quoted(std::string_view secret) {
    std::string emitted = yaml::emit(yaml::Value::string(std::string(secret)));
    if (!emitted.empty() && emitted.back() == '\n') emitted.pop_back();
    if (emitted.starts_with('"')) return emitted;
    // A plain-safe string is printable text: only the quote and the backslash need escapes.
    std::string out = "\"";
    for (char c : emitted) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::expected<yaml::Value, std::string> parse_single_document(std::string_view text) {
    auto doc = yaml::parse(text);
    if (!doc) return std::unexpected(doc.error());
    if (has_second_document(text)) {
        return std::unexpected(std::string("more than one YAML document in the text"));
    }
    return doc;
}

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
    dns.set("nameserver", Value::sequence({Value::string("1.1.1.1"), Value::string("1.0.0.1"),
                                           Value::string("8.8.8.8"), Value::string("8.8.4.4")}));
    return dns;
}

bool insert_dns_defaults(yaml::Value& mapping) {
    if (!mapping.is_map()) return false;
    if (const yaml::Value* dns = mapping.get("dns"); dns && !dns->is_null()) return false;
    mapping.set("dns", dns_defaults());
    return true;
}

std::expected<std::string, std::string> build_core_config(std::string_view subscription_text,
                                                          std::string_view secret) {
    auto parsed = parse_single_document(subscription_text);
    if (!parsed) return std::unexpected(fmt::format("invalid subscription YAML: {}", parsed.error()));
    yaml::Value doc = std::move(*parsed);
    if (!document_has_nodes(doc)) {
        return std::unexpected(std::string("subscription contains no proxies or proxy-providers"));
    }

    doc.set("external-controller", yaml::Value::string(std::string(CONTROLLER_ADDRESS)));
    doc.set("secret", yaml::Value::string(std::string(secret)));
    doc.set("log-level", yaml::Value::string("info"));
    doc.set("port", yaml::Value::integer(CORE_HTTP_PORT));
    doc.set("socks-port", yaml::Value::integer(CORE_SOCKS_PORT));
    for (std::string_view key : DROPPED_SUBSCRIPTION_KEYS) doc.erase(key);
    insert_dns_defaults(doc);

    return yaml::emit(doc);
}

std::expected<bool, std::string> ensure_cached_subscription_dns(const fs::path& path) {
    auto text = file_io::read_utf8(path);
    if (!text) return std::unexpected(fmt::format("read cached subscription: {}", text.error()));
    auto parsed = parse_single_document(*text);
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
        return std::unexpected(
            fmt::format("read cached subscription age: {}", file_io::os_error_text(ec)));
    }

    if (auto replaced = files::replace_file(path, out, "yaml.tmp", modified, files::FileMode::owner_only); !replaced) {
        return std::unexpected(fmt::format("write cached subscription DNS: {}",
                                           file_io::os_error_text(replaced.error().code)));
    }
    return true;
}

std::string direct_config_text(std::string_view secret) {
    std::string out =
        "port: 4780\n"
        "socks-port: 4781\n"
        "allow-lan: false\n"
        "mode: direct\n"
        "log-level: info\n"
        "external-controller: 127.0.0.1:4788\n"
        "secret: ";
    out += double_quoted(secret);
    out +=
        "\n"
        "proxies: []\n"
        "proxy-groups: []\n"
        "rules:\n"
        "  - MATCH,DIRECT\n";
    return out;
}

std::expected<void, std::string> write_direct_config(const fs::path& path, std::string_view secret) {
    if (fs::path parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return std::unexpected(fmt::format("create direct configuration directory: {}",
                                               file_io::os_error_text(ec)));
        }
    }
    if (auto replaced = files::replace_file(path, direct_config_text(secret), "direct.tmp", std::nullopt,
                                              files::FileMode::owner_only);
        !replaced) {
        return std::unexpected(fmt::format("save direct configuration: {}",
                                           file_io::os_error_text(replaced.error().code)));
    }
    return {};
}

bool config_has_nodes(const fs::path& path) {
    auto text = file_io::read_utf8(path);
    if (!text) return false;
    auto doc = parse_single_document(*text);
    return doc && document_has_nodes(*doc);
}

void ensure_data_dirs(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    fs::create_directories(data_dir / "clash-configs", ec);
    fs::create_directories(data_dir / "mirvek-configs", ec);
}

}  // namespace velq::subscription
