#pragma once
// GNOME's proxy setting, the schema org.gnome.system.proxy and its children http, https, ftp and
// socks, read and written in-process through GLib's GSettings, as the session's dconf keeps it.
// GTK programs, GLib's proxy resolver and browsers on GNOME-like desktops follow these keys.
// Linux only.
//
// Keys are named below the proxy schema: "mode", "ignore-hosts", "http.host", "socks.port".
// Values travel in GVariant's text form: "'manual'", "4780", "['localhost', '*.local']".
//
// Every call blocks (dconf answers over D-Bus): run them on the blocking pool, never on a
// runtime worker. Nothing here takes a lock; callers serialise writes.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velq::platform {

inline constexpr std::string_view kGnomeProxySchema = "org.gnome.system.proxy";

// A key's own value in text form; none is the schema's default (the user set nothing).
using GnomeKeyValue = std::optional<std::string>;
using GnomeKeyWrite = std::pair<std::string, GnomeKeyValue>;

class GnomeProxySettings {
public:
    virtual ~GnomeProxySettings() = default;

    // The value in effect, the default included.
    virtual std::expected<std::string, std::string> read_string(std::string_view key) = 0;
    virtual std::expected<int, std::string> read_int(std::string_view key) = 0;
    // The value in effect in text form, the default included.
    virtual std::expected<std::string, std::string> value(std::string_view key) = 0;
    // The user's own value; none while the key holds its default.
    virtual std::expected<GnomeKeyValue, std::string> user_value(std::string_view key) = 0;
    // False when an administrator's dconf lock holds the key.
    virtual std::expected<bool, std::string> writable(std::string_view key) = 0;
    // Writes in order (none gives the key its default back), then waits until dconf has them
    // (g_settings_sync). Stops at the first value that cannot be written; undoes nothing.
    virtual std::expected<void, std::string> write(std::span<const GnomeKeyWrite> values) = 0;
};

// Whether the proxy schema is installed (g_settings_schema_source_lookup).
bool gnome_proxy_schema_installed();

// The session's proxy setting. Fails with a clear text, and never aborts, when the schema is
// not installed, when no session bus answers, or when GLib would keep values in memory only.
std::expected<std::unique_ptr<GnomeProxySettings>, std::string> open_gnome_proxy_settings();

}  // namespace velq::platform
