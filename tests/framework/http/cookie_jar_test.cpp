#include "framework/http/cookie_jar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace velq::http {
namespace {

using namespace std::chrono;

const CookieTime kNow = sys_days{2026y / 3 / 1} + 8h;

bool holds(const CookieJar& jar, std::string_view name) {
    return std::any_of(jar.cookies().begin(), jar.cookies().end(), [&](const Cookie& c) { return c.name == name; });
}

// The suffix cases of the storage rules are rows of the jar's table in the cookie file's tests.
TEST(CookieJar, SuffixCookieCannotFixAnotherSitesSession) {
    // Set from one .com site, it would go to every other, ahead of their session cookie
    // wherever its path is longer.
    CookieJar jar;
    ASSERT_TRUE(jar.store("https://api.service.com/v1/login", "sid=real; Path=/", kNow));
    EXPECT_FALSE(jar.store("https://evil.com/", "sid=fixed; Domain=com; Path=/v1", kNow));
    EXPECT_EQ(jar.header_for("https://api.service.com/v1/userinfo", kNow), "sid=real");
    // A suffix cookie the host kept as its own goes to no other site under that suffix.
    ASSERT_TRUE(jar.store("https://github.io/", "g=1; Domain=github.io", kNow));
    EXPECT_EQ(jar.header_for("https://github.io/", kNow), "g=1");
    EXPECT_EQ(jar.header_for("https://user.github.io/", kNow), "");
}

TEST(CookieJar, ControlCharactersRefuseTheCookieTabIsKept) {
    struct Case {
        const char* name;
        std::string set_cookie;
        bool stored;
    };
    const Case cases[] = {
        {"CR in the value", "a=b\rc", false},
        {"LF in the value", "a=b\nc", false},
        {"CR LF and a header after it", "a=b\r\nX-Injected: 1", false},
        {"NUL in the value", std::string("a=b\0c", 5), false},
        {"NUL in the name", std::string("a\0x=b", 5), false},
        {"DEL in the value", "a=b\x7F", false},
        {"0x01 in the name", std::string(1, '\x01') + "a=b", false},
        {"0x1F in the value", "a=b\x1F", false},
        {"CR in an attribute", "a=b; Path=/x\ry", false},
        {"tab inside the value", "a=b\tc", true},
        {"plain value", "a=bc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_set_cookie(c.set_cookie).has_value(), c.stored);
        CookieJar jar;
        EXPECT_EQ(jar.store("https://h.test/", c.set_cookie, kNow), c.stored);
        EXPECT_EQ(jar.cookies().size(), c.stored ? 1u : 0u);
    }
    CookieJar jar;
    ASSERT_TRUE(jar.store("https://h.test/", "a=b\tc", kNow));
    EXPECT_EQ(jar.header_for("https://h.test/", kNow), "a=b\tc");
}

// RFC 6265 section 6.1's minimums are the caps: 4096 bytes a cookie (name, value and
// attributes), 50 a registrable domain, 3000 in all.
TEST(CookieJar, SizeCapCountsNameValueAndAttributes) {
    const std::string url = "https://h.test/";
    const std::string path = "; Path=/";
    struct Case {
        const char* name;
        std::string set_cookie;
        bool stored;
    };
    const Case cases[] = {
        {"exactly 4096 bytes", "a=" + std::string(kMaxCookieBytes - 2 - path.size(), 'v') + path, true},
        {"one byte more, in an attribute", "a=" + std::string(kMaxCookieBytes - 2 - path.size(), 'v') + "; Path=/x",
         false},
        {"name and value alone over", std::string(kMaxCookieBytes, 'n') + "=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CookieJar jar;
        EXPECT_EQ(jar.store(url, c.set_cookie, kNow), c.stored);
        EXPECT_EQ(jar.cookies().size(), c.stored ? 1u : 0u);
    }
    // An oversized new value leaves the old cookie as it was.
    CookieJar jar;
    ASSERT_TRUE(jar.store(url, "a=old", kNow));
    EXPECT_FALSE(jar.store(url, "a=" + std::string(kMaxCookieBytes, 'v'), kNow));
    EXPECT_EQ(jar.header_for(url, kNow), "a=old");
}

TEST(CookieJar, FloodOfOneSiteIsBoundedOldestFirst) {
    CookieJar jar;
    ASSERT_TRUE(jar.store("https://api.example.com/", "sid=early; Max-Age=3600", kNow));
    // Sibling host names share example.com's quota.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(
            jar.store(fmt::format("https://h{}.example.com/", i % 7), fmt::format("f{}=1; Max-Age=3600", i), kNow));
    }
    EXPECT_EQ(jar.cookies().size(), kMaxCookiesPerDomain);
    EXPECT_FALSE(holds(jar, "sid")) << "the oldest goes first";
    EXPECT_FALSE(holds(jar, "f149"));
    EXPECT_TRUE(holds(jar, "f150"));
    EXPECT_TRUE(holds(jar, "f199"));

    // The session cookie set after the flood survives it; another site keeps its own quota.
    ASSERT_TRUE(jar.store("https://api.example.com/", "sid=late; Max-Age=3600", kNow));
    ASSERT_TRUE(jar.store("https://other.test/", "o=1", kNow));
    EXPECT_EQ(jar.cookies().size(), kMaxCookiesPerDomain + 1);
    EXPECT_EQ(jar.header_for("https://api.example.com/", kNow), "sid=late");
    EXPECT_FALSE(holds(jar, "f150"));
    EXPECT_EQ(jar.header_for("https://other.test/", kNow), "o=1");

    // A new value for a held cookie replaces it and evicts nothing.
    ASSERT_TRUE(jar.store("https://h3.example.com/", "f199=2; Max-Age=3600", kNow));
    EXPECT_EQ(jar.cookies().size(), kMaxCookiesPerDomain + 1);
    EXPECT_TRUE(holds(jar, "f151"));

    // A full domain gives up an expired cookie before the oldest live one.
    const auto later = kNow + 10s;
    CookieJar aging;
    for (std::size_t i = 0; i < kMaxCookiesPerDomain; ++i) {
        ASSERT_TRUE(aging.store("https://h.test/", fmt::format("c{}=1{}", i, i == 10 ? "; Max-Age=5" : ""), kNow));
    }
    ASSERT_TRUE(aging.store("https://h.test/", "new=1", later));
    EXPECT_FALSE(holds(aging, "c10"));
    EXPECT_TRUE(holds(aging, "c0"));
    EXPECT_TRUE(holds(aging, "new"));
}

TEST(CookieJar, FloodAcrossSitesIsBoundedInTotal) {
    CookieJar jar;
    const std::size_t sites = kMaxCookies / kMaxCookiesPerDomain + 10;
    for (std::size_t s = 0; s < sites; ++s) {
        for (std::size_t i = 0; i < kMaxCookiesPerDomain; ++i) {
            ASSERT_TRUE(jar.store(fmt::format("https://site{}.test/", s), fmt::format("c{}=1", i), kNow));
        }
    }
    EXPECT_EQ(jar.cookies().size(), kMaxCookies);
    EXPECT_EQ(jar.header_for("https://site0.test/", kNow), "") << "the first sites' cookies were the oldest";
    EXPECT_NE(jar.header_for(fmt::format("https://site{}.test/", sites - 1), kNow), "");

    ASSERT_TRUE(jar.store("https://api.service.test/", "sid=1", kNow));
    EXPECT_EQ(jar.cookies().size(), kMaxCookies);
    EXPECT_EQ(jar.header_for("https://api.service.test/", kNow), "sid=1");
}

}  // namespace
}  // namespace velq::http
