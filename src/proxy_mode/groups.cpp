#include "proxy_mode/groups.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "framework/text.hpp"
#include "framework/yaml/yaml.hpp"
#include "subscription/file_io.hpp"

namespace velq::proxy_mode {
namespace fs = std::filesystem;

namespace {

std::string_view kind_name(const yaml::Value& v) {
    switch (v.kind()) {
        case yaml::Kind::Null: return "null";
        case yaml::Kind::Bool: return "a boolean";
        case yaml::Kind::Int: return "an integer";
        case yaml::Kind::Float: return "a float";
        case yaml::Kind::String: return "a string";
        case yaml::Kind::Sequence: return "a sequence";
        case yaml::Kind::Mapping: return "a mapping";
    }
    return "a value";
}

// A scalar stands for its text; null and collections are refused.
std::expected<std::string, std::string> scalar_text(const yaml::Value& v, std::string_view where) {
    if (v.is_null() || !v.is_scalar()) {
        return std::unexpected(fmt::format("{}: invalid type: {}, expected a string", where, kind_name(v)));
    }
    return v.scalar_text();
}

std::expected<ConfigGroup, std::string> read_config_group(const yaml::Value& v, std::size_t index,
                                                          bool proxies_null_word) {
    const std::string where = fmt::format("proxy-groups[{}]", index);
    if (!v.is_map()) {
        return std::unexpected(fmt::format("{}: invalid type: {}, expected a mapping", where, kind_name(v)));
    }
    ConfigGroup group;
    const yaml::Value* name = v.get("name");
    if (!name) return std::unexpected(fmt::format("{}: missing field `name`", where));
    auto name_text = scalar_text(*name, where + ".name");
    if (!name_text) return std::unexpected(name_text.error());
    group.name = std::move(*name_text);

    const yaml::Value* type = v.get("type");
    if (!type) return std::unexpected(fmt::format("{}: missing field `type`", where));
    auto type_text = scalar_text(*type, where + ".type");
    if (!type_text) return std::unexpected(type_text.error());
    group.type = std::move(*type_text);

    if (const yaml::Value* proxies = v.get("proxies")) {
        const std::string at = where + ".proxies";
        if (proxies->is_null() && proxies_null_word) {
            return std::unexpected(fmt::format("{}: invalid type: null, expected a sequence", at));
        }
        if (!proxies->is_null()) {
            if (!proxies->is_seq()) {
                return std::unexpected(
                    fmt::format("{}: invalid type: {}, expected a sequence", at, kind_name(*proxies)));
            }
            for (std::size_t i = 0; i < proxies->items().size(); ++i) {
                auto member = scalar_text(proxies->items()[i], fmt::format("{}[{}]", at, i));
                if (!member) return std::unexpected(member.error());
                group.proxies.push_back(std::move(*member));
            }
        }
    }
    return group;
}

}  // namespace

std::expected<std::vector<ConfigGroup>, std::string> read_proxy_config(std::string_view text) {
    auto doc = yaml::parse_single_document(text);
    if (!doc) return std::unexpected(doc.error());

    // The profile rules tell `key:` (no value) from `key: ~` (a null written as a word) for
    // the root, `proxy-groups` and each group's `proxies`.
    auto null_words = yaml::null_word_paths(text);
    if (!null_words) return std::unexpected(null_words.error());
    if (!*null_words) return std::unexpected(std::string("no YAML document: end of input"));
    const auto written_null = [&words = **null_words](const yaml::Path& path) {
        return std::ranges::find(words, path) != words.end();
    };

    std::vector<ConfigGroup> groups;
    if (doc->is_null()) {
        if (written_null({})) return std::unexpected(std::string("invalid type: null, expected a mapping"));
        return groups;
    }
    if (!doc->is_map()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a mapping", kind_name(*doc)));
    }
    const yaml::Value* list = doc->get("proxy-groups");
    if (!list) return groups;
    if (list->is_null()) {
        if (written_null({std::string("proxy-groups")})) {
            return std::unexpected(std::string("proxy-groups: invalid type: null, expected a sequence"));
        }
        return groups;
    }
    if (!list->is_seq()) {
        return std::unexpected(fmt::format("proxy-groups: invalid type: {}, expected a sequence", kind_name(*list)));
    }
    for (std::size_t i = 0; i < list->items().size(); ++i) {
        auto group = read_config_group(list->items()[i], i,
                                       written_null({std::string("proxy-groups"), i, std::string("proxies")}));
        if (!group) return std::unexpected(group.error());
        groups.push_back(std::move(*group));
    }
    return groups;
}

fs::path active_profile_path(const fs::path& data_dir, const fs::path& config_path) {
    const nlohmann::json settings = config::load_settings_json(data_dir);
    auto it = settings.find("currentProfile");
    if (it != settings.end() && it->is_string()) {
        fs::path chosen(it->get<std::string>());
        std::error_code ec;
        if (fs::is_regular_file(chosen, ec) && !ec) return chosen;
    }
    return config_path;
}

std::expected<std::vector<ConfigGroup>, std::string> read_profile_groups(const fs::path& data_dir,
                                                                         const fs::path& config_path) {
    const fs::path path = active_profile_path(data_dir, config_path);
    auto text = subscription::file_io::read_utf8(path);
    if (!text) return std::unexpected(fmt::format("read proxy config: {}", text.error()));
    auto groups = read_proxy_config(*text);
    if (!groups) return std::unexpected(fmt::format("parse proxy config: {}", groups.error()));
    return groups;
}

bool is_concrete_node(std::string_view name, const json::Value& entry) {
    if (std::ranges::find(BUILTIN_NAMES, name) != std::end(BUILTIN_NAMES)) return false;
    if (!entry.is_object()) return false;
    if (auto all = entry.find("all"); all != entry.end() && all->is_array()) return false;
    if (auto type = entry.find("type"); type != entry.end() && type->is_string()) {
        const std::string lowered = text::ascii_lower(type->get_ref<const std::string&>());
        if (lowered.empty()) return true;
        if (std::ranges::find(NON_NODE_TYPES, lowered) != std::end(NON_NODE_TYPES)) return false;
    }
    return true;
}

std::vector<std::string> concrete_members(const json::Value& entry, const json::Value& proxy_map) {
    std::vector<std::string> out;
    if (!entry.is_object() || !proxy_map.is_object()) return out;
    auto all = entry.find("all");
    if (all == entry.end() || !all->is_array()) return out;
    for (const json::Value& member : *all) {
        if (!member.is_string()) continue;
        const std::string& name = member.get_ref<const std::string&>();
        auto found = proxy_map.find(name);
        if (found != proxy_map.end() && is_concrete_node(name, *found)) out.push_back(name);
    }
    return out;
}

std::vector<json::Value> collect_node_entries(const std::vector<std::string>& names, const json::Value& proxy_map) {
    std::vector<json::Value> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        json::Value entry = json::Value::object();
        if (proxy_map.is_object()) {
            if (auto found = proxy_map.find(name); found != proxy_map.end() && found->is_object()) {
                entry = *found;
            }
        }
        entry["name"] = name;
        out.push_back(std::move(entry));
    }
    return out;
}

std::set<std::string> collect_proxy_names(const std::vector<json::Value>& entries) {
    std::set<std::string> names;
    for (const json::Value& entry : entries) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        if (name != entry.end() && name->is_string()) names.insert(name->get<std::string>());
    }
    return names;
}

records::ProxyMode load_saved_proxy_mode(const fs::path& data_dir) {
    const nlohmann::json settings = config::load_settings_json(data_dir);
    auto it = settings.find("proxyMode");
    if (it == settings.end()) return records::ProxyMode::Smart;
    return records::read_proxy_mode(*it).value_or(records::ProxyMode::Smart);
}

}  // namespace velq::proxy_mode
