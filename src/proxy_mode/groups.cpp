/*
 * Turns profile text into proxy groups and sorts the entries of the core's live proxy map into
 * nodes and everything else. On the profile side, a path is chosen from the settings,
 * ProfileReader looks for a kept reading with the same stamp, and otherwise the bytes are checked,
 * parsed once and walked by groups_of, with the first error ending the walk. On the live side,
 * is_concrete_node decides what counts as a node, and the collecting functions copy or move
 * entries by name. The state shared between calls is ProfileReader's short list, guarded by its
 * mutex.
 */
#include "proxy_mode/groups.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "framework/files.hpp"
#include "framework/text.hpp"
#include "framework/yaml/yaml.hpp"
#include "subscription/core_config.hpp"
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
        case yaml::Kind::Timestamp: return "a timestamp";
        case yaml::Kind::String: return "a string";
        case yaml::Kind::Sequence: return "a sequence";
        case yaml::Kind::Mapping: return "a mapping";
    }
    // Reached only by a value outside the cases above; with no default in the switch, a compiler
    // can warn when a new kind is left out.
    return "a value";
}

// A scalar stands for its text; null and collections are refused.
std::expected<std::string, std::string> scalar_text(const yaml::Value& v, std::string_view where) {
    if (v.is_null() || !v.is_scalar()) {
        return std::unexpected(fmt::format("{}: invalid type: {}, expected a string", where, kind_name(v)));
    }
    return v.scalar_text();
}

// Checks name, then type, then proxies, so a group with several faults reports the first in that
// order. Other keys are ignored. The caller works out `proxies_null_word`, because the parsed
// value alone does not tell `proxies:` from `proxies: ~`.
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
        // A null that gets this far was written as a bare `proxies:` and leaves the list empty,
        // just as a missing key does.
        if (!proxies->is_null()) {
            if (!proxies->is_seq()) {
                return std::unexpected(
                    fmt::format("{}: invalid type: {}, expected a sequence", at, kind_name(*proxies)));
            }
            // One bad member refuses the whole group. If the third group's first member is a
            // mapping, the error reads "proxy-groups[2].proxies[0]: invalid type: a mapping,
            // expected a string".
            for (std::size_t i = 0; i < proxies->items().size(); ++i) {
                auto member = scalar_text(proxies->items()[i], fmt::format("{}[{}]", at, i));
                if (!member) return std::unexpected(member.error());
                group.proxies.push_back(std::move(*member));
            }
        }
    }
    return group;
}

// Where the text writes a null as a word (the profile rules tell `key:`, no value, from `key: ~`
// for the root, `proxy-groups` and each group's `proxies`). Scanned at the first question only:
// such a null is rare, and the scan parses the text a second time.
class NullWords {
public:
    explicit NullWords(std::string_view text) : text_(text) {}

    // Answers whether the null at `path` was written as a word; an empty path means the root. A
    // failed scan is kept like a successful one, so later questions get the same error without
    // another parse.
    std::expected<bool, std::string> written_at(const yaml::Path& path) {
        if (!scan_) scan_ = yaml::null_word_paths(text_);
        if (!*scan_) return std::unexpected(scan_->error());
        if (!**scan_) return std::unexpected(std::string("no YAML document: end of input"));
        // Three layers come off here: the scan has run, it did not fail, and the text held a
        // document. The two checks above make the last two dereferences valid.
        const std::vector<yaml::Path>& found = ***scan_;
        return std::ranges::find(found, path) != found.end();
    }

private:
    // A view, not a copy: the profile text must outlive this object.
    std::string_view text_;
    // The outer optional is empty until the first question, the expected carries the scan's
    // failure, and the inner optional is empty when the text has no document.
    std::optional<std::expected<std::optional<std::vector<yaml::Path>>, std::string>> scan_;
};

