/*
 * Checks the cookie jar by itself first, then the JSON text it is saved as, and last the client
 * that loads and saves that file. The jar and file-text tests pass their own time into the calls,
 * so expiry follows from arithmetic on kNow and not from when the tests run. Several file tests
 * turn a jar into text, parse it back and judge the result by the Cookie header it would send,
 * which ties the layers together. The client test uses the real clock, since build_api_client and
 * the shared jar's header_for are given no time.
 */
#include "api_client/cookie_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "../support/scratch.hpp"
#include "api_client/api_client.hpp"
#include "auth/state/auth_state.hpp"
#include "framework/http/cookie_jar.hpp"

namespace velq::api_client {
namespace {

using namespace std::chrono;
using http::CookieJar;
using http::CookieTime;

// 08:00 UTC on 1 March 2026. Expected times are counted from here: Max-Age=3600 stored at kNow has
// to appear in the file as 09:00:00Z.
const CookieTime kNow = sys_days{2026y / 3 / 1} + 8h;

// Each case stores one Set-Cookie text in an empty jar, then compares the returned verdict with
// what the jar really holds, so a refusal that still left a cookie behind would fail.
TEST(CookieJar, StoresByTheStandardRules) {
    struct Case {
        std::string name;
        std::string url;
        std::string set_cookie;
        bool stored;
        std::string domain;
        // False when a Domain attribute widens the cookie to subdomains. It is true without one,
        // and also when Domain names a public suffix that is the host itself: github.io sending
        // Domain=.GitHub.io gets a cookie that stays with that host.
        bool host_only;
        // The Path attribute if it begins with a slash, otherwise the URL's path cut at its last
        // slash: /v1/login gives /v1, /a/b gives /a, and a bare / stays as it is.
        std::string path;
        // Kept apart from the path because the cookie file records it, as the second element of
        // its "path" pair.
        bool path_from_attribute;
    };
    const Case cases[] = {
        {"host only, default path", "http://api.example.com/v1/login", "a=1", true, "api.example.com", true, "/v1",
         false},
        {"leading dot domain", "http://api.example.com/", "a=1; Domain=.Example.com", true, "example.com", false, "/",
         false},
        {"foreign domain refused", "http://api.example.com/", "a=1; Domain=other.com", false, "", false, "", false},
        {"ip host with its own domain", "http://127.0.0.1:9/v1/x", "a=1; Domain=.127.0.0.1; Path=/", true, "127.0.0.1",
         false, "/", true},
        {"ip host does not suffix-match", "http://127.0.0.1/", "a=1; Domain=0.0.1", false, "", false, "", false},
        {"relative path attribute ignored", "http://h.test/a/b", "a=1; Path=rel", true, "h.test", true, "/a", false},
        {"no equals sign refused", "http://h.test/", "novalue", false, "", false, "", false},
        {"empty name refused", "http://h.test/", "=v", false, "", false, "", false},
        // A Domain that is a public suffix is refused unless it is the host itself.
        {"suffix com from a .com host", "https://x.com/", "a=1; Domain=com", false, "", false, "", false},
        {"suffix, leading dot and upper case", "https://www.x.com/", "a=1; Domain=.COM", false, "", false, "", false},
        {"two-label suffix", "https://x.co.uk/", "a=1; Domain=co.uk", false, "", false, "", false},
        {"two-label suffix, dotted, mixed case", "https://a.b.co.uk/", "a=1; Domain=.Co.Uk", false, "", false, "",
         false},
        {"wildcard suffix rule", "https://a.foo.kawasaki.jp/", "a=1; Domain=foo.kawasaki.jp", false, "", false, "",
         false},
        {"private suffix for its subdomain", "https://user.github.io/", "a=1; Domain=github.io", false, "", false, "",
         false},
        {"registrable domain under a private suffix", "https://a.user.github.io/", "a=1; Domain=.user.github.io", true,
         "user.github.io", false, "/", false},
        {"suffix equal to the host is the host's own", "https://github.io/", "a=1; Domain=.GitHub.io", true,
         "github.io", true, "/", false},
        {"host-only on a host that is a private suffix", "https://github.io/", "a=1", true, "github.io", true, "/",
         false},
        {"name under no listed suffix", "http://api.localhost/", "a=1; Domain=localhost", true, "localhost", false, "/",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CookieJar jar;
        EXPECT_EQ(jar.store(c.url, c.set_cookie, kNow), c.stored);
        // An assertion, not an expectation: front() below must not be reached on an empty jar.
        ASSERT_EQ(jar.cookies().size(), c.stored ? 1u : 0u);
        if (!c.stored) continue;
        const auto& got = jar.cookies().front();
        EXPECT_EQ(got.domain, c.domain);
        EXPECT_EQ(got.host_only, c.host_only);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(got.path_from_attribute, c.path_from_attribute);
    }
}

// One jar holds cookies that differ in path, domain, scheme or lifetime, and each request below
// leaves out those whose condition it fails.
TEST(CookieJar, SendsMatchingUnexpiredCookiesLongestPathFirst) {
    CookieJar jar;
    const std::string set = "https://api.example.com/v1/login";
    ASSERT_TRUE(jar.store(set, "root=1; Path=/", kNow));
    ASSERT_TRUE(jar.store(set, "v1=2; Path=/v1", kNow));
    ASSERT_TRUE(jar.store(set, "wide=3; Domain=example.com; Path=/", kNow));
    ASSERT_TRUE(jar.store(set, "sec=4; Secure; Path=/", kNow));
    ASSERT_TRUE(jar.store(set, "short=5; Max-Age=10; Path=/", kNow));

    // v1 leads for its longer path although it was stored second; the four with path / follow in
    // the order they were stored.
    EXPECT_EQ(jar.header_for("https://api.example.com/v1/userinfo", kNow), "v1=2; root=1; wide=3; sec=4; short=5");
    // A path matches at a slash boundary, not as a bare text prefix, so /v1 does not cover /v10.
    EXPECT_EQ(jar.header_for("https://api.example.com/v10", kNow), "root=1; wide=3; sec=4; short=5");
    EXPECT_EQ(jar.header_for("http://api.example.com/", kNow), "root=1; wide=3; short=5") << "Secure needs https";
    // The other four carry no Domain and belong to api.example.com alone; wide was set for
    // example.com and reaches its sibling host.
    EXPECT_EQ(jar.header_for("https://www.example.com/", kNow), "wide=3");
    // One second past the Max-Age=10 of short, counted from the time it was stored.
    EXPECT_EQ(jar.header_for("https://api.example.com/", kNow + 11s), "root=1; wide=3; sec=4");
    // The expired cookie is still held (it is exported), only no longer sent.
    EXPECT_EQ(jar.cookies().size(), 5u);

    // Max-Age 0 deletes; a new value replaces in place.
    jar.store(set, "root=; Max-Age=0; Path=/", kNow);
    jar.store(set, "v1=new; Path=/v1", kNow);
    EXPECT_EQ(jar.header_for("https://api.example.com/v1/x", kNow), "v1=new; wide=3; sec=4; short=5");

    // Secure cookies go to loopback hosts over plain http, as browsers treat them.
    CookieJar local;
    ASSERT_TRUE(local.store("http://127.0.0.1:4000/", "s=1; Secure", kNow));
    EXPECT_EQ(local.header_for("http://127.0.0.1:4000/", kNow), "s=1");
    // A host that only begins with a loopback address is another host: it gets nothing, and
    // cannot set cookies for 127.0.0.1.
    EXPECT_EQ(local.header_for("http://127.0.0.1.example.com/", kNow), "");
    EXPECT_EQ(local.header_for("http://127.0.0.1.example.com:4000/", kNow), "");
    EXPECT_FALSE(local.store("http://127.0.0.1.example.com/", "t=2", kNow));
    // The refused store must neither have added t nor disturbed s.
    EXPECT_EQ(local.header_for("http://127.0.0.1:4000/", kNow), "s=1");
}

TEST(CookieJar, DatesAndSetCookieText) {
    // The same instant in the three forms HTTP dates can take: the current fixed form, the older
    // one with dashes and a two-digit year, where 15 means 2015, and the C asctime form, which
    // names no zone and is read as UTC.
    EXPECT_EQ(http::parse_cookie_date("Wed, 21 Oct 2015 07:28:00 GMT"), sys_days{2015y / 10 / 21} + 7h + 28min);
    EXPECT_EQ(http::parse_cookie_date("Wednesday, 21-Oct-15 07:28:00 GMT"), sys_days{2015y / 10 / 21} + 7h + 28min);
    EXPECT_EQ(http::parse_cookie_date("Wed Oct 21 07:28:00 2015"), sys_days{2015y / 10 / 21} + 7h + 28min);
    EXPECT_FALSE(http::parse_cookie_date("tomorrow").has_value());
    EXPECT_EQ(http::imf_fixdate(sys_days{1994y / 11 / 6} + 8h + 49min + 37s), "Sun, 06 Nov 1994 08:49:37 GMT");

    // Attribute names are given in lower case and out of order on purpose. Writing them back uses
    // standard spelling and one fixed order, and drops the unknown attribute, so equal cookies
    // give equal text. The leading dot of the domain survives here, unlike in the jar's own domain
    // field.
    auto c = http::parse_set_cookie(
        "sid=abc; expires=Sun, 06 Nov 2044 08:49:37 GMT; max-age=60; domain=.example.com; path=/v1; secure; "
        "samesite=lax; partitioned; httponly; unknown=1");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(http::set_cookie_text(*c),
              "sid=abc; HttpOnly; SameSite=Lax; Partitioned; Secure; Path=/v1; Domain=.example.com; Max-Age=60; "
              "Expires=Sun, 06 Nov 2044 08:49:37 GMT");
}

// Compares whole text, so key order, indentation and the final newline are all part of what is
// checked.
TEST(CookieFile, ExactBytesKeepOnlyUnexpiredCookiesWithAnExpiry) {
    CookieJar jar;
    const std::string url = "http://127.0.0.1:8080/v1/login";
    jar.store(url, "uid=7; Max-Age=3600; Path=/; Domain=.127.0.0.1; HttpOnly; SameSite=Lax", kNow);
    jar.store(url, "session=s1; Expires=Sun, 31 Jan 2027 08:05:00 GMT; HttpOnly; Secure; SameSite=Strict", kNow);
    jar.store(url, "lang=zh; Path=/", kNow);            // no expiry: never written
    jar.store(url, "gone=1; Max-Age=5; Path=/", kNow);  // expired by the time of the write

    // raw_cookie repeats the attributes as they were sent, while the other keys hold what the jar
    // worked out: Domain=.127.0.0.1 becomes Suffix without the dot, a missing Domain becomes
    // HostOnly, and the missing Path of session becomes /v1 with false.
    const std::string want = R"([
  {
    "raw_cookie": "uid=7; HttpOnly; SameSite=Lax; Path=/; Domain=.127.0.0.1; Max-Age=3600",
    "path": [
      "/",
      true
    ],
    "domain": {
      "Suffix": "127.0.0.1"
    },
    "expires": {
      "AtUtc": "2026-03-01T09:00:00Z"
    }
  },
  {
    "raw_cookie": "session=s1; HttpOnly; SameSite=Strict; Secure; Expires=Sun, 31 Jan 2027 08:05:00 GMT",
    "path": [
      "/v1",
      false
    ],
    "domain": {
      "HostOnly": "127.0.0.1"
    },
    "expires": {
      "AtUtc": "2027-01-31T08:05:00Z"
    }
  }
]
)";
    // Ten seconds later gone, with its five, has expired. The expiry of uid is still 09:00:00Z,
    // because it was fixed when the cookie was stored and not when the file is written.
    EXPECT_EQ(cookie_file_text(jar, kNow + 10s), want);
    EXPECT_EQ(cookie_file_text(CookieJar{}, kNow), "[]\n");

