#pragma once
// The core configuration written from a subscription, the direct-only configuration, and the
// one rule that says whether a configuration has nodes. All operations are synchronous, take
// no lock and log nothing; failures are texts for the caller.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "framework/yaml/yaml.hpp"

namespace velq::subscription {

// Keys of a subscription that would open a second controller (without our secret, or over a
// pipe or socket that skips it), change what the program's controller serves (DNS over HTTPS,
// which pages may call it), make the core fetch and serve a web UI, or open a listener beyond
// the program's two ports on loopback. They are removed, as is "listen" under "dns".
inline constexpr std::string_view DROPPED_SUBSCRIPTION_KEYS[] = {
    "external-controller-tls",
    "external-controller-unix",
    "external-controller-pipe",
    "external-controller-cors",
    "external-doh-server",
    "external-ui",
    "external-ui-url",
    "external-ui-name",
    "bind-address",
    "mixed-port",
    "redir-port",
    "tproxy-port",
    "listeners",
    "tunnels",
    "tun",
    "tuic-server",
    "ss-config",
    "vmess-config",
};

// Folders of the core's home where a provider may keep its download. The "path" of a provider
// that downloads, elsewhere, could overwrite the configuration, the settings or the cookies,
// and is removed (the core then keeps the download in its default place). A "type: file"
// provider only reads its path, which the core holds to its home, and keeps it as written.
inline constexpr std::string_view PROVIDER_FOLDERS[] = {"proxies", "rules", "providers"};

// Whether a provider's "path" stays inside one of PROVIDER_FOLDERS of the core's home: relative,
// no "..", no drive or stream (":"), and naming something inside the folder. Both "/" and a
// backslash separate (the core runs on Windows).
bool is_provider_path_inside(std::string_view path);

// True when the top level is a mapping whose "proxies" is a non-empty sequence or whose
// "proxy-providers" is a non-empty mapping.
bool document_has_nodes(const yaml::Value& document);

// Subscription text -> core configuration text: expands merge keys (so none can bring back a
// removed key), refuses a subscription without nodes, forces the controller address, the
// secret, the log level, both ports and "allow-lan: false" (LAN access is the user's switch,
// never the subscription's), drops the keys above and the downloading providers' paths outside
// their folders, and adds the DNS defaults when the subscription has none.
// Errors: "invalid subscription YAML: {}", "subscription contains no proxies or proxy-providers".
std::expected<std::string, std::string> build_core_config(std::string_view subscription_text, std::string_view secret);

// The default DNS mapping.
yaml::Value dns_defaults();

// Puts the DNS defaults under "dns" when it is absent or null; answers whether it did.
// A value that is not a mapping is left alone (false).
bool insert_dns_defaults(yaml::Value& mapping);

// Adds the DNS defaults to a stored configuration, keeping the file's modification time.
// Answers true when the file was rewritten, false when it already had DNS settings.
std::expected<bool, std::string> ensure_cached_subscription_dns(const std::filesystem::path& path);

// The same, answering with the document it read (the DNS defaults added when it added them), so
// that a caller that goes on to read the configuration needs no second read and parse.
struct CachedSubscription {
    yaml::Value document;
    bool rewritten = false;
};
std::expected<CachedSubscription, std::string> read_cached_subscription_with_dns(const std::filesystem::path& path);

// Parses the configuration at `path` for the next read_cached_subscription_with_dns of the same
// bytes, which then takes this parse instead of making its own. A subscription about to be
// installed is parsed so while the core checks it: the core start that follows reads those very
// bytes. Only the last such parse is kept, and only until a read takes it or finds other bytes.
// A file that cannot be read or parsed keeps nothing.
//
// The parse belongs to the sign-in that claimed it (claim_parse_ahead) and is kept only while
// that claim is the current one, checked in one step with the store: a parse that finishes
// after its sign-in ended (a failed check, a cancel) or after the next one claimed anew keeps
// nothing. Safe from any thread.
std::uint64_t claim_parse_ahead();
void parse_ahead(const std::filesystem::path& path, std::uint64_t claim);
// Ends `claim` when it is the current one, dropping the parse kept under it.
void end_parse_ahead_claim(std::uint64_t claim);
// Whether a parse made ahead is kept.
bool parse_ahead_held();

// The complete direct-only configuration for `secret`: eleven lines, the secret double-quoted
// on the seventh (escaped only when it holds a character that needs it).
std::string direct_config_text(std::string_view secret);

// Writes direct_config_text(secret) over `path` through "<name>.direct.tmp".
std::expected<void, std::string> write_direct_config(const std::filesystem::path& path, std::string_view secret);

// Whether the configuration file has nodes; a missing, unreadable or broken file has none.
bool config_has_nodes(const std::filesystem::path& path);

// Creates the data folder, then "clash-configs" and "mirvek-configs" in it (files::
// create_private_dirs), trying each; answers the first failure. Callers may drop it: later
// writes into a missing folder report their own errors.
std::error_code ensure_data_dirs(const std::filesystem::path& data_dir);

}  // namespace velq::subscription
