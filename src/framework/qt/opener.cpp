/*
 * Decides whether an address may be opened, returning nothing on success or an error text. The web
 * check takes http and https URLs with a host; the wider check handles mailto itself and leaves
 * the rest to the web check. Neither opens anything.
 */
#include "framework/qt/opener.hpp"

#include <algorithm>
#include <cctype>

#include "framework/text.hpp"

namespace velq::shell {

std::expected<void, std::string> check_openable_url(std::string_view url) {
    auto fail = [&](std::string_view why) { return std::unexpected("cannot open URL: " + std::string(why)); };
    if (url.empty()) return fail("empty URL");
    // Read as unsigned, so bytes above 0x7f, as in UTF-8 text, are not negative and pass.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return fail("URL contains spaces or control characters");
    }
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return fail("URL has no scheme");
    const std::string scheme = text::ascii_lower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") return fail("only http and https URLs are allowed");
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return fail("URL has no host");
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        // Brackets protect the colons of an IPv6 address: "[::1]:8080" gives "[::1]". Without a
        // closing bracket the host becomes empty and is refused below.
        host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty()) return fail("URL has no host");
    return {};
}

std::expected<void, std::string> check_openable_address(std::string_view url) {
    if (url.size() >= 7) {
        const std::string scheme = text::ascii_lower(url.substr(0, 7));
        if (scheme == "mailto:") {
            if (url.size() == 7) return std::unexpected(std::string("cannot open URL: mailto address is empty"));
            for (unsigned char c : url) {
                if (c <= 0x20 || c == 0x7f) {
                    return std::unexpected(std::string("cannot open URL: URL contains spaces or control characters"));
                }
            }
            return {};
        }
    }
    auto web = check_openable_url(url);
    // Matched by its full text, so a change to the scheme message in check_openable_url must be
    // made here too.
    if (!web && web.error() == "cannot open URL: only http and https URLs are allowed") {
        return std::unexpected(std::string("cannot open URL: only http, https and mailto URLs are allowed"));
    }
    return web;
}

}  // namespace velq::shell
