/*
 * Decides whether a proxy entry points at one of two local ports, and quotes text for messages.
 * is_local_proxy_entry cuts a scheme off at the first equals sign, splits what is left at the last
 * colon and hands the tail to parse_server_port. quoted_escaped stands apart from that path. The
 * functions share no state, so their results depend on the arguments alone.
 */
#include "proxy/system_proxy.hpp"

#include <optional>

#include <fmt/format.h>

#include "framework/text.hpp"

namespace velq::proxy {
namespace {

std::string_view trim(std::string_view text) { return velq::text::trim(text); }

// Decimal port from 1 to 65535; one leading "+" and leading zeros are allowed.
std::optional<std::uint16_t> parse_server_port(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto port = velq::text::parse_port(digits);
    // Zero counts as no port, so a caller's port of 0 matches no entry.
    if (!port || *port == 0) return std::nullopt;
    return port;
}

}  // namespace

std::string quoted_escaped(std::string_view text) {
    std::string valid;
    if (!velq::text::is_valid_utf8(text)) {
        valid = velq::text::from_utf8_lossy(text);
        // The view now points into valid, which is declared outside this block so that it outlives
        // the loop.
        text = valid;
    }
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters U+0080 to U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

bool is_local_proxy_entry(std::string_view entry, std::uint16_t http_port, std::uint16_t socks_port) {
    std::string_view address = entry;
    if (auto eq = entry.find('='); eq != std::string_view::npos) {
        const std::string_view scheme = trim(entry.substr(0, eq));
        bool known = false;
        for (std::string_view s : {"http", "https", "socks", "ftp"}) known = known || text::iequals(scheme, s);
        if (!known) return false;
        address = trim(entry.substr(eq + 1));
    }
    // The last colon, because [::1]:8080 has colons inside the host.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = address.substr(0, colon);
    const auto port = parse_server_port(address.substr(colon + 1));
    if (!port) return false;
    if (host != "[::1]" && host != "127.0.0.1" && !text::iequals(host, "localhost")) return false;
    return *port == http_port || *port == socks_port;
}

}  // namespace velq::proxy
