#include "subscription/core_config.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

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

// A file provider reads its path and never writes it; every other type (http, and whatever a
// later core adds) may write there.
bool only_reads_its_path(const yaml::Value& provider) {
    const yaml::Value* type = provider.get("type");
    return type && type->is_string() && type->scalar_text() == "file";
}

// Removes every path a provider could write to outside the providers' folders.
void drop_outside_provider_paths(yaml::Value& doc) {
    for (std::string_view kind : {"proxy-providers", "rule-providers"}) {
        yaml::Value* providers = doc.get(kind);
        if (!providers || !providers->is_map()) continue;
        for (auto& provider : providers->entries()) {
            const yaml::Value* path = provider.value.get("path");
            if (!path || only_reads_its_path(provider.value)) continue;
            if (!path->is_string() || !is_provider_path_inside(path->scalar_text())) provider.value.erase("path");
        }
    }
}

// One parse made ahead of its reader, kept with the bytes it was made from, and the number of
// the claim it may be kept under (none when that claim has ended).
struct KeptParse {
    std::mutex mutex;
    std::uint64_t last_claim = 0;
    std::optional<std::uint64_t> claim;
    std::string text;
    std::optional<yaml::Value> document;
};

KeptParse& kept_parse() {
    static KeptParse kept;
    return kept;
}

// The parse made ahead of `text`, taken once; nothing when it was made from other bytes.
std::optional<yaml::Value> take_kept_parse(std::string_view text) {
    std::optional<yaml::Value> document;
    std::string bytes;
    {
        KeptParse& kept = kept_parse();
        std::lock_guard lock(kept.mutex);
        document.swap(kept.document);
        bytes.swap(kept.text);
    }
    if (bytes != text) document.reset();
    return document;
}

// Puts `document` (and its bytes) in place of the kept parse while `claim` is the current one
// (in one step with the check, under the lock); the parse it replaces, or the one refused, is
// freed after the lock.
void keep_parse(std::uint64_t claim, std::optional<yaml::Value> document, std::string text) {
    KeptParse& kept = kept_parse();
    std::lock_guard lock(kept.mutex);
    if (kept.claim != claim) return;
    kept.document.swap(document);
    kept.text.swap(text);
}

// Moves the kept parse (under kept.mutex) into `dropped`, which the caller frees after the lock.
void take_out(KeptParse& kept, std::optional<yaml::Value>& dropped) {
    dropped.swap(kept.document);
    kept.text.clear();
}

}  // namespace

bool is_provider_path_inside(std::string_view path) {
    if (path.empty() || path.find(':') != std::string_view::npos || path.front() == '/' || path.front() == '\\') {
        return false;
    }
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t end = path.find_first_of("/\\");
        const std::string_view part = path.substr(0, end);
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
        if (part.empty() || part == ".") continue;
        // Windows drops trailing dots and blanks, so "..", "..." and ".. " all climb.
        if (part.find_first_not_of(". ") == std::string_view::npos) return false;
        parts.push_back(part);
    }
    if (parts.size() < 2) return false;
    return std::find(std::begin(PROVIDER_FOLDERS), std::end(PROVIDER_FOLDERS), parts.front()) !=
           std::end(PROVIDER_FOLDERS);
}

bool document_has_nodes(const yaml::Value& document) {
    if (!document.is_map()) return false;
    if (is_nonempty_seq(document.get("proxies"))) return true;
    return is_nonempty_map(document.get("proxy-providers"));
}

namespace {

constexpr std::size_t kWrittenSlack = 64u << 10;

// A null, or a plain null word under a tag of its own (which the reader keeps as its text): the
// tag is looked through.
bool null_through_tag(const yaml::Value& v) {
    if (v.is_null()) return true;
    return !v.tag().empty() && v.from_plain() && yaml::resolve_plain(v.scalar_text()) == yaml::Kind::Null;
}

}  // namespace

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
    if (const yaml::Value* dns = mapping.get("dns"); dns && !null_through_tag(*dns)) return false;
    mapping.set("dns", dns_defaults());
    return true;
}

