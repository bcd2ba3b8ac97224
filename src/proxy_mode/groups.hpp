#pragma once
// The two views of the user's proxies: the groups written in the active profile, and the live
// proxy map of the running core, with the one rule that tells a concrete node (a server that
// carries traffic) from groups and the core's built-in policies. Everything here is
// synchronous. A profile file's reading is kept only while the file is unchanged (ProfileReader),
// so a changed profile or core is seen at once.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json/value_fwd.hpp"
#include "framework/runtime/clock.hpp"
#include "records/proxy_mode.hpp"

namespace velq::proxy_mode {

// Log target of the mode and node code.
inline constexpr std::string_view kLogTarget = "velquarrine_dero_lib::proxy_mode";

// Names that are never nodes (exact, case-sensitive).
inline constexpr std::string_view BUILTIN_NAMES[] = {"PASS",      "DIRECT",     "REJECT",
                                                     "PASS-RULE", "COMPATIBLE", "REJECT-DROP"};

// Core adapter types that are never nodes, compared with the ASCII lower-cased "type".
inline constexpr std::string_view NON_NODE_TYPES[] = {"dns",        "pass",       "relay",      "direct",   "reject",
                                                      "rematch",    "urltest",    "passrule",   "selector", "fallback",
                                                      "rejectdrop", "compatible", "loadbalance"};

// One element of the profile's `proxy-groups`.
struct ConfigGroup {
    std::string name;
    std::string type;                  // as written: "select", "url-test", ...
    std::vector<std::string> proxies;  // members written in the profile, in file order
    bool operator==(const ConfigGroup&) const = default;
};

// The profile text -> its groups in file order. Exactly one YAML document; a root or a
// `proxy-groups` without any value reads as no groups, an empty text (no document) fails.
// Errors are the reader's text, without a prefix.
std::expected<std::vector<ConfigGroup>, std::string> read_proxy_config(std::string_view text);

// The file the groups are read from: the settings value "currentProfile" when it is a text
// naming an existing regular file (a relative path resolves against the working directory),
// otherwise `config_path`.
std::filesystem::path active_profile_path(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& config_path);

// What one profile file shows, from one read and one parse: its groups or the failure of their
// read (the texts of read_profile_groups), and whether it lists nodes (the answer of
// subscription::config_has_nodes: a file that cannot be read or parsed has none).
struct ProfileReading {
    std::expected<std::vector<ConfigGroup>, std::string> groups;
    bool has_nodes = false;
};

// The last few profile files read, each with the stamp (framework/files.hpp) its reading
// belongs to. Whether a reading is settled is told by the stamp clock it is built with: the
// program hands in the system's (rt::steady_clock()), a test the clock it holds, which must
// outlive the reader. The program builds one at setup and hands it to every mode context.
// Safe from any thread.
class ProfileReader {
public:
    explicit ProfileReader(const rt::Clock& stamp_clock);
    ~ProfileReader();
    ProfileReader(const ProfileReader&) = delete;
    ProfileReader& operator=(const ProfileReader&) = delete;

    // The reading of the file at `path`. It is kept while the file's stamp stays the one read,
    // so an unchanged file is neither read nor parsed again, while a file replaced through a
    // rename or written anew is read on the next call. A reading whose stamp was not settled
    // (files::StampedBytes: the file was written during the read or just before it) is used
    // once and not kept. A file that cannot be opened is tried afresh on every call.
    std::shared_ptr<const ProfileReading> read(const std::filesystem::path& path);

private:
    struct Kept;
    const rt::Clock& stamp_clock_;
    std::mutex mutex_;
    std::vector<Kept> kept_;  // oldest first
};

// profiles.read of the active profile.
std::shared_ptr<const ProfileReading> read_active_profile(ProfileReader& profiles,
                                                          const std::filesystem::path& data_dir,
                                                          const std::filesystem::path& config_path);

// Groups of the active profile. Errors: "read proxy config: {}", "parse proxy config: {}".
std::expected<std::vector<ConfigGroup>, std::string> read_profile_groups(ProfileReader& profiles,
                                                                         const std::filesystem::path& data_dir,
                                                                         const std::filesystem::path& config_path);

// Whether the entry standing under `name` in the live proxy map is a concrete node. An entry
// that is not a JSON object is not a node.
bool is_concrete_node(std::string_view name, const json::Value& entry);

// The concrete nodes among a group entry's "all", in its order, repeats kept; members that
// are not texts or not keys of the map are dropped.
std::vector<std::string> concrete_members(const json::Value& entry, const json::Value& proxy_map);

// The map's entries of `names`, in order, each with "name" set to its name.
std::vector<json::Value> collect_node_entries(const std::vector<std::string>& names, const json::Value& proxy_map);
// The same from a map the caller gives up: each entry is moved out where it is listed last and
// copied only where a name repeats (a big subscription's entries are most of the core's answer).
std::vector<json::Value> collect_node_entries(const std::vector<std::string>& names, json::Value&& proxy_map);

// The "name" texts of the entries.
std::set<std::string> collect_proxy_names(const std::vector<json::Value>& entries);

// "proxyMode" of the settings file; anything but a mode (or no file) reads as smart.
records::ProxyMode load_saved_proxy_mode(const std::filesystem::path& data_dir);

}  // namespace velq::proxy_mode