    // Read back: the same cookies with their kept expiry (Max-Age is not counted again).
    auto back = parse_cookie_file(want, kNow + 10s);
    ASSERT_TRUE(back.has_value());
    // Were the Max-Age=3600 in raw_cookie counted again from the reading time, uid would now
    // expire at 09:00:10Z and the text would differ.
    EXPECT_EQ(cookie_file_text(*back, kNow + 10s), want);
    // session comes first for its longer path /v1, and goes out over plain http despite Secure
    // because the host is loopback.
    EXPECT_EQ(back->header_for("http://127.0.0.1:8080/v1/userinfo", kNow + 10s), "session=s1; uid=7");
}

// An expiry centuries away keeps its cookie: it is clamped to the last second of year 9999,
// which the file writes and reads back, instead of a year the reader refuses (which would drop
// the whole file and so the sign-in).
TEST(CookieFile, FarFutureExpiriesAreClampedAndSurviveARestart) {
    const std::string url = "http://127.0.0.1:8080/v1/login";
    const std::string latest = R"("AtUtc": "9999-12-31T23:59:59Z")";
    struct Case {
        std::string name;
        std::string set_cookie;  // stored, then written and read back
        std::string file;        // or read from this file
    };
    // An element left open just before its time value; the case that uses it appends the time and
    // the closing brackets.
    const std::string element_at =
        R"([{"raw_cookie":"sid=1","path":["/",false],"domain":{"HostOnly":"127.0.0.1"},"expires":{"AtUtc":")";
    // 400000000000 seconds is roughly 12,675 years, so counting from 2026 passes year 9999. The
    // larger values also test that the arithmetic stops at the limit and does not wrap round into
    // the past, which would delete the cookie.
    const Case cases[] = {
        {"Max-Age of 400000000000 seconds", "sid=1; Max-Age=400000000000", ""},
        {"Max-Age of 9999999999999 seconds", "sid=1; Max-Age=9999999999999", ""},
        {"Max-Age beyond 64 bits", "sid=1; Max-Age=99999999999999999999999", ""},
        {"Expires in the last second of 9999", "sid=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT", ""},
        {"file time carried into year 10000 by its offset", "", element_at + R"(9999-12-31T23:59:59-01:00"}}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CookieJar jar;
        if (c.file.empty()) {
            ASSERT_TRUE(jar.store(url, c.set_cookie, kNow));
        } else {
            // The limit has to hold on reading too: 23:59:59 at offset -01:00 is 00:59:59 UTC on
            // the first day of year 10000.
            auto read = parse_cookie_file(c.file, kNow);
            ASSERT_TRUE(read.has_value());
            jar = std::move(*read);
        }
        ASSERT_EQ(jar.cookies().size(), 1u);
        EXPECT_EQ(jar.cookies().front().expiry, http::kLatestCookieTime);
        const std::string text = cookie_file_text(jar, kNow);
        EXPECT_NE(text.find(latest), std::string::npos) << text;
        // The second half of the round trip: the clamped time must be one that the reader accepts,
        // and the cookie must still be sent.
        auto back = parse_cookie_file(text, kNow);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(back->header_for("http://127.0.0.1:8080/v1/userinfo", kNow), "sid=1");
    }
}

