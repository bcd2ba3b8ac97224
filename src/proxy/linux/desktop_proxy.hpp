#pragma once
// The Linux system-proxy switch: the proxy setting of the user's desktop, pointed at the core on
// connect and given back on disconnect, on quit and at the next start after a crash.
//
// GNOME and GTK desktops keep it in GSettings (org.gnome.system.proxy); KDE Plasma in kioslaverc
// [Proxy Settings], and GTK programs there read GNOME's keys, so KDE gets both. Before the
// program writes its own values it keeps the user's in a file of the data folder (written
// through a staging file); a disable gives them back, but only while the setting is still the
// program's own: mode manual and every host/port that is set local on one of the two ports.
// With nothing kept, the mode becomes none. A setting that is no longer ours is left alone.
// A key locked by an administrator (dconf) refuses the connect, and nothing is written.
// Other desktops (XFCE, bare window managers) have no setting that programs follow: enable
// answers ok and changes nothing, and the user points programs at the core by hand.
//
// Every call blocks (dconf over D-Bus, KDE's tools as child processes): run them on the
// blocking pool. They take no lock; callers serialise enable and disable.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proxy/windows/system_proxy.hpp"

namespace velq::proxy_linux {

inline constexpr std::string_view kLogTarget = "velquarrine_dero_lib::proxy::linux";

using Outcome = proxy_windows::Outcome;

enum class Desktop { Gnome, Kde, Other };

// The desktop whose proxy setting programs follow, from XDG_CURRENT_DESKTOP (names separated by
// ":"): KDE when one of them is KDE; none named, XFCE, LXQt or LXDE is Other; any other desktop
// (GNOME, Unity, Cinnamon, Budgie, ...) is Gnome when the schema is installed. The GNOME family
// by name is Gnome even without the schema, so that connect says why it cannot set it.
Desktop desktop_of(std::string_view current_desktop, bool gnome_schema_installed);

// GNOME's form of the bypass list, and KDE's (the same entries, separated by commas).
inline constexpr std::array<std::string_view, 5> kIgnoreHosts{"127.0.0.0/8", "localhost", "192.168.0.0/16",
                                                              "10.0.0.0/8", "*.local"};

struct GnomeProxyEntry {
    std::string host;
    int port = 0;
};
// The keys "ours" looks at: the mode, then http, https, ftp and socks.
struct GnomeProxyReading {
    std::string mode;
    std::array<GnomeProxyEntry, 4> entries;
};

// Mode manual, at least one entry with a host, and every entry with a host local on one of the
// ports (proxy_windows::is_local_proxy_entry of "host:port").
bool is_our_gnome_proxy(const GnomeProxyReading& reading, std::uint16_t http_port, std::uint16_t socks_port);

// One kioslaverc entry ("http://127.0.0.1 4780", "socks://localhost:4781", "127.0.0.1:4780"):
// an optional scheme (http, https, socks or ftp) with "://", then host and port separated by a
// blank or by ":", local on one of the ports.
bool is_our_kde_entry(std::string_view value, std::uint16_t http_port, std::uint16_t socks_port);
// ProxyType 1 (manual), at least one entry set, and every entry that is set ours.
bool is_our_kde_proxy(std::string_view proxy_type, std::span<const std::string> entries, std::uint16_t http_port,
                      std::uint16_t socks_port);

struct DesktopProxyOptions {
    Desktop desktop = Desktop::Other;
    // Whether GNOME's schema is installed: on KDE its keys are written as well when it is.
    bool gnome_schema = false;
    // The file that keeps the user's own setting while the program's is in place.
    std::filesystem::path saved_file;
    // The SOCKS port written beside the HTTP port of enable.
    std::uint16_t socks_port = 0;
    // KDE_SESSION_VERSION: picks kwriteconfig6 or kwriteconfig5.
    std::optional<std::string> kde_session_version;
    // Tells KIO to read kioslaverc again (its reload signal on the session bus).
    std::function<Outcome()> reload_kio;
};

std::shared_ptr<proxy_windows::SystemProxySwitch> desktop_system_proxy_switch(DesktopProxyOptions options);

// The options of the running session: the desktop from the environment, the schema looked up.
DesktopProxyOptions session_desktop_proxy_options(std::filesystem::path saved_file, std::uint16_t socks_port);

}  // namespace velq::proxy_linux
