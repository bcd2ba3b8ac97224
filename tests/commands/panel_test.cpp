/*
 * Checks the rules for opening the web panel: which address it gets, which cookies go with it,
 * where it may navigate and which links may be handed to the system. A target is first built from
 * the API base and a path, and the cookie tests feed that target to the cookie filter together
 * with a jar. The navigation guard and the check for external links work on the address text
 * alone. All of it runs without a window or a network.
 */
#include "commands/panel.hpp"

#include <gtest/gtest.h>

#include "framework/qt/opener.hpp"

namespace velq::commands {
namespace {

TEST(PanelTarget, SchemeAndHostOfTheBaseWithThePath) {
    struct Case {
        std::string base, path;
        std::expected<std::string, std::string> want;
    };
    // The result is the base's scheme and host, a slash and the path as given. Port 8443 and
    // /base/ are dropped, and a path that brings its own slash yields "//orders". Dot segments are
    // refused in encoded form too, so a/%2E%2E/b fails like "../../etc".
    const Case cases[] = {
        {"https://api.example.com:8443/base/", "account/orders", "https://api.example.com/account/orders"},
        {"https://api.example.com", "/orders", "https://api.example.com//orders"},
        {"https://api.example.com", "", "https://api.example.com/"},
        {"https://api.example.com", "user?tab=1#top", "https://api.example.com/user?tab=1#top"},
        {"http://127.0.0.1:4000", "x", "http://127.0.0.1/x"},
        {"", "x", std::unexpected(std::string("API base not discovered"))},
        {"mailto:someone@example.com", "x", std::unexpected(std::string("no host in base URL"))},
        // A host the parser splits inside its name ("127.0.0.1" + ".example.com") names no host.
        {"https://127.0.0.1.example.com", "x", std::unexpected(std::string("no host in base URL"))},
        // The path stays a path under the base's host.
        {"https://api.example.com", "../../etc",
         std::unexpected(std::string("invalid panel path: \"..\" segments are not allowed"))},
        {"https://api.example.com", "a/%2E%2E/b",
         std::unexpected(std::string("invalid panel path: \"..\" segments are not allowed"))},
        {"https://api.example.com", "javascript:alert(1)",
         std::unexpected(std::string("invalid panel path: a scheme is not allowed"))},
        {"https://api.example.com", "\\\\evil.example",
         std::unexpected(std::string("invalid panel path: characters not allowed in a path"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.path);
        auto got = panel_target(c.base, c.path);
        // A case holds either the wanted address or the wanted error text, and this picks which
        // side to compare.
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->url, *c.want);
        } else {
            ASSERT_FALSE(got.has_value()) << got->url;
            EXPECT_EQ(got.error(), c.want.error());
        }
    }
    // Only the failure is fixed here, not its wording.
    EXPECT_FALSE(panel_target("not a url at all", "x").has_value());
}

TEST(PanelCookies, OnlyTheBasesHostGetsItsCookiesAsSessionCookies) {
    const auto target = panel_target("https://api.example.com/v", "p");
    ASSERT_TRUE(target.has_value());
    using api_client::ExportedCookie;
    const std::vector<ExportedCookie> jar = {
        {"sid", "1", "example.com", "/v1", true, true, "example.com", false},
        {"host", "2", std::nullopt, std::nullopt, false, false, "api.example.com", true},
        {"other", "3", "other.test", "/", false, false, "other.test", false},
        {"sibling", "4", std::nullopt, "/", false, false, "www.example.com", true},
    };
    const auto cookies = panel_cookies(jar, *target);
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0].name, "sid");
    // The cookie is handed over for the panel's host, not for the wider example.com it had in the
    // jar.
    EXPECT_EQ(cookies[0].domain, "api.example.com");
    EXPECT_EQ(cookies[0].path, "/v1");
    EXPECT_TRUE(cookies[0].secure);
    EXPECT_TRUE(cookies[0].http_only);
    // The origin is scheme and host with a root path; the base's /v is not part of it.
    EXPECT_EQ(cookies[0].origin, "https://api.example.com/");
    EXPECT_EQ(cookies[1].name, "host");
    EXPECT_EQ(cookies[1].path, "/") << "no Path: the root";
    EXPECT_FALSE(cookies[1].secure);
}

