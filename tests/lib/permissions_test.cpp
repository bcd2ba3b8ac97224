/*
 * Checks how the program decides which command a page may run, where a page may navigate and which
 * content policy goes into its HTML. The access tests pass a permission set, a caller and a
 * command key to one decision function and compare the kind of access and, for most refusals, the
 * exact message. The set comes from the built application context, from the program's own builder,
 * from a hand-made example or from the framework default. The page tests call functions that take
 * plain values, so no window or browser is started; the last one derives its expected policy from
 * the embedded page itself.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/assets/csp.hpp"
#include "framework/assets/serve.hpp"
#include "framework/qt/acl.hpp"
#include "framework/qt/page_policy.hpp"
#include "lib/app_context.hpp"
#include "lib/embedded_assets.hpp"
#include "lib/permissions.hpp"

namespace velq::lib {
namespace {

using shell::Access;
using shell::Caller;
using shell::PageContext;

// One row of the access table. The command is the full key as the page sends it, with spaces and
// letter case kept, because the lookup compares it exactly.
struct Case {
    const char* command;
    Caller caller;
    Access access;
    // Granted rows hold an empty string, which is compared as well, so a granted decision must
    // carry no message.
    const char* error;  // for Refused
};

// A caller is a window label, a web view label and the origin of the page, in that order. The
// first two constants differ only in origin, so a different answer between them can come only from
// that.
const Caller kMain{"main", "main", PageContext::Local};
const Caller kMainRemote{"main", "main", PageContext::Remote};
const Caller kPanel{"panel", "panel", PageContext::Local};

// The wording of a refusal depends on the order of the checks. A local page asking for an unknown
// key such as "plugin:nope|listen" hears "not found", while a remote page asking for
// "plugin:nope|x" hears "not allowed": the origin is judged before the key is looked up, so a
// remote page doesn't learn which commands exist.
TEST(PermissionSet, DecisionsForThePagesOfTheProgram) {
    // The set as the program hands it to the shell: the one in the application context.
    const auto context = build_app_context(WEB_ASSET_TABLE);
    // The next line binds a reference into the context, so a failed build has to end the test
    // here.
    ASSERT_TRUE(context) << context.error();
    const shell::PermissionSet& set = context->permissions;
    const std::vector<Case> cases = {
        // Program commands are not tested, known to the dispatcher or not.
        {"get_app_config", kMain, Access::Program, ""},
        {"check_for_update", kMain, Access::Program, ""},
        {"no_such_command", kMain, Access::Program, ""},
        // The two framework commands the interface uses.
        {"plugin:event|listen", kMain, Access::Framework, ""},
        {"plugin:event|unlisten", kMain, Access::Framework, ""},
        // Known framework commands that are not granted.
        {"plugin:event|emit", kMain, Access::Refused, "Command plugin:event|emit not allowed by ACL"},
        {"plugin:opener|open_path", kMain, Access::Refused, "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:opener|open_url", kMain, Access::Refused, "Command plugin:opener|open_url not allowed by ACL"},
        {"plugin:shell|execute", kMain, Access::Refused, "Command plugin:shell|execute not allowed by ACL"},
        {"plugin:shell|spawn", kMain, Access::Refused, "Command plugin:shell|spawn not allowed by ACL"},
        {"plugin:shell|kill", kMain, Access::Refused, "Command plugin:shell|kill not allowed by ACL"},
        {"plugin:shell|open", kMain, Access::Refused, "Command plugin:shell|open not allowed by ACL"},
        {"plugin:updater|check", kMain, Access::Refused, "Command plugin:updater|check not allowed by ACL"},
        {"plugin:updater|download", kMain, Access::Refused, "Command plugin:updater|download not allowed by ACL"},
        {"plugin:updater|install", kMain, Access::Refused, "Command plugin:updater|install not allowed by ACL"},
        {"plugin:updater|download_and_install", kMain, Access::Refused,
         "Command plugin:updater|download_and_install not allowed by ACL"},
        {"plugin:window|title", kMain, Access::Refused, "Command plugin:window|title not allowed by ACL"},
        // Framework commands that do not exist; keys compare exactly.
        {"plugin:nope|listen", kMain, Access::Refused, "Command plugin:nope|listen not found"},
        {"plugin:event|listen ", kMain, Access::Refused, "Command plugin:event|listen  not found"},
        {"plugin:Event|listen", kMain, Access::Refused, "Command plugin:Event|listen not found"},
        {"plugin:", kMain, Access::Refused, "Command plugin: not found"},
        // Another window gets no framework command.
        {"plugin:event|listen", kPanel, Access::Refused, "Command plugin:event|listen not allowed by ACL"},
        // A page that is not the app's own gets nothing, the program's commands included.
        {"get_app_config", kMainRemote, Access::Refused, "Command get_app_config not allowed by ACL"},
        {"plugin:event|listen", kMainRemote, Access::Refused, "Command plugin:event|listen not allowed by ACL"},
        {"plugin:nope|x", kMainRemote, Access::Refused, "Command plugin:nope|x not allowed by ACL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + c.caller.window +
                     (c.caller.context == PageContext::Local ? " (local)" : " (remote)"));
        const shell::AccessDecision decision = shell::check_access(set, c.caller, c.command);
        EXPECT_EQ(decision.access, c.access);
        EXPECT_EQ(decision.error, c.error);
    }
}

TEST(PermissionSet, GrantsOnlyTheEventCommandsToMainAndKnowsTheRest) {
    const shell::PermissionSet set = permission_set();
    // With this flag off, a program command passes without being listed. The next test turns it on
    // and an unlisted "wave" is refused.
    EXPECT_FALSE(set.app_manifest);
    EXPECT_TRUE(set.denied.empty());
    // Keys are unique in the map, so two entries that each match one of the two names below mean
    // that both are present.
    ASSERT_EQ(set.allowed.size(), 2u);
    for (const auto& [key, grants] : set.allowed) {
        EXPECT_TRUE(key == "plugin:event|listen" || key == "plugin:event|unlisten") << key;
        // Must stop on a mismatch, because the lines below index the first grant.
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_EQ(grants[0].context, PageContext::Local);
    }
    // Every granted key is a known command, and keys are not listed twice.
    for (const auto& [key, grants] : set.allowed) EXPECT_TRUE(set.commands.contains(key)) << key;
    // The set drops duplicates: a key listed twice in the source list would leave the set smaller
    // than the list.
    EXPECT_EQ(set.commands.size(), framework_command_keys().size());
}

// Uses a hand-made set to reach rules the program's own set has no entries for: denials,
// wildcards, grants by web view and listed program commands.
TEST(PermissionSet, ProgramManifestAndDenialsAndPatterns) {
    shell::PermissionSet set;
    set.commands = {"plugin:window|title", "plugin:window|theme"};
    // A grant holds window patterns, web view patterns and the page origin. "ma*" covers both
    // "main" and "mainly", but the denial below names only "main", so "mainly" keeps the command.
    set.allowed["plugin:window|title"] = {{{"ma*"}, {}, PageContext::Local}};
    set.allowed["plugin:window|theme"] = {{{}, {"main"}, PageContext::Local}};
    set.allowed["greet"] = {{{"main"}, {}, PageContext::Local}};
    set.denied["plugin:window|title"] = {{{"main"}, {}, PageContext::Local}};
    set.app_manifest = true;

    EXPECT_EQ(shell::check_access(set, kMain, "plugin:window|title").error,
              "Command plugin:window|title not allowed by ACL");  // the denial wins
    EXPECT_EQ(shell::check_access(set, {"mainly", "x", PageContext::Local}, "plugin:window|title").access,
              Access::Framework);
    // The window "other" matches nothing here; one matching label, window or web view, is enough.
    EXPECT_EQ(shell::check_access(set, {"other", "main", PageContext::Local}, "plugin:window|theme").access,
              Access::Framework);  // by the web view's label
    EXPECT_EQ(shell::check_access(set, kMain, "greet").access, Access::Program);
    EXPECT_EQ(shell::check_access(set, kMain, "wave").error, "Command wave not allowed by ACL");

    // The pattern comes first, then the label. Matching is case-sensitive and must use up the
    // whole label.
    EXPECT_TRUE(shell::label_matches("main", "main"));
    EXPECT_FALSE(shell::label_matches("main", "main2"));
    EXPECT_FALSE(shell::label_matches("main", "Main"));
    EXPECT_TRUE(shell::label_matches("*", ""));
    // The last "c" has to end the label, so the stars may take "X" and "Yb", although a "b"
    // already appears earlier.
    EXPECT_TRUE(shell::label_matches("a*b*c", "aXbYbc"));
    // After "a", an empty star and "b", the "-" is left over, so there is no match.
    EXPECT_FALSE(shell::label_matches("a*b", "ab-"));

    // The framework's own default: the event commands for "main" only.
    const shell::PermissionSet fallback = shell::default_permission_set();
    EXPECT_EQ(shell::check_access(fallback, kMain, "plugin:event|listen").access, Access::Framework);
    EXPECT_EQ(shell::check_access(fallback, kPanel, "plugin:event|unlisten").access, Access::Refused);
    // The default set doesn't know this key at all, hence "not found", where the program's set
    // knows it and answers "not allowed".
    EXPECT_EQ(shell::check_access(fallback, kMain, "plugin:shell|kill").error, "Command plugin:shell|kill not found");
}

TEST(PagePolicy, NavigationStaysOnTheAppAndLinksGoToTheBrowser) {
    using shell::Navigation;
    struct Nav {
        const char* scheme;
        const char* host;
        const char* url;
        bool main_frame;
        bool link;
        Navigation expected;
    };
    // Scheme and host must both be the app's: its scheme with host "elsewhere" is refused. A web
    // address leaves for the browser only when a link was clicked in the main frame; clearing
    // either flag turns the same address into a refusal. The "about:" pages pass only inside a
    // frame.
    const std::vector<Nav> cases = {
        {"velquarrine", "localhost", "velquarrine://localhost/index.html", true, false, Navigation::Allow},
        {"velquarrine", "localhost", "velquarrine://localhost/settings", true, true, Navigation::Allow},
        {"velquarrine", "elsewhere", "velquarrine://elsewhere/", true, true, Navigation::Refuse},
        {"https", "example.com", "https://example.com/", true, true, Navigation::OpenExternally},
        {"http", "127.0.0.1", "http://127.0.0.1:8080/", true, true, Navigation::OpenExternally},
        {"http", "127.0.0.1", "http://127.0.0.1:8080/", true, false, Navigation::Refuse},   // script-driven
        {"https", "example.com", "https://example.com/", false, true, Navigation::Refuse},  // in a frame
        {"file", "", "file:///etc/passwd", true, true, Navigation::Refuse},
        {"data", "", "data:text/html,hi", true, true, Navigation::Refuse},
        {"javascript", "", "javascript:alert(1)", true, true, Navigation::Refuse},
        {"mailto", "", "mailto:a@b.c", true, true, Navigation::Refuse},
        {"about", "", "about:blank", true, false, Navigation::Refuse},
        {"about", "", "about:blank", false, false, Navigation::Allow},
        {"about", "", "about:srcdoc", false, false, Navigation::Allow},
        {"velquarrine", "localhost", "velquarrine://localhost/frame.html", false, false, Navigation::Allow},
    };
    for (const Nav& c : cases) {
        SCOPED_TRACE(std::string(c.url) + (c.main_frame ? " main" : " frame") + (c.link ? " link" : ""));
        // The values fill the request by position, and the two flags are neighbours of the same
        // type, so swapping them would still compile.
        EXPECT_EQ(shell::decide_navigation({c.scheme, c.host, c.url, c.main_frame, c.link}), c.expected);
    }
}

// A policy in a meta tag doesn't govern what precedes it, so it has to come before the first
// script.
TEST(PagePolicy, ContentPolicyGoesFirstIntoTheHead) {
    const std::string meta = R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'">)";
    struct Html {
        std::string in;
        std::string out;
    };
    // The tag goes right after the opening head tag, attributes included. "<header>" must not be
    // taken for it. Without a head it follows the doctype, and without either it starts the page.
    const std::vector<Html> cases = {
        {"<!doctype html><html><head><script>x()</script></head></html>",
         "<!doctype html><html><head>" + meta + "<script>x()</script></head></html>"},
        {"<HTML><HEAD lang=\"en\">\n<title>t</title></HEAD>",
         "<HTML><HEAD lang=\"en\">" + meta + "\n<title>t</title></HEAD>"},
        {"<html><header><head>", "<html><header><head>" + meta},
        {"<!DOCTYPE html><p>no head</p>", "<!DOCTYPE html>" + meta + "<p>no head</p>"},
        {"<p>bare</p>", meta + "<p>bare</p>"},
    };
    for (const Html& c : cases) EXPECT_EQ(shell::insert_content_policy(c.in, "default-src 'none'"), c.out);
    // An empty policy leaves the page unchanged.
    EXPECT_EQ(shell::insert_content_policy("<head>", ""), "<head>");
    // The attribute is in double quotes, so a raw quote in the policy would end it early.
    EXPECT_EQ(shell::insert_content_policy("<head>", "a\"b&c"),
              R"(<head><meta http-equiv="Content-Security-Policy" content="a&quot;b&amp;c">)");
}

TEST(PagePolicy, PolicyOfTheEmbeddedInterface) {
    const std::string policy = content_policy(WEB_ASSET_TABLE);
    const assets::Fetched page = assets::fetch(WEB_ASSET_TABLE, "/index.html");
    ASSERT_EQ(page.status, assets::FetchStatus::Found);
    const std::vector<std::string> inline_scripts = assets::inline_scripts(page.bytes);
    // Both entries are indexed below, so another inline script in the page stops the test here.
    ASSERT_EQ(inline_scripts.size(), 2u);  // the theme script and the start-up's first questions
    // Hashes are taken from the page as embedded, in page order, so editing a script's text needs
    // no change here.
    const std::string hashes = assets::csp_sha256(inline_scripts[0]) + " " + assets::csp_sha256(inline_scripts[1]);
    // Compared as a whole string: the order and spacing of the directives count too.
    EXPECT_EQ(policy, "default-src 'none'; script-src 'self' " + hashes +
                          "; style-src 'self'; font-src 'self'; img-src 'self' data: https:; connect-src 'self' "
                          "http://127.0.0.1:4788; base-uri 'none'; form-action 'none'");
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace velq::lib
