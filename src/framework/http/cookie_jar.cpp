/*
 * Turns Set-Cookie values into stored cookies and stored cookies into the Cookie header of a
 * request. A reply's address and value go through parsing, then domain, path and expiry are
 * resolved, and the result either deletes an earlier cookie or enters the jar under its size and
 * count caps. A request's address goes through the same URL parsing and is matched against each
 * held cookie. The jar keeps two parallel vectors, cookies and their quota keys, which must change
 * together. The shared form reads the clock and takes its lock around the same calls.
 */
#include "framework/http/cookie_jar.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <boost/url/parse.hpp>
#include <libpsl.h>

#include "framework/text.hpp"

namespace velq::http {
namespace {

using namespace std::chrono;

std::string_view trim_wsp(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A URL reduced to what matching needs: scheme and host in lower case, an IPv6 host without its
// brackets. The path stays percent-encoded, carries no query, and may be empty.
struct Target {
    std::string scheme;
    std::string host;
    std::string path;
};

// None when the URL does not parse, has no host, or has a path that does not start at a slash.
// Storing and sending both go through here, so such an address neither sets nor receives cookies.
std::optional<Target> parse_target(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    Target t;
    t.scheme = text::ascii_lower(parsed->scheme());
    std::string host(parsed->encoded_host());
    // The brackets go so that the host compares equal to a bare "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    t.host = text::ascii_lower(host);
    if (t.host.empty() || !authority_path_ok(parsed->encoded_path())) return std::nullopt;
    t.path = std::string(parsed->encoded_path());
    return t;
}

bool is_ip_address(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;
    return !host.empty() &&
           std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// RFC 6265 5.1.3.
bool domain_match(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    if (is_ip_address(host)) return false;
    // The character before the suffix must be a dot. For "example.com", the host "api.example.com"
    // has one at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has a "d" at index 2
    // and does not.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265 5.1.4.
std::string default_path(std::string_view uri_path) {
    // The directory of the request path, without its last slash: "/a/b/c" gives "/a/b". An empty
    // path, or one with a single leading slash such as "/a", gives "/".
    if (uri_path.empty() || uri_path.front() != '/') return "/";
    const auto last = uri_path.rfind('/');
    if (last == 0) return "/";
    return std::string(uri_path.substr(0, last));
}

bool path_match(std::string_view request_path, std::string_view cookie_path) {
    if (cookie_path.empty()) return false;
    if (request_path.empty()) request_path = "/";
    if (request_path == cookie_path) return true;
    if (!request_path.starts_with(cookie_path)) return false;
    // The prefix must end at a segment boundary, so "/docs" covers "/docs/a" but not "/docsearch".
    // The index is in range because a request path that starts with the cookie path and differs
    // from it is longer.
    return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

bool secure_target(const Target& t) { return t.scheme == "https" || is_loopback_host(t.host); }

// Lower case because date tokens are lowered before the lookup; the position plus one is the month
// number.
constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The colon (0x3A) falls between two of the ranges and so is no delimiter, which keeps "08:49:37"
// in one token. Hyphen and slash do split, so "06-Nov-94" yields three tokens.
bool is_delimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Leading digits (between min and max of them) of a token, and what follows.
std::optional<int> leading_digits(std::string_view token, std::size_t min, std::size_t max, std::size_t* used) {
    std::size_t n = 0;
    while (n < token.size() && token[n] >= '0' && token[n] <= '9') ++n;
    // The whole run of digits counts, so a longer run fails instead of being cut: "1994" with a
    // maximum of 2 is no day of the month. The count in used is written on success alone.
    if (n < min || n > max) return std::nullopt;
    int value = 0;
    std::from_chars(token.data(), token.data() + n, value);
    *used = n;
    return value;
}

// The one public suffix list of the program: the newer of the system's file and libpsl's built-in
// copy, loaded on first use and kept for the run (read-only, so shared by every thread).
const psl_ctx_t* suffix_list() {
    // A function-local static is initialised once even when several threads arrive together. The
    // result can be null, so both users of the list test it first.
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return list;
}

std::string suffix_form(std::string_view domain) {
    std::string d = text::ascii_lower(domain);
    // One dot is removed, not a run of them, so ".example.com" and "example.com" give the same
    // form.
    if (d.starts_with('.')) d.erase(0, 1);
    return d;
}

// The key of the per-domain cap: the registrable domain, or the name itself where it has none
// (an IP address, a suffix, "localhost").
std::string quota_key(std::string_view domain) {
    std::string d = suffix_form(domain);
    if (d.empty() || is_ip_address(d)) return d;
    const psl_ctx_t* list = suffix_list();
    const char* registrable = list ? psl_registrable_domain(list, d.c_str()) : nullptr;
    return registrable ? std::string(registrable) : d;
}

}  // namespace

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for being
        // below 0x20. The cast keeps UTF-8 text from counting as control characters.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

bool is_public_suffix(std::string_view domain) {
    const std::string d = suffix_form(domain);
    if (d.empty() || is_ip_address(d)) return false;
    const psl_ctx_t* list = suffix_list();
    // Answering yes here makes a Domain attribute that differs from the host get refused, and one
    // equal to the host become host-only.
    if (!list) return true;
    // Only listed rules: a name under no listed suffix ("localhost", "lan") is not one.
    return psl_is_public_suffix2(list, d.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

bool authority_path_ok(std::string_view encoded_path) { return encoded_path.empty() || encoded_path.front() == '/'; }

bool is_loopback_host(std::string_view host) {
    // Accepts a bracketed IPv6 host as well, for callers that have not stripped it as the URL
    // parsing above does.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (text::iequals(host, "localhost") || host == "::1") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

std::string imf_fixdate(CookieTime time) {
    // Rounding down instead of toward zero keeps the time of day non-negative for dates before
    // 1970, which the hour, minute and second fields depend on.
    const auto day = floor<days>(time);
    const year_month_day ymd{day};
    const hh_mm_ss hms{time - day};
    const weekday wd{day};
    char buf[40];
    // The weekday encoding counts from Sunday as 0, matching the order of the day table; months
    // count from 1, hence the subtraction. With a four-digit year the text is 29 characters, well
    // within the buffer. The views come from literals, so their data is NUL-terminated as %s
    // needs.
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
                  static_cast<unsigned>(ymd.day()), kMonthNames[static_cast<unsigned>(ymd.month()) - 1].data(),
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

// Each token fills the first field still unset that it fits, tried as time, day, month, then year,
// and tokens that fit none are skipped. In "Sun, 06 Nov 1994 08:49:37 GMT", "Sun" and "GMT" fit
// nothing, 06 becomes the day, "Nov" gives 11, and 1994 has too many digits for a day and becomes
// the year.
std::optional<CookieTime> parse_cookie_date(std::string_view text) {
    std::optional<int> hour, minute, second, day_of_month, month, year;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_delimiter(static_cast<unsigned char>(text[at]))) ++at;
        std::size_t end = at;
        while (end < text.size() && !is_delimiter(static_cast<unsigned char>(text[end]))) ++end;
        const std::string_view token = text.substr(at, end - at);
        at = end;
        if (token.empty()) continue;
        std::size_t used = 0;
        if (!hour) {
            // hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT
            std::size_t u1 = 0, u2 = 0, u3 = 0;
            auto h = leading_digits(token, 1, 2, &u1);
            if (h && u1 < token.size() && token[u1] == ':') {
                auto m = leading_digits(token.substr(u1 + 1), 1, 2, &u2);
                const std::size_t at2 = u1 + 1 + u2;
                if (m && at2 < token.size() && token[at2] == ':') {
                    auto s = leading_digits(token.substr(at2 + 1), 1, 2, &u3);
                    if (s) {
                        // The three parts are set together, so testing the hour alone tells
                        // whether a time was found.
                        hour = h, minute = m, second = s;
                        continue;
                    }
                }
            }
        }
        // Tried before the year because a two-digit number fits both: in "06-Nov-94" the first
        // number is the day and the second is left for the year.
        if (!day_of_month) {
            if (auto d = leading_digits(token, 1, 2, &used)) {
                day_of_month = d;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            const std::string prefix = text::ascii_lower(token.substr(0, 3));
            const auto found = std::find(std::begin(kMonths), std::end(kMonths), prefix);
            if (found != std::end(kMonths)) {
                month = static_cast<int>(found - std::begin(kMonths)) + 1;
                continue;
            }
        }
        if (!year) {
            if (auto y = leading_digits(token, 2, 4, &used)) {
                year = y;
                continue;
            }
        }
    }
    if (!hour || !minute || !second || !day_of_month || !month || !year) return std::nullopt;
    int y = *year;
    // Two-digit years pivot at 70: 94 becomes 1994 and 37 becomes 2037. Values from 100 to 1600
    // stay as they are and are refused by the range test below.
    if (y >= 70 && y <= 99) y += 1900;
    if (y >= 0 && y <= 69) y += 2000;
    if (*day_of_month < 1 || *day_of_month > 31 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    const year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(*month)},
                             std::chrono::day{static_cast<unsigned>(*day_of_month)}};
    // Catches days that the month lacks, such as 30 February, which the plain 1 to 31 test lets
    // through.
    if (!ymd.ok()) return std::nullopt;
    return sys_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second};
}

// Writes the attributes as they were set, not the resolved domain, path and expiry. The size cap
// measures this text, so a new attribute added here also counts toward the limit.
std::string set_cookie_text(const Cookie& c) {
    std::string out = c.name + "=" + c.value;
    if (c.http_only) out += "; HttpOnly";
    if (c.same_site) out += "; SameSite=" + *c.same_site;
    if (c.partitioned) out += "; Partitioned";
    if (c.secure) out += "; Secure";
    if (c.path_attribute) out += "; Path=" + *c.path_attribute;
    if (c.domain_attribute) out += "; Domain=" + *c.domain_attribute;
    if (c.max_age) out += "; Max-Age=" + std::to_string(*c.max_age);
    if (c.expires_attribute) out += "; Expires=" + imf_fixdate(*c.expires_attribute);
    return out;
}

std::optional<Cookie> parse_set_cookie(std::string_view text) {
    // A CR or LF would go out inside the Cookie line, a NUL would cut it short.
    if (has_control_character(text)) return std::nullopt;
    const auto semi = text.find(';');
    const std::string_view pair = text.substr(0, semi);
    // The first "=" splits the pair, so later ones belong to the value: "a=b=c" gives the name "a"
    // and the value "b=c".
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    Cookie c;
    c.name = std::string(trim_wsp(pair.substr(0, eq)));
    c.value = std::string(trim_wsp(pair.substr(eq + 1)));
    if (c.name.empty()) return std::nullopt;
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    // Attributes may come in any order and unknown ones are ignored. A repeated attribute
    // overrides the earlier one, except that an unusable Expires, Max-Age or SameSite, or an empty
    // Domain, leaves the earlier value standing.
    while (!rest.empty()) {
        const auto next = rest.find(';');
        const std::string_view av = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        const auto aeq = av.find('=');
        const std::string_view name = trim_wsp(av.substr(0, aeq));
        const std::string_view value = aeq == std::string_view::npos ? std::string_view()
                                                                     : trim_wsp(av.substr(aeq + 1));
        if (text::iequals(name, "Expires")) {
            if (auto t = parse_cookie_date(value)) c.expires_attribute = *t;
        } else if (text::iequals(name, "Max-Age")) {
            std::string_view digits = value;
            const bool negative = digits.starts_with('-');
            if (negative) digits.remove_prefix(1);
            if (digits.empty() ||
                !std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; })) {
                continue;
            }
            std::int64_t n = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            // The conversion leaves n unchanged on overflow, so without this a huge Max-Age would
            // read as 0 and delete the cookie. The sign was removed beforehand, so n is never
            // negative and negating even the maximum cannot overflow.
            if (ec == std::errc::result_out_of_range) n = std::numeric_limits<std::int64_t>::max();
            c.max_age = negative ? -n : n;
        } else if (text::iequals(name, "Domain")) {
            if (!value.empty()) c.domain_attribute = std::string(value);
        } else if (text::iequals(name, "Path")) {
            // An empty Path is kept and replaces an earlier one; storing then falls back to the
            // default path because it does not start with a slash.
            c.path_attribute = std::string(value);
        } else if (text::iequals(name, "Secure")) {
            c.secure = true;
        } else if (text::iequals(name, "HttpOnly")) {
            c.http_only = true;
        } else if (text::iequals(name, "Partitioned")) {
            c.partitioned = true;
        } else if (text::iequals(name, "SameSite")) {
            if (text::iequals(value, "Strict")) c.same_site = "Strict";
            else if (text::iequals(value, "Lax")) c.same_site = "Lax";
            else if (text::iequals(value, "None")) c.same_site = "None";
        }
    }
    return c;
}

bool CookieJar::store(std::string_view url, std::string_view set_cookie, CookieTime now) {
    auto target = parse_target(url);
    if (!target) return false;
    auto parsed = parse_set_cookie(set_cookie);
    if (!parsed) return false;
    Cookie c = std::move(*parsed);

    // Max-Age wins over Expires when both are present, and with neither the expiry stays unset.
    if (c.max_age) {
        // Delta-seconds of zero or less mean "expired now" (RFC 6265 5.2.2).
        const std::int64_t room = (kLatestCookieTime - std::min(now, kLatestCookieTime)).count();
        // The epoch stands for "already expired", so such a cookie reaches the deletion branch
        // below.
        c.expiry = *c.max_age <= 0 ? CookieTime{} : now + seconds{std::min(*c.max_age, room)};
    } else if (c.expires_attribute) {
        c.expiry = *c.expires_attribute;
    }

    if (c.domain_attribute) {
        std::string domain = text::ascii_lower(*c.domain_attribute);
        if (domain.starts_with('.')) domain.erase(0, 1);
        if (domain.empty()) return false;
        if (!domain_match(target->host, domain)) return false;
        if (is_public_suffix(domain)) {
            // A suffix names every site under it; only the host itself may have it, as its own.
            if (domain != target->host) return false;
            c.domain = target->host;
            // Host-only, so a cookie that "github.io" sets for itself is not sent to the names
            // under it.
            c.host_only = true;
        } else {
            c.domain = std::move(domain);
            c.host_only = false;
        }
    } else {
        c.domain = target->host;
        c.host_only = true;
    }

    if (c.path_attribute && c.path_attribute->starts_with('/')) {
        c.path = *c.path_attribute;
        c.path_from_attribute = true;
    } else {
        c.path = default_path(target->path);
        c.path_from_attribute = false;
    }

    // Needs the domain and path resolved above, since they and the name pick out which stored
    // cookie goes. An expired cookie is never added, so the result is false whether or not one was
    // removed.
    if (c.is_expired(now)) {
        // Walks backwards so that an erase shifts only the entries already visited.
        for (std::size_t i = cookies_.size(); i-- > 0;) {
            const Cookie& old = cookies_[i];
            if (old.name == c.name && old.domain == c.domain && old.path == c.path) erase_at(i);
        }
        return false;
    }
    return insert(std::move(c), now);
}

bool CookieJar::insert(Cookie cookie, CookieTime now) {
    if (set_cookie_text(cookie).size() > kMaxCookieBytes) return false;
    for (auto& old : cookies_) {
        // Whether a cookie is host-only is not part of its identity, so a host-only cookie and a
        // domain cookie with the same three values replace each other. The domain is unchanged by
        // the replacement, so the quota key beside it stays right.
        if (old.name == cookie.name && old.domain == cookie.domain && old.path == cookie.path) {
            old = std::move(cookie);
            return true;
        }
    }
    // Taken before the cookie is moved into the jar, which would leave its domain unspecified.
    std::string key = quota_key(cookie.domain);
    // Room first: an expired cookie of the scope if there is one, else the oldest of it.
    const auto make_room = [&](auto&& in_scope) {
        std::optional<std::size_t> oldest;
        for (std::size_t i = 0; i < cookies_.size(); ++i) {
            if (!in_scope(i)) continue;
            if (cookies_[i].is_expired(now)) {
                oldest = i;
                break;
            }
            if (!oldest) oldest = i;
        }
        if (oldest) erase_at(*oldest);
    };
    const auto same_domain = [&](std::size_t i) { return quota_keys_[i] == key; };
    if (static_cast<std::size_t>(std::count(quota_keys_.begin(), quota_keys_.end(), key)) >= kMaxCookiesPerDomain) {
        make_room(same_domain);
    }
    // Tested after the per-domain eviction, which may already have made the room: with 3000
    // cookies, 50 of them in this domain, the first step leaves 2999 and nothing more is removed.
    if (cookies_.size() >= kMaxCookies) make_room([](std::size_t) { return true; });
    cookies_.push_back(std::move(cookie));
    quota_keys_.push_back(std::move(key));
    return true;
}

// The current time serves here to tell which cookies count as expired when one must be evicted. A
// refusal for size goes unreported.
void CookieJar::insert(Cookie cookie) { (void)insert(std::move(cookie), cookie_now()); }

// Erases from both vectors at one index; removing from just one would pair every later cookie with
// the wrong quota key.
void CookieJar::erase_at(std::size_t index) {
    cookies_.erase(cookies_.begin() + static_cast<std::ptrdiff_t>(index));
    quota_keys_.erase(quota_keys_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::string CookieJar::header_for(std::string_view url, CookieTime now) const {
    auto target = parse_target(url);
    if (!target) return {};
    std::vector<const Cookie*> chosen;
    for (const auto& c : cookies_) {
        if (c.is_expired(now)) continue;
        // A host-only cookie needs the exact host, and any other also goes to subdomains of its
        // domain.
        if (c.host_only ? target->host != c.domain : !domain_match(target->host, c.domain)) continue;
        if (!path_match(target->path, c.path)) continue;
        if (c.secure && !secure_target(*target)) continue;
        // Pointers avoid copying the cookies and stay valid because nothing changes the jar during
        // this call.
        chosen.push_back(&c);
    }
    // Longer paths first; the jar's order (first stored first) otherwise.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
    std::string header;
    for (const Cookie* c : chosen) {
        if (!header.empty()) header += "; ";
        header += c->name;
        header += '=';
        header += c->value;
    }
    return header;
}

void SharedCookieJar::store(std::string_view url, std::span<const std::string> set_cookies) {
    if (set_cookies.empty()) return;
    // Read once, so all cookies of the reply are judged against the same moment. They are stored
    // in order, so a later value with the same name, domain and path replaces an earlier one.
    const auto now = cookie_now();
    std::lock_guard lock(mutex_);
    for (const auto& value : set_cookies) jar_.store(url, value, now);
}

std::string SharedCookieJar::header_for(std::string_view url) const {
    const auto now = cookie_now();
    std::lock_guard lock(mutex_);
    return jar_.header_for(url, now);
}

// The system clock may tick finer than a second, and rounding down gives the whole seconds that
// expiry times are kept in.
CookieTime cookie_now() { return floor<seconds>(system_clock::now()); }

}  // namespace velq::http
