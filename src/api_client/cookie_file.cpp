#include "api_client/cookie_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/files.hpp"
#include "framework/json/value.hpp"

namespace velq::api_client {
namespace {

using namespace std::chrono;
using ordered = nlohmann::ordered_json;

bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

// One element of the file: a cookie, an element the jar does not hold (dropped alone), or a
// malformed one (the whole file is refused).
struct Element {
    std::optional<http::Cookie> cookie;
    bool malformed = true;
};

Element read_element(const nlohmann::json& item) {
    if (!item.is_object()) return {};
    const auto raw = item.find("raw_cookie");
    const auto path = item.find("path");
    const auto domain = item.find("domain");
    const auto expires = item.find("expires");
    if (raw == item.end() || path == item.end() || domain == item.end() || expires == item.end()) {
        return {};
    }
    if (!raw->is_string()) return {};
    const auto raw_text = raw->get<std::string>();
    // What the jar now refuses (a build that still took it may have stored it) is dropped once
    // the element is known to be well formed; the rest of the file still loads.
    const bool control = http::has_control_character(raw_text);
    bool held = !control;
    auto cookie = control ? std::optional<http::Cookie>(http::Cookie{}) : http::parse_set_cookie(raw_text);
    if (!cookie) return {};

    if (!path->is_array() || path->size() != 2 || !(*path)[0].is_string() || !(*path)[1].is_boolean()) {
        return {};
    }
    cookie->path = (*path)[0].get<std::string>();
    cookie->path_from_attribute = (*path)[1].get<bool>();
    // Path matching needs the leading "/" (and an empty path has nothing to match).
    if (!cookie->path.starts_with('/')) held = false;

    if (domain->is_string()) {
        const auto text = domain->get<std::string>();
        if (text != "NotPresent" && text != "Empty") return {};
        // Kept, but it matches no host.
        cookie->domain.clear();
        cookie->host_only = true;
    } else if (domain->is_object() && domain->size() == 1) {
        // The iterator outlives its key and value; a structured binding of items().begin()
        // would read them from a temporary that is already gone.
        const auto entry = domain->begin();
        const std::string& key = entry.key();
        const auto& value = entry.value();
        if (!value.is_string() || (key != "HostOnly" && key != "Suffix")) return {};
        cookie->domain = value.get<std::string>();
        cookie->host_only = key == "HostOnly";
        // A cookie for a whole suffix is never held.
        if (!cookie->host_only && http::is_public_suffix(cookie->domain)) held = false;
    } else {
        return {};
    }

    if (expires->is_string()) {
        if (expires->get<std::string>() != "SessionEnd") return {};
        cookie->expiry.reset();
    } else if (expires->is_object() && expires->size() == 1 && expires->contains("AtUtc") &&
               (*expires)["AtUtc"].is_string()) {
        auto at = parse_rfc3339((*expires)["AtUtc"].get<std::string>());
        if (!at) return {};
        // An offset can carry the last second of year 9999 into year 10000.
        cookie->expiry = std::min(*at, http::kLatestCookieTime);
    } else {
        return {};
    }
    if (!held) return {std::nullopt, false};
    return {std::move(cookie), false};
}

}  // namespace

std::optional<http::CookieTime> parse_rfc3339(std::string_view t) {
    // YYYY-MM-DD T HH:MM:SS [.frac] (Z | +HH:MM | -HH:MM)
    if (t.size() < 20) return std::nullopt;
    if (!digits(t.substr(0, 4)) || t[4] != '-' || !digits(t.substr(5, 2)) || t[7] != '-' || !digits(t.substr(8, 2)) ||
        (t[10] != 'T' && t[10] != 't') || !digits(t.substr(11, 2)) || t[13] != ':' || !digits(t.substr(14, 2)) ||
        t[16] != ':' || !digits(t.substr(17, 2))) {
        return std::nullopt;
    }
    const year_month_day ymd{year{number(t.substr(0, 4))}, month{static_cast<unsigned>(number(t.substr(5, 2)))},
                             day{static_cast<unsigned>(number(t.substr(8, 2)))}};
    const int hh = number(t.substr(11, 2)), mm = number(t.substr(14, 2)), ss = number(t.substr(17, 2));
    if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    std::string_view rest = t.substr(19);
    if (!rest.empty() && rest.front() == '.') {
        std::size_t n = 1;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        if (n == 1) return std::nullopt;
        rest.remove_prefix(n);
    }
    seconds offset{0};
    if (rest == "Z" || rest == "z") {
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest.substr(1, 2)) && rest[3] == ':' &&
               digits(rest.substr(4, 2))) {
        const int oh = number(rest.substr(1, 2)), om = number(rest.substr(4, 2));
        if (oh > 23 || om > 59) return std::nullopt;
        offset = hours{oh} + minutes{om};
        if (rest[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    return sys_days{ymd} + hours{hh} + minutes{mm} + seconds{std::min(ss, 59)} - offset;
}

std::string format_rfc3339(http::CookieTime time) {
    const auto d = floor<days>(time);
    const year_month_day ymd{d};
    const hh_mm_ss hms{time - d};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::string cookie_file_text(const http::CookieJar& jar, http::CookieTime now) {
    ordered list = ordered::array();
    for (const auto& c : jar.cookies()) {
        if (!c.expiry || c.is_expired(now)) continue;
        ordered item = ordered::object();
        item["raw_cookie"] = http::set_cookie_text(c);
        item["path"] = ordered::array({c.path, c.path_from_attribute});
        item["domain"] = ordered::object({{c.host_only ? "HostOnly" : "Suffix", c.domain}});
        item["expires"] = ordered::object({{"AtUtc", format_rfc3339(*c.expiry)}});
        list.push_back(std::move(item));
    }
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<http::CookieJar> parse_cookie_file(std::string_view text, http::CookieTime now) {
    auto doc = json::parse_value(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    http::CookieJar jar;
    for (const auto& item : *doc) {
        auto element = read_element(item);
        if (element.malformed) return std::nullopt;
        if (!element.cookie || element.cookie->is_expired(now)) continue;
        // Past the jar's caps the oldest entries make room; an oversized one is dropped.
        (void)jar.insert(std::move(*element.cookie), now);
    }
    return jar;
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& target, std::string_view bytes) {
    auto done = files::replace_file(target, bytes, "tmp", std::nullopt, files::FileMode::owner_only);
    if (!done) return std::unexpected(os_error_text(done.error().code.value()));
    return {};
}

}  // namespace velq::api_client