// Separates what refuses the whole text from what merely lowers the count. A malformed element or
// a second top-level value refuses it; an expired or repeated cookie is left out and parsing still
// succeeds.
TEST(CookieFile, ReadRules) {
    const std::string element =
        R"({"raw_cookie":"a=1","path":["/",false],"domain":{"HostOnly":"h.test"},"expires":{"AtUtc":"2030-01-31T08:05:00Z"}})";
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::size_t> cookies;  // none: the file is refused
    };
    const Case cases[] = {
        {"one array", "[" + element + "]", 1},
        {"object per line", element + "\n" + element + "\n", std::nullopt},
        {"empty array", "[]", 0},
        {"not JSON", "cookies", std::nullopt},
        {"bad raw cookie",
         R"([{"raw_cookie":"novalue","path":["/",false],"domain":{"HostOnly":"h"},"expires":"SessionEnd"}])",
         std::nullopt},
        {"bad time",
         R"([{"raw_cookie":"a=1","path":["/",false],"domain":{"HostOnly":"h"},"expires":{"AtUtc":"2030-01-31"}}])",
         std::nullopt},
        {"missing key", R"([{"raw_cookie":"a=1","path":["/",false],"expires":"SessionEnd"}])", std::nullopt},
        {"other offset and fraction",
         R"([{"raw_cookie":"a=1","path":["/",true],"domain":{"Suffix":"h"},"expires":{"AtUtc":"2030-01-31T16:05:00.25+08:00"}}])",
         1},
        {"session end and the other domain forms",
         R"([{"raw_cookie":"a=1","path":["/",false],"domain":"NotPresent","expires":"SessionEnd"},)"
         R"({"raw_cookie":"b=1","path":["/",false],"domain":"Empty","expires":"SessionEnd"}])",
         2},
        {"expired dropped",
         R"([{"raw_cookie":"a=1","path":["/",false],"domain":{"HostOnly":"h"},"expires":{"AtUtc":"2020-01-01T00:00:00Z"}}])",
         0},
        {"later duplicate replaces", "[" + element + "," + element + "]", 1},
        {"not UTF-8", "[\"\xff\"]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto jar = parse_cookie_file(c.text, kNow);
        // Whether there is a jar at all is settled first, so the count below is read only when
        // both sides have a value.
        ASSERT_EQ(jar.has_value(), c.cookies.has_value());
        if (jar) {
            EXPECT_EQ(jar->cookies().size(), *c.cookies);
        }
    }
    // 16:05 at +08:00 is 08:05 UTC. The quarter second is accepted on reading but not written.
    auto offset = parse_rfc3339("2030-01-31T16:05:00.25+08:00");
    ASSERT_TRUE(offset.has_value());
    EXPECT_EQ(format_rfc3339(*offset), "2030-01-31T08:05:00Z");
}

