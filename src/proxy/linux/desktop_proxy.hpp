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
// the value the program writes. Give-back reads each key that holds the program's value again
// right before it writes the kept value there, the mode last, and leaves every other key (and one
// the user changed meanwhile) as the user set it. The record has a section per store; give-back
// handles every store it holds, whichever desktop runs now, removes a store's section once a
// read-back finds no key of it that still needs its value, and the record once none is left. A
// key the user changed while connected becomes their latest own value in the record before the
// program's is written again. Keys the program never writes (the FTP entry, the proxy login)
// are never read for this.
// Only the record proves a setting the program's: without one, a setting like the program's is
// left as it is and the user told once. A record that cannot be read or understood (or is not a
// regular file of a record's size) is moved aside (never deleted or overwritten), logged, and
// told once; the clean-up then switches the mode off where a key still holds the program's value,
// so nothing is left pointing at a dead port.
//
// Every call blocks (dconf over D-Bus; KDE's file is read and written directly): run them on the
// blocking pool. They take no lock; callers serialise enable and disable.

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

// Whether the session's programs follow the setting written, by the browsers' own list: the
// first of the names that is GNOME, Unity, X-Cinnamon, Pantheon, Deepin, UKUI or KDE; XFCE, LXQt,
// and every other desktop (MATE, sway, Hyprland, none), leave programs to their environment
// (http_proxy and the like), whatever is written.
bool programs_follow_setting(std::string_view current_desktop);

// A connect cut short by the program's quit.
inline constexpr std::string_view kStoppedText = "the connect was stopped: Velquarrine is quitting";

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
// kioslaverc. Tests hand in an in-memory one.
class ProxyKeyStore {
public:
    virtual ~ProxyKeyStore() = default;
    // Reachable (schema, bus).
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
    // Whether the session's programs follow what is written (programs_follow_setting).
    bool followed = true;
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
    // aside (once per record: it is gone from its place afterwards), and the first time a setting
    // like the program's is found without a record that proves it the program's.
    std::function<void(const std::string& text)> tell_user;
    // Asked before each write of a connect; true ends it there with kStoppedText (the program
    // is quitting, and its give-back waits for the connect).
    std::function<bool()> stopping;
};

std::shared_ptr<proxy::SystemProxySwitch> desktop_system_proxy_switch(DesktopProxyOptions options);

// The options of the running session: the desktop from the environment, the schema looked up,
// the stores (GSettings; kioslaverc read and written directly, then KIO told to read it again).
DesktopProxyOptions session_desktop_proxy_options(std::filesystem::path saved_file, std::uint16_t socks_port);

// The record's layout version; a file without it, or of another, is not understood.
inline constexpr int kRecordVersion = 2;

// The path a record that is not understood is moved to: beside it, "<name>.unreadable-<n>" with
// the first n from 1 that is free.
std::filesystem::path aside_path(const std::filesystem::path& record);

}  // namespace velq::proxy_linux