std::expected<std::string, std::string> build_core_config(std::string_view subscription_text, std::string_view secret) {
    auto parsed = yaml::parse_single_document(subscription_text);
    if (!parsed) return std::unexpected(fmt::format("invalid subscription YAML: {}", parsed.error()));
    yaml::Value doc = std::move(*parsed);
    // The core applies merge keys, so the filter below must see what they bring. A merge key is
    // a plain "<<", which stands as such in the text: without one, the walk over the whole tree
    // would change nothing.
    if (subscription_text.contains("<<")) {
        if (auto merged = yaml::expand_merge_keys(doc); !merged) {
            return std::unexpected(fmt::format("invalid subscription YAML: {}", merged.error()));
        }
    }
    if (!document_has_nodes(doc)) {
        return std::unexpected(std::string("subscription contains no proxies or proxy-providers"));
    }

    doc.set("external-controller", yaml::Value::string(std::string(clash::kControllerAddress)));
    doc.set("secret", yaml::Value::string(std::string(secret)));
    doc.set("log-level", yaml::Value::string("info"));
    doc.set("port", yaml::Value::integer(clash::kCoreHttpPort));
    doc.set("socks-port", yaml::Value::integer(clash::kCoreSocksPort));
    doc.set("allow-lan", yaml::Value::boolean(false));
    for (std::string_view key : DROPPED_SUBSCRIPTION_KEYS) doc.erase(key);
    if (yaml::Value* dns = doc.get("dns"); dns && dns->is_map()) dns->erase("listen");
    drop_outside_provider_paths(doc);
    insert_dns_defaults(doc);

    // The written file stays within twice the subscription and 64 KiB: block style writes a
    // node a line, indented by its depth, which a wide document of short scalars multiplies;
    // all in flow style under the top-level keys is about its own size, but for aliases.
    const std::size_t bound = 2 * subscription_text.size() + kWrittenSlack;
    std::string out = yaml::emit(doc);
    if (out.size() > bound) out = yaml::emit(doc, 1);
    if (out.size() > bound) {
        return std::unexpected(fmt::format(
            "serialize subscription: the configuration would take {} bytes, more than twice the subscription's {} "
            "bytes and 64 KiB (aliases copy their nodes in full)",
            out.size(), subscription_text.size()));
    }
    return out;
}

std::uint64_t claim_parse_ahead() {
    std::optional<yaml::Value> dropped;
    KeptParse& kept = kept_parse();
    std::lock_guard lock(kept.mutex);
    take_out(kept, dropped);
    kept.claim = ++kept.last_claim;
    return *kept.claim;
}

void end_parse_ahead_claim(std::uint64_t claim) {
    std::optional<yaml::Value> dropped;
    KeptParse& kept = kept_parse();
    std::lock_guard lock(kept.mutex);
    if (kept.claim != claim) return;
    take_out(kept, dropped);
    kept.claim.reset();
}

bool parse_ahead_held() {
    KeptParse& kept = kept_parse();
    std::lock_guard lock(kept.mutex);
    return kept.document.has_value();
}

void parse_ahead(const fs::path& path, std::uint64_t claim) {
    auto text = file_io::read_utf8(path);
    if (!text) return keep_parse(claim, std::nullopt, {});
    auto parsed = yaml::parse_single_document(*text);
    if (!parsed) return keep_parse(claim, std::nullopt, {});
    keep_parse(claim, std::move(*parsed), std::move(*text));
}

std::expected<CachedSubscription, std::string> read_cached_subscription_with_dns(const fs::path& path) {
    auto text = file_io::read_utf8(path);
    if (!text) return std::unexpected(fmt::format("read cached subscription: {}", text.error()));
    std::optional<yaml::Value> ahead = take_kept_parse(*text);
    auto parsed = ahead ? std::expected<yaml::Value, std::string>(std::move(*ahead))
                        : yaml::parse_single_document(*text);
    if (!parsed) {
        return std::unexpected(fmt::format("invalid cached subscription YAML: {}", parsed.error()));
    }
    CachedSubscription cached{std::move(*parsed), false};
    yaml::Value& doc = cached.document;
    if (!doc.is_map()) return std::unexpected(std::string("cached subscription must be a YAML mapping"));
    if (!insert_dns_defaults(doc)) return cached;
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
    cached.rewritten = true;
    return cached;
}

std::expected<bool, std::string> ensure_cached_subscription_dns(const fs::path& path) {
    auto cached = read_cached_subscription_with_dns(path);
    if (!cached) return std::unexpected(std::move(cached.error()));
    return cached->rewritten;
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
        if (std::error_code ec = files::create_private_dirs(parent)) {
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

std::error_code ensure_data_dirs(const fs::path& data_dir) {
    std::error_code first;
    for (const fs::path& folder : {data_dir, data_dir / "clash-configs", config::app_configs_dir(data_dir)}) {
        if (std::error_code ec = files::create_private_dirs(folder); ec && !first) first = ec;
    }
    return first;
}

}  // namespace velq::subscription
