#pragma once
// The system-proxy switch the program turns: connect, disconnect, the start-up clean-up and the
// exit all go through the one handed in at setup (tests hand in a fake). Each platform has its
// implementation beside this header: windows/ (the per-user LAN proxy) and linux/ (the desktop's
// own proxy setting, GNOME's keys and KDE's kioslaverc).
//
// Both calls block on the operating system: run them on the blocking pool (the exit runs its
// give-back on a thread of its own), never on a runtime worker. They take no lock; callers
// serialise them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velq::proxy {

using Outcome = std::expected<void, std::string>;

class SystemProxySwitch {
public:
    virtual ~SystemProxySwitch() = default;
    // Points the system proxy at 127.0.0.1:<http_port> and verifies it.
    virtual Outcome enable(std::uint16_t http_port) = 0;
    // Takes the program's values away again, giving the user's own back, and leaves a setting
    // that is not the program's alone.
    virtual Outcome disable_if_ours(std::uint16_t http_port, std::uint16_t socks_port) = 0;
    // False where the desktop has no proxy setting that programs follow: enable then changes
    // nothing, and the user points programs at the core by hand.
    virtual bool sets_system_proxy() const { return true; }
};

// One proxy entry: an optional "scheme=" (http, https, socks or ftp), then 127.0.0.1, localhost or
// [::1], a colon and one of the two ports.
bool is_local_proxy_entry(std::string_view entry, std::uint16_t http_port, std::uint16_t socks_port);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted_escaped(std::string_view text);

}  // namespace velq::proxy
