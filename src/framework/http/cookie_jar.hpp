#pragma once
// A cookie jar by the rules of RFC 6265: parsing Set-Cookie values, storing them for the
// address that set them, and building the Cookie header of a request.
//
// Each cookie keeps the attributes exactly as they were set (Domain with its leading ".",
// Path, Max-Age, Expires, Secure, HttpOnly, SameSite, Partitioned), so it can be written back
// as a Set-Cookie value (`set_cookie_text`) and exported whole. Expired cookies stay in the jar
// until a reply replaces or deletes them or a cap needs their room; they are never sent.
//
// `CookieJar` itself is not locked; `SharedCookieJar` is the locked form the HTTP client uses
// (its lock is held once to build each request's header and once to store each reply's
// cookies; `with_jar` holds it for a whole read such as a file write).
//
// Secure cookies go only to https addresses and to loopback hosts (which browsers also count
// as secure origins).
//
// A Domain attribute that names a public suffix ("com", "co.uk", "github.io") makes a cookie
// for the host itself when it equals the host and is refused otherwise, as RFC 6265 section
// 5.3 lets a jar do with a public suffix list. The jar is bounded by RFC 6265 section 6.1's
// minimums; past a cap the oldest cookies make room.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velq::http {

using CookieTime = std::chrono::sys_seconds;

// The latest expiry a cookie is given: a later one (a Max-Age of centuries) is clamped to it,
// so every expiry keeps a four-digit year wherever it is written and read back.
// Caps of the jar (RFC 6265 section 6.1's minimums). A cookie's size is its Set-Cookie text:
// name, value and attributes. "Domain" here is the registrable domain (example.com for
// api.example.com), so that a host with many subdomain names still shares one quota.
inline constexpr std::size_t kMaxCookieBytes = 4096;
inline constexpr std::size_t kMaxCookiesPerDomain = 50;
inline constexpr std::size_t kMaxCookies = 3000;

inline constexpr CookieTime kLatestCookieTime = std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} +
                                                std::chrono::hours{23} + std::chrono::minutes{59} +
                                                std::chrono::seconds{59};

struct Cookie {
    std::string name;
    std::string value;

    // Attributes as set.
    std::optional<std::string> domain_attribute;  // e.g. ".example.com"
    std::optional<std::string> path_attribute;
    std::optional<std::int64_t> max_age;
    std::optional<CookieTime> expires_attribute;
    std::optional<std::string> same_site;  // "Strict", "Lax" or "None"
    bool secure = false;
    bool http_only = false;
    bool partitioned = false;

    // Where and until when it applies.
    std::string domain;  // lower case, no leading "."; the host for a host-only cookie
    bool host_only = true;
    std::string path;
    bool path_from_attribute = false;
    std::optional<CookieTime> expiry;  // none: ends with the session

    bool is_expired(CookieTime now) const { return expiry && *expiry <= now; }
    bool operator==(const Cookie&) const = default;
};

// The cookie as a Set-Cookie value: "name=value", then each attribute that is present, in
// this order: HttpOnly, SameSite, Partitioned, Secure, Path, Domain, Max-Age, Expires
// (an IMF-fixdate in GMT).
std::string set_cookie_text(const Cookie& cookie);

// The attributes and name of a Set-Cookie value (RFC 6265 section 5.2), nothing applied yet.
// None when the value has no "=" in its name-value pair, an empty name, or a control character
// other than a tab anywhere in it (the current revision of the standard refuses those whole).
std::optional<Cookie> parse_set_cookie(std::string_view text);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string imf_fixdate(CookieTime time);
// The cookie date algorithm of RFC 6265 section 5.1.1 (accepts the usual date forms).
std::optional<CookieTime> parse_cookie_date(std::string_view text);

// A control character other than a horizontal tab: 0x00-0x08, 0x0A-0x1F or 0x7F.
bool has_control_character(std::string_view text);

// Whether `domain` is a public suffix by the public suffix list (the system's, or libpsl's own
// copy when that is newer): "com", "co.uk", "github.io". Case and one leading "." do not
// matter; IP addresses and names under no listed suffix ("localhost") are not suffixes. Without
// a list every name counts as one, so that only host cookies are kept.
bool is_public_suffix(std::string_view domain);

// Loopback host: "localhost", 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

// Whether the path that follows a URL's authority lets the parsed host stand as the whole host:
// empty or starting with "/". The URL parser reads "http://127.0.0.1.example.com/" as the address
// 127.0.0.1 followed by the path ".example.com/", which names another host entirely.
bool authority_path_ok(std::string_view encoded_path);

class CookieJar {
public:
    // Stores the cookie that `set_cookie` sets in a reply from `url` (storage model of RFC 6265
    // section 5.3). False when the cookie is refused (bad value, a domain the host does not
    // match, a public suffix that is not the host, too large) or when it only deleted an
    // earlier one.
    bool store(std::string_view url, std::string_view set_cookie, CookieTime now);

    // Puts a ready cookie in, replacing one with the same domain, path and name (which keeps its
    // place). A new cookie past a cap evicts, from its domain or from the whole jar, an expired
    // cookie if there is one, else the one first stored. False (and nothing changes) when the
    // cookie is larger than kMaxCookieBytes.
    bool insert(Cookie cookie, CookieTime now);
    void insert(Cookie cookie);

    // "a=1; b=2" for the matching, unexpired cookies (longer paths first, then older first);
    // empty when none match or the address does not parse.
    std::string header_for(std::string_view url, CookieTime now) const;

    // Every cookie held, expired ones included, in the order they were first stored.
    const std::vector<Cookie>& cookies() const { return cookies_; }
    bool empty() const { return cookies_.empty(); }

private:
    void erase_at(std::size_t index);

    std::vector<Cookie> cookies_;
    // The registrable domain of each cookie, beside it: the key of the per-domain cap.
    std::vector<std::string> quota_keys_;
};

// The jar behind its lock, for the HTTP client.
class SharedCookieJar {
public:
    SharedCookieJar() = default;
    explicit SharedCookieJar(CookieJar jar) : jar_(std::move(jar)) {}

    // Every Set-Cookie value of one reply, under one lock.
    void store(std::string_view url, std::span<const std::string> set_cookies);
    std::string header_for(std::string_view url) const;
    // Forgets every cookie.
    void clear() {
        std::lock_guard lock(mutex_);
        jar_ = CookieJar();
    }

    // Runs `fn` with the jar locked.
    template <class Fn>
    auto with_jar(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(static_cast<const CookieJar&>(jar_));
    }

private:
    mutable std::mutex mutex_;
    CookieJar jar_;
};

CookieTime cookie_now();

}  // namespace velq::http
