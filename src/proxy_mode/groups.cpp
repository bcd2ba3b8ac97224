#include "proxy_mode/groups.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <spanstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "config/settings.hpp"
#include "framework/yaml/yaml.hpp"
#include "subscription/core_config.hpp"
#include "subscription/file_io.hpp"

namespace velq::proxy_mode {
namespace fs = std::filesystem;

namespace {

// The typed YAML value cannot tell `key:` (no value at all) from `key: ~` (a null written
// as a word). The profile rules need that difference for the root, `proxy-groups` and each
// group's `proxies`, so one pass over the parser's events records where a null word stands.
class NullWordScan final : public YAML::EventHandler {
public:
    explicit NullWordScan(std::string_view source) : source_(source) {}

    bool root_word = false;
    bool groups_word = false;
    std::set<std::size_t> proxies_word;  // indexes of groups whose `proxies` is a null word

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
        if (in_key_position()) {
            stack_.back().key.clear();
        } else if (is_null_word(mark)) {
            switch (child_role()) {
                case Role::Root: root_word = true; break;
                case Role::Groups: groups_word = true; break;
                case Role::Proxies: proxies_word.insert(stack_[stack_.size() - 2].index); break;
                default: break;
            }
        }
        node_done();
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
        if (in_key_position()) stack_.back().key.clear();
        node_done();
    }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string& value) override {
        if (in_key_position()) stack_.back().key = value;
        node_done();
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        open(false);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        open(true);
    }
    void OnMapEnd() override { close(); }

private:
    enum class Role { Other, Root, Groups, Group, Proxies };

    struct Frame {
        Role role = Role::Other;
        bool is_map = false;
        bool want_key = true;
        std::string key;
        std::size_t index = 0;
    };

    bool in_key_position() const {
        return !stack_.empty() && stack_.back().is_map && stack_.back().want_key;
    }

    // Role of the node that starts now (as a value, not a key).
    Role child_role() const {
        if (stack_.empty()) return Role::Root;
        if (in_key_position()) return Role::Other;
        const Frame& parent = stack_.back();
        if (parent.role == Role::Root && parent.is_map && parent.key == "proxy-groups") {
            return Role::Groups;
        }
        if (parent.role == Role::Groups && !parent.is_map) return Role::Group;
        if (parent.role == Role::Group && parent.is_map && parent.key == "proxies") {
            return Role::Proxies;
        }
        return Role::Other;
    }

    void open(bool is_map) {
        Frame frame;
        frame.role = child_role();
        frame.is_map = is_map;
        if (in_key_position()) stack_.back().key.clear();
        stack_.push_back(std::move(frame));
    }

    void close() {
        if (!stack_.empty()) stack_.pop_back();
        node_done();
    }

    void node_done() {
        if (stack_.empty()) return;
        Frame& parent = stack_.back();
        if (parent.is_map) {
            parent.want_key = !parent.want_key;
        } else {
            ++parent.index;
        }
    }

    // An empty node's mark points at the next token; a written null points at the word.
    bool is_null_word(const YAML::Mark& mark) const {
        if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source_.size()) return false;
        std::string_view rest = source_.substr(static_cast<std::size_t>(mark.pos));
        for (std::string_view word : {"~", "null", "Null", "NULL"}) {
            if (!rest.starts_with(word)) continue;
            if (rest.size() == word.size()) return true;
            char next = rest[word.size()];
            if (std::string_view(" \t\r\n,]}#").find(next) != std::string_view::npos) return true;
        }
        return false;
    }

    std::string_view source_;
    std::vector<Frame> stack_;
};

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

// Whether the text holds at least one YAML document (comments and blank lines hold none).
std::expected<bool, std::string> scan_null_words(std::string_view text, NullWordScan& scan) {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    try {
        YAML::Parser parser(in);
        return parser.HandleNextDocument(scan);
    } catch (const YAML::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::expected<std::vector<ConfigGroup>, std::string> read_proxy_config(std::string_view text) {
    auto doc = subscription::parse_single_document(text);
    if (!doc) return std::unexpected(doc.error());

    NullWordScan scan(text);
    auto has_document = scan_null_words(text, scan);
    if (!has_document) return std::unexpected(has_document.error());
    if (!*has_document) return std::unexpected(std::string("no YAML document: end of input"));

    std::vector<ConfigGroup> groups;
    if (doc->is_null()) {
        if (scan.root_word) return std::unexpected(std::string("invalid type: null, expected a mapping"));
        return groups;
    }
    if (!doc->is_map()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a mapping", kind_name(*doc)));
    }
    const yaml::Value* list = doc->get("proxy-groups");
    if (!list) return groups;
    if (list->is_null()) {
        if (scan.groups_word) {
            return std::unexpected(std::string("proxy-groups: invalid type: null, expected a sequence"));
        }
        return groups;
    }
    if (!list->is_seq()) {
        return std::unexpected(
            fmt::format("proxy-groups: invalid type: {}, expected a sequence", kind_name(*list)));
    }
    for (std::size_t i = 0; i < list->items().size(); ++i) {
        auto group = read_config_group(list->items()[i], i, scan.proxies_word.contains(i));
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
        std::string lowered = type->get<std::string>();
        if (lowered.empty()) return true;
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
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

std::vector<json::Value> collect_node_entries(const std::vector<std::string>& names,
                                              const json::Value& proxy_map) {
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
