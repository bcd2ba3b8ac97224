#pragma once
// The cookie file `cookies.json`: one JSON array, two-space indentation, a final line feed.
// Each element, keys in this order:
//   "raw_cookie": the cookie as a Set-Cookie value (http::set_cookie_text)
//   "path":       [path, true when it came from the Path attribute]
//   "domain":     {"HostOnly": host} or {"Suffix": domain}; "NotPresent"/"Empty" also read
//   "expires":    {"AtUtc": "2030-01-31T08:05:00Z"}; "SessionEnd" also read
// Only unexpired cookies with an expiry are written. Pure functions; the caller locks the jar.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/http/cookie_jar.hpp"

namespace velq::api_client {

// The file's exact text for the jar at `now`.
std::string cookie_file_text(const http::CookieJar& jar, http::CookieTime now);

// The jar the text describes, expired cookies dropped, a later duplicate replacing an earlier
// one; none when any part of it is malformed (the whole file is refused). A well-formed entry
// the jar would not hold (a path not starting with "/", a control character, a Domain that is a
// public suffix, more than the jar's size cap) is dropped alone.
std::optional<http::CookieJar> parse_cookie_file(std::string_view text, http::CookieTime now);

// RFC 3339 date-time ("2030-01-31T08:05:00Z", "2030-01-31T16:05:00.5+08:00", ...).
std::optional<http::CookieTime> parse_rfc3339(std::string_view text);
std::string format_rfc3339(http::CookieTime time);

// Replaces `target` through a staging file beside it ("cookies.tmp") that only the user can
// read and write. The folder is not created. Errors read "<system text> (os error N)".
std::expected<void, std::string> write_private_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velq::api_client