// An entry the jar would not hold is dropped and the rest of the file loads; one that is
// malformed still refuses the whole file.
TEST(CookieFile, EntriesTheJarRefusesAreDroppedAlone) {
    // Takes domain and expires as JSON text and parses them, so that they nest as objects and not
    // as quoted strings. The false in the path pair marks a path that did not come from an
    // attribute.
    const auto entry = [](std::string raw, std::string path, std::string domain, std::string expires) {
        return nlohmann::json{{"raw_cookie", raw},
                              {"path", {path, false}},
                              {"domain", nlohmann::json::parse(domain)},
                              {"expires", nlohmann::json::parse(expires)}};
    };
    const std::string later = R"({"AtUtc":"2030-01-31T08:05:00Z"})";
    const std::string host = R"({"HostOnly":"h.test"})";
    // Placed after the bad entry in each array, so finding it in the jar shows that loading went
    // on past the dropped one.
    const auto good = entry("good=1", "/", host, later);
    struct Case {
        std::string name;
        nlohmann::json bad;
        bool refused_whole = false;
    };
    // In the NUL case the length 5 is needed: without it the string would end at a=b, a valid
    // cookie. The Co.UK entry has no Domain in its raw text, so the domain key alone must be
    // enough to drop it, whatever its case. The last two entries break both kinds of rule, and
    // being malformed wins: the file is refused although the jar would have dropped the entry
    // anyway.
    const Case cases[] = {
        {"empty path", entry("a=1", "", host, later)},
        {"relative path", entry("a=1", "v1/x", host, later)},
        {"path after a space", entry("a=1", " /", host, later)},
        {"carriage return in the value", entry("a=b\rc", "/", host, later)},
        {"NUL in the value", entry(std::string("a=b\0c", 5), "/", host, later)},
        {"suffix domain", entry("a=1; Domain=com", "/", R"({"Suffix":"com"})", later)},
        {"two-label suffix domain", entry("a=1", "/", R"({"Suffix":"Co.UK"})", later)},
        {"larger than a cookie may be", entry("a=" + std::string(http::kMaxCookieBytes, 'v'), "/", host, later)},
        {"empty path, bad time", entry("a=1", "", host, R"({"AtUtc":"soon"})"), true},
        {"control character, no domain",
         nlohmann::json{{"raw_cookie", "a=\x01"}, {"path", {"/", false}}, {"expires", "SessionEnd"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto jar = parse_cookie_file(nlohmann::json::array({c.bad, good}).dump(), kNow);
        ASSERT_EQ(jar.has_value(), !c.refused_whole);
        if (!jar) continue;
        ASSERT_EQ(jar->cookies().size(), 1u);
        EXPECT_EQ(jar->cookies().front().name, "good");
        EXPECT_EQ(jar->header_for("https://h.test/x", kNow), "good=1");
    }

    // A host-only cookie of a host that is a suffix is that host's own, and kept.
    auto own = parse_cookie_file(
        nlohmann::json::array({entry("a=1", "/", R"({"HostOnly":"github.io"})", later)}).dump(), kNow);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->header_for("https://github.io/", kNow), "a=1");

    // A file over a cap keeps its last entries.
    nlohmann::json many = nlohmann::json::array();
    // Ten more than one domain may hold. The earliest are pushed out, c0 to c9, which leaves c10
    // in front.
    for (std::size_t i = 0; i < http::kMaxCookiesPerDomain + 10; ++i) {
        many.push_back(entry("c" + std::to_string(i) + "=1", "/", host, later));
    }
    auto capped = parse_cookie_file(many.dump(), kNow);
    ASSERT_TRUE(capped.has_value());
    ASSERT_EQ(capped->cookies().size(), http::kMaxCookiesPerDomain);
    EXPECT_EQ(capped->cookies().front().name, "c10");
}

// The steps build on each other: the file written in the middle is what the restart reads, and the
// same client is used again for the failing save.
TEST(CookieFile, ClientLoadsOnceSavesPrivatelyAndExportsEverything) {
    test::ScratchDir dir("velq-cookies");
    const auto path = dir / "cookies.json";

    // A malformed file gives an empty jar and stays as it was.
    test::write_file(path, "{\"not\":\"an array\"}\n");
    // A bad file is no error to the caller. Leaving its bytes alone matters, since overwriting it
    // on load would destroy whatever it held.
    auto api = build_api_client(path, ServiceSettings{});
    EXPECT_TRUE(export_cookies(api).empty());
    EXPECT_EQ(test::read_file(path), "{\"not\":\"an array\"}\n");

    // The third cookie expired after it was stored: held and exported, never written.
    CookieJar jar;
    // Real time, because the restart below judges expiry by its own clock; cookies dated from kNow
    // could already have run out.
    const auto now = http::cookie_now();
    const std::string url = "http://127.0.0.1:1/v1/login";
    jar.store(url, "kept=1; Max-Age=3600; Domain=.127.0.0.1; Path=/", now);
    jar.store(url, "session=2", now);
    // Stored as of ten seconds ago with one second to live, so the jar accepts it and it is
    // expired by now without any waiting.
    jar.store(url, "gone=3; Max-Age=1", now - 10s);
    // Swaps in the prepared jar for the empty one the client was built with; saving and exporting
    // below both go through it.
    api.cookies = std::make_shared<http::SharedCookieJar>(std::move(jar));
    ASSERT_TRUE(write_cookie_file(api, path).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask strips the file type bits from st_mode. What remains must be read and write for the
    // owner alone, as the file holds sign-in cookies.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing may be left under the temporary name once the write has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir / "cookies.tmp"));

    auto exported = export_cookies(api);
    ASSERT_EQ(exported.size(), 3u);
    EXPECT_EQ(exported[0].domain, "127.0.0.1") << "one leading dot removed";
    EXPECT_EQ(exported[0].path, "/");
    // session=2 was sent with neither Domain nor Path, and the export says so by leaving both
    // empty, not by filling in the host and the default path the jar uses for matching.
    EXPECT_EQ(exported[1].domain, std::nullopt);
    EXPECT_EQ(exported[1].path, std::nullopt);

    // A restart reads the file once: the session cookie is gone, the kept one is sent.
    auto again = build_api_client(path, ServiceSettings{});
    EXPECT_EQ(again.cookies->header_for("http://127.0.0.1:1/v1/userinfo"), "kept=1");

    // A missing folder fails at the open with the system's text, and sign-in's save only warns.
    const auto missing = dir / "no-such-folder" / "cookies.json";
    auto failed = write_cookie_file(api, missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
    // Uses the unreachable path for a sign-in state. save_cookies hands back no result to check,
    // so the test is that it returns normally and creates no file.
    auth::AuthState state(missing, api);
    auth::save_cookies(state);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace velq::api_client