// The groups of a parsed profile whose source is `text`.
std::expected<std::vector<ConfigGroup>, std::string> groups_of(const yaml::Value& doc, std::string_view text) {
    NullWords null_words(text);
    std::vector<ConfigGroup> groups;
    // A null root counts as a profile without groups unless the null was spelled out, which is
    // refused as a wrong type. The null of `proxy-groups` below follows the same rule.
    if (doc.is_null()) {
        auto written = null_words.written_at({});
        if (!written) return std::unexpected(written.error());
        if (*written) return std::unexpected(std::string("invalid type: null, expected a mapping"));
        return groups;
    }
    if (!doc.is_map()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a mapping", kind_name(doc)));
    }
    const yaml::Value* list = doc.get("proxy-groups");
    if (!list) return groups;
    if (list->is_null()) {
        auto written = null_words.written_at({std::string("proxy-groups")});
        if (!written) return std::unexpected(written.error());
        if (*written) return std::unexpected(std::string("proxy-groups: invalid type: null, expected a sequence"));
        return groups;
    }
    if (!list->is_seq()) {
        return std::unexpected(fmt::format("proxy-groups: invalid type: {}, expected a sequence", kind_name(*list)));
    }
    groups.reserve(list->items().size());
    for (std::size_t i = 0; i < list->items().size(); ++i) {
        const yaml::Value& item = list->items()[i];
        bool proxies_null_word = false;
        // Asks about null words only when this group's `proxies` is null, so an ordinary profile
        // avoids the second parse. An item that is not a mapping skips the question and is refused
        // by read_config_group.
        if (const yaml::Value* proxies = item.is_map() ? item.get("proxies") : nullptr; proxies && proxies->is_null()) {
            auto written = null_words.written_at({std::string("proxy-groups"), i, std::string("proxies")});
            if (!written) return std::unexpected(written.error());
            proxies_null_word = *written;
        }
        auto group = read_config_group(item, i, proxies_null_word);
        if (!group) return std::unexpected(group.error());
        groups.push_back(std::move(*group));
    }
    return groups;
}

ProfileReading reading_of(std::string_view bytes) {
    ProfileReading reading;
    // Checked before parsing, so bad bytes get the "read" prefix of a file failure and not the
    // "parse" one. On both early returns `has_nodes` keeps its default, false.
    if (!text::is_valid_utf8(bytes)) {
        reading.groups = std::unexpected(std::string("read proxy config: stream did not contain valid UTF-8"));
        return reading;
    }
    auto doc = yaml::parse_single_document(bytes);
    if (!doc) {
        reading.groups = std::unexpected(fmt::format("parse proxy config: {}", doc.error()));
        return reading;
    }
    // Set apart from the groups, so a profile with a malformed group can still report that it has
    // nodes.
    reading.has_nodes = subscription::document_has_nodes(*doc);
    reading.groups = groups_of(*doc, bytes);
    if (!reading.groups)
        reading.groups = std::unexpected(fmt::format("parse proxy config: {}", reading.groups.error()));
    return reading;
}

}  // namespace

// Unlike reading_of, this neither checks the encoding first nor adds a prefix to the error.
std::expected<std::vector<ConfigGroup>, std::string> read_proxy_config(std::string_view text) {
    auto doc = yaml::parse_single_document(text);
    if (!doc) return std::unexpected(doc.error());
    return groups_of(*doc, text);
}

fs::path active_profile_path(const fs::path& data_dir, const fs::path& config_path) {
    const nlohmann::json settings = config::load_settings_json(data_dir);
    auto it = settings.find("currentProfile");
    if (it != settings.end() && it->is_string()) {
        fs::path chosen(it->get<std::string>());
        std::error_code ec;
        // The error_code overload keeps a missing or unreachable file from throwing; either one
        // falls back to `config_path`.
        if (fs::is_regular_file(chosen, ec) && !ec) return chosen;
    }
    return config_path;
}

// The reading is shared, so a caller can go on using it after its entry here is replaced or
// dropped.
struct ProfileReader::Kept {
    fs::path path;
    files::FileStamp stamp;
    std::shared_ptr<const ProfileReading> reading;
};

// Defined here, like the destructor, because the vector of Kept needs the complete type, which the
// header only declares.
ProfileReader::ProfileReader(const rt::Clock& stamp_clock) : stamp_clock_(stamp_clock) {}

ProfileReader::~ProfileReader() = default;

