#pragma once
// The Linux system-proxy switch: the proxy setting of the user's desktop, pointed at the core on
// connect and given back on disconnect, on quit and at the next start after a crash.
//
// GNOME and GTK desktops keep it in GSettings (org.gnome.system.proxy); KDE Plasma in kioslaverc
// [Proxy Settings], and GTK programs there read GNOME's keys, so KDE gets both. Other desktops
// (XFCE, bare window managers) have no setting that programs follow: enable answers ok and
// changes nothing, and the user points programs at the core by hand.
//
// The setting is owned key by key. Before the program writes a key it keeps the user's own value
// of that key (none when the user's layer does not hold it) in a record, written 0600 through a
// staging file and fsynced. A key "holds the program's value" when what programs read there is
// the value the program writes. Give-back writes the kept value into each key that holds the
// program's value and differs from it, the mode last, and leaves every other key as the user set
// it; the record is removed once a read-back finds no such key. A key the user changed while
// connected becomes their latest own value in the record before the program's is written again.
// Keys the program never writes (the FTP entry, the proxy login) are never read for this.
// A record that cannot be read or understood is moved aside (never deleted or overwritten),
// logged, and told once; the clean-up then switches the mode off where a key still holds the
// program's value, so nothing is left pointing at a dead port.
//
// Every call blocks (dconf over D-Bus, KDE's tools as child processes, each bounded by its
// deadline): run them on the blocking pool. They take no lock; callers serialise enable and
// disable.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/system_proxy.hpp"

namespace velq::proxy_linux {

inline constexpr std::string_view kLogTarget = "velquarrine_dero_lib::proxy::linux";

using Outcome = proxy::Outcome;

enum class Desktop { Gnome, Kde, Other };

// The desktop whose proxy setting programs follow, from XDG_CURRENT_DESKTOP (names separated by
// ":"): KDE when one of them is KDE; none named, XFCE, LXQt or LXDE is Other; any other desktop
// (GNOME, Unity, Cinnamon, Budgie, ...) is Gnome when the schema is installed. The GNOME family
// by name is Gnome even without the schema, so that connect says why it cannot set it.
Desktop desktop_of(std::string_view current_desktop, bool gnome_schema_installed);

// GNOME's form of the bypass list, and KDE's (the same entries, separated by commas).
inline constexpr std::array<std::string_view, 5> kIgnoreHosts{"127.0.0.0/8", "localhost", "192.168.0.0/16",
                                                              "10.0.0.0/8", "*.local"};

// ---- keys

// The user's own value of a key: none when the user's layer does not hold it (GNOME: the key
// has its default; KDE: the user's kioslaverc has no such line).
using OwnValue = std::optional<std::string>;

// KDE: the own value of a key the user's kioslaverc marks deleted ("key[$d]"): programs read no
// value there, an administrator's default included. Kept, and given back, as that mark.
inline const std::string kDeletedOwnValue{"\0[$d]", 5};

struct KeyReading {
    OwnValue own;
    // What programs read: the user's value, else the administrator's default, else the schema's.
    std::string effective;
    bool operator==(const KeyReading&) const = default;
};
using KeyReadings = std::map<std::string, KeyReading, std::less<>>;

enum class StoreKind { Gnome, Kde };

// One key the program writes and its value there, in the store's text form (GNOME: GVariant text
// such as "'manual'" or "4780"; KDE: the value as kioslaverc holds it, unescaped).
struct WrittenKey {
    std::string name;
    std::string ours;
};

// What the program writes into one store, and how its texts read.
struct StoreLayout {
    std::string_view section;  // of the record: "gnome", "kde"
    std::string_view label;    // for texts: "GNOME", "KDE"
    // In the order they are written; the mode last.
    std::vector<WrittenKey> written;
    // The mode, and its value that switches the proxy off.
    std::string mode_key;
    std::string mode_off;
    // The entries that point programs somewhere: with the mode, they tell a setting left by the
    // program when no record says whose it was.
    std::vector<std::string> entry_keys;
    // Every key read: the written ones and those the error texts show.
    std::vector<std::string> read_keys;
};

StoreLayout store_layout(StoreKind kind, std::uint16_t http_port, std::uint16_t socks_port);

// One place the desktop keeps its proxy setting, one key at a time: GSettings, or kioslaverc
// through KDE's tools. Tests hand in an in-memory one.
class ProxyKeyStore {
public:
    virtual ~ProxyKeyStore() = default;
    // Reachable (schema, bus, tools).
    virtual Outcome open() = 0;
    // Those of `keys` that an administrator locked.
    virtual std::expected<std::vector<std::string>, std::string> locked_keys(std::span<const WrittenKey> keys) = 0;
    // One reading of each of `keys`.
    virtual std::expected<KeyReadings, std::string> read(std::span<const std::string> keys) = 0;
    // Sets the user's layer of one key (none: it no longer holds the key).
    virtual Outcome write(std::string_view key, const OwnValue& value) = 0;
    // After the writes of one operation: they reach the programs that follow the setting.
    virtual Outcome flush() = 0;
};

// ---- the switch

struct DesktopProxyOptions {
    Desktop desktop = Desktop::Other;
    // Whether GNOME's schema is installed: on KDE its keys are written as well when it is.
    bool gnome_schema = false;
    // The record of the user's own values while the program's are in place.
    std::filesystem::path saved_file;
    // The SOCKS port written beside the HTTP port of enable.
    std::uint16_t socks_port = 0;
    // Opens the store of one kind (session_desktop_proxy_options: GSettings and kioslaverc).
    std::function<std::unique_ptr<ProxyKeyStore>(StoreKind)> open_store;
    // Asked before each step that leaves something behind ("keep record", "write <store> <key>",
    // "remove record"); true ends the operation there at once, as if the process had died.
    std::function<bool(std::string_view step)> fault;
    // Told, with a text for the user, when a kept record could not be understood and was moved
    // aside (once per record: it is gone from its place afterwards).
    std::function<void(const std::string& text)> tell_user;
};

std::shared_ptr<proxy::SystemProxySwitch> desktop_system_proxy_switch(DesktopProxyOptions options);

// The options of the running session: the desktop from the environment, the schema looked up,
// the stores of the session (KDE's tools of KDE_SESSION_VERSION, each run bounded by
// `tool_deadline`, then KIO told to read kioslaverc again).
DesktopProxyOptions session_desktop_proxy_options(std::filesystem::path saved_file, std::uint16_t socks_port,
                                                  std::chrono::milliseconds tool_deadline = std::chrono::seconds(5));

// The record's layout version; a file without it, or of another, is not understood.
inline constexpr int kRecordVersion = 2;

// The path a record that is not understood is moved to: beside it, "<name>.unreadable-<n>" with
// the first n from 1 that is free.
std::filesystem::path aside_path(const std::filesystem::path& record);

}  // namespace velq::proxy_linux