// A cookie scoped to a public suffix reaches the panel only on that very host, as in the jar.
TEST(PanelCookies, SuffixScopedCookiesOnlyOnTheSuffixHostItself) {
    using api_client::ExportedCookie;
    struct Case {
        const char* base;
        const char* scope;
        bool handed;
    };
    for (const Case c :
         {Case{"https://api.example.com", "com", false}, Case{"https://api.example.com", "COM", false},
          Case{"https://x.co.uk", "co.uk", false}, Case{"https://user.github.io", "github.io", false},
          Case{"https://www.example.com", "example.com", true}, Case{"https://github.io", "github.io", true}}) {
        SCOPED_TRACE(std::string(c.base) + " " + c.scope);
        auto target = panel_target(c.base, "p");
        ASSERT_TRUE(target.has_value()) << target.error();
        const std::vector<ExportedCookie> jar = {{"sid", "1", c.scope, "/", true, true, c.scope, false}};
        EXPECT_EQ(panel_cookies(jar, *target).size(), c.handed ? 1u : 0u);
    }
}

TEST(PanelNavigation, AboutHttpsAndPlainHttpOnlyOnLoopback) {
    for (const char* ok :
         {"about:blank", "https://api.example.com/x", "HTTPS://api.example.com", "http://127.0.0.1/user",
          "http://127.3.4.5:8080/x?y#z", "http://[::1]/", "http://localhost/", "HTTP://LOCALHOST/a"}) {
        EXPECT_TRUE(panel_navigation_guard(ok)) << ok;
    }
    for (const char* bad :
         {"http://api.example.com/", "http://127.0.0.1.example.com/", "http://localhost.example/", "http://128.0.0.1/",
          "http://[::2]/", "http://127.0.0.1@evil.example/", "http:127.0.0.1/x", "http://user@10.0.0.1/",
          "javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", "ws://127.0.0.1/", ""}) {
        EXPECT_FALSE(panel_navigation_guard(bad)) << bad;
    }
}

TEST(PanelCookies, NoneForPlainHttpOffLoopback) {
    using api_client::ExportedCookie;
    // One secure and one plain cookie, so the result shows that both are handed over or neither.
    const std::vector<ExportedCookie> jar = {
        {"sid", "1", std::nullopt, "/", true, true, "", true},
        {"lang", "2", std::nullopt, "/", false, false, "", true},
    };
    struct Case {
        const char* base;
        std::size_t handed;
    };
    for (const Case c : {Case{"https://api.example.com", 2}, Case{"http://127.0.0.1:8080", 2},
                         Case{"http://localhost", 2}, Case{"http://api.example.com", 0}, Case{"http://10.0.0.1", 0}}) {
        SCOPED_TRACE(c.base);
        auto target = panel_target(c.base, "p");
        ASSERT_TRUE(target.has_value()) << target.error();
        std::vector<ExportedCookie> scoped = jar;
        // Scoping the copy to the target's own host makes the scope match every time, which leaves
        // scheme and host as the only reasons to withhold a cookie.
        for (auto& cookie : scoped) cookie.scope = target->host;
        EXPECT_EQ(panel_cookies(scoped, *target).size(), c.handed);
    }
}

TEST(OpenExternal, HttpHttpsAndMailtoOnly) {
    for (const char* ok : {"https://example.com/x", "http://example.com", "mailto:someone@example.com", "MAILTO:a@b"}) {
        EXPECT_TRUE(shell::check_openable_address(ok).has_value()) << ok;
    }
    // A permitted scheme is not enough: mailto needs an address after the colon, and that address
    // may not contain a space.
    for (const char* bad :
         {"file:///etc/passwd", "javascript:alert(1)", "mailto:", "mailto:a b@c", "smb://host/share", ""}) {
        EXPECT_FALSE(shell::check_openable_address(bad).has_value()) << bad;
    }
    EXPECT_EQ(shell::check_openable_address("file:///etc/passwd").error(),
              "cannot open URL: only http, https and mailto URLs are allowed");
}

}  // namespace
}  // namespace velq::commands