// The mutex covers the lookup and the storing, not the file read or the parse, so a slow file does
// not hold up other threads. Two threads that miss on the same path may both read it; the later
// one to store replaces the earlier entry.
std::shared_ptr<const ProfileReading> ProfileReader::read(const fs::path& path) {
    static constexpr std::size_t kKept = 4;  // the active profile and the core configuration are usually one
    // When no stamp can be had, the lookup is skipped and the read below decides what to report.
    if (auto stamp = files::stamp_of(path)) {
        std::lock_guard lock(mutex_);
        for (const Kept& kept : kept_) {
            if (kept.path == path && kept.stamp == *stamp) return kept.reading;
        }
    }
    // The stamp comes from the open file itself, so a reading is never kept under the stamp of
    // a file that replaced the one read; and only a settled one is kept, since a file written
    // in place during the read may already carry its final stamp over half-written bytes.
    auto read = files::read_stamped(path, stamp_clock_);
    if (!read) {
        auto failed = std::make_shared<ProfileReading>();
        failed->groups = std::unexpected(
            fmt::format("read proxy config: {}", subscription::file_io::os_error_text(read.error())));
        return failed;
    }
    // A reading whose groups failed to parse is kept like a good one, so a broken but unchanged
    // profile is not parsed over and over.
    auto reading = std::make_shared<const ProfileReading>(reading_of(read->bytes));
    std::lock_guard lock(mutex_);
    // In place of the file's last reading; nothing for the file when this one is not settled.
    std::erase_if(kept_, [&](const Kept& kept) { return kept.path == path; });
    if (read->settled) {
        // Drops the entry stored longest ago; a hit does not move an entry back. With A, B, C and
        // D kept, reading E drops A even if A was just used. Re-reading a changed A drops nothing
        // else, since its old entry has already gone and three remain.
        if (kept_.size() >= kKept) kept_.erase(kept_.begin());
        kept_.push_back(Kept{path, read->stamp, reading});
    }
    return reading;
}

std::shared_ptr<const ProfileReading> read_active_profile(ProfileReader& profiles, const fs::path& data_dir,
                                                          const fs::path& config_path) {
    // The path is chosen anew on each call, so a change of the current profile takes effect
    // without touching the reader.
    return profiles.read(active_profile_path(data_dir, config_path));
}

std::expected<std::vector<ConfigGroup>, std::string> read_profile_groups(ProfileReader& profiles,
                                                                         const fs::path& data_dir,
                                                                         const fs::path& config_path) {
    // Copies the groups out, as the shared reading is const and may be in use elsewhere.
    return read_active_profile(profiles, data_dir, config_path)->groups;
}

// Works by exclusion: an entry is a node unless its name, an "all" array or its type rules it out.
// A missing, non-text or empty type therefore still counts as a node. For example, "URLTest"
// lowers to "urltest", which is listed and refused, while an unlisted type passes.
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
        // A member that is itself a group is dropped and not expanded, so nodes reachable only
        // through a nested group do not appear.
        if (found != proxy_map.end() && is_concrete_node(name, *found)) out.push_back(name);
    }
    return out;
}

namespace {

// The map's entries of `names`, each as `take` hands it over, with "name" set.
template <class Map, class Take>
std::vector<json::Value> node_entries(const std::vector<std::string>& names, Map& proxy_map, Take take) {
    std::vector<json::Value> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        // A name with no object in the map still yields an entry holding just its name, so the
        // result matches `names` in length and order.
        json::Value entry = json::Value::object();
        if (proxy_map.is_object()) {
            if (auto found = proxy_map.find(name); found != proxy_map.end() && found->is_object()) {
                entry = take(name, *found);
            }
        }
        // Set after `take`, since that replaces the whole entry; a differing "name" from the map
        // is overwritten.
        entry["name"] = name;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

std::vector<json::Value> collect_node_entries(const std::vector<std::string>& names, const json::Value& proxy_map) {
    return node_entries(names, proxy_map, [](const std::string&, const json::Value& entry) { return entry; });
}

std::vector<json::Value> collect_node_entries(const std::vector<std::string>& names, json::Value&& proxy_map) {
    // Counts how often each name is still to come. For A, B, A the counts start at A 2 and B 1:
    // the first A drops to 1 and is copied, B reaches 0 and is moved, and the second A reaches 0
    // and is moved. Moving the first A would leave nothing for the second. The keys view the
    // strings in `names`, which stay unchanged throughout.
    std::unordered_map<std::string_view, std::size_t> left;
    for (const std::string& name : names) ++left[name];
    return node_entries(names, proxy_map, [&left](const std::string& name, json::Value& entry) {
        return --left[name] == 0 ? json::Value(std::move(entry)) : json::Value(entry);
    });
}

// Repeated names collapse into one and the order of the entries is lost, as the result is a sorted
// set.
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
    // The value is passed on whatever its JSON type; read_proxy_mode does the judging, and a
    // refusal becomes smart.
    return records::read_proxy_mode(*it).value_or(records::ProxyMode::Smart);
}

}  // namespace velq::proxy_mode
