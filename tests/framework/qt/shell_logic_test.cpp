// Qt framework pieces that need no display: state registry, tray model, instance messages,
// paths, assets, command arguments, autostart entry, URL check, image loading.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../support/fixed_env.hpp"
#include "../../support/loaded_objects.hpp"
#include "../../support/scratch.hpp"
#include "framework/qt/answer_reuse.hpp"
#include "framework/qt/assets.hpp"
#include "framework/qt/autostart.hpp"
#include "framework/qt/command.hpp"
#include "framework/qt/opener.hpp"
#include "framework/qt/paths.hpp"
#include "framework/qt/qt_logging.hpp"
#include "framework/qt/single_instance.hpp"
#include "framework/qt/state.hpp"
#include "framework/qt/tray.hpp"

namespace velq::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---------------------------------------------------------------- state registry

struct Counter {
    int value = 0;
};
// Never registered by these tests, so looking it up takes the not-found paths.
struct Other {};

// A second registration of the same type returns false and leaves the first object in place, so
// the value reads 1 and not 2. fetch returns a reference to the kept object, which is why the 5
// written through it shows up in the next lookup.
TEST(StateRegistry, FirstRegistrationStaysAndFetchFindsItByType) {
    StateRegistry registry;
    EXPECT_EQ(registry.try_fetch<Counter>(), nullptr);
    EXPECT_TRUE(registry.register_state(std::make_shared<Counter>(Counter{1})));
    EXPECT_FALSE(registry.register_state(std::make_shared<Counter>(Counter{2})));
    EXPECT_EQ(registry.fetch<Counter>().value, 1);
    registry.fetch<Counter>().value = 5;
    EXPECT_EQ(registry.try_fetch<Counter>()->value, 5);
    EXPECT_EQ(registry.try_fetch<Other>(), nullptr);
}

// Eight threads race to register the same type, and exactly one of them may be told that it won.
// Two winners would mean that one caller goes on with an object the registry does not hold.
TEST(StateRegistry, ConcurrentRegistrationKeepsExactlyOne) {
    StateRegistry registry;
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // run; the registry and the counter are shared by reference.
        threads.emplace_back([&, i] {
            if (registry.register_state(std::make_shared<Counter>(Counter{i}))) ++won;
        });
    }
    // The count is final only after the joins, and the threads refer to locals of this test.
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
}

// Unlike try_fetch, which returns null, fetch treats an unregistered type as a programming error
// and ends the process. GoogleTest runs suites whose names end in DeathTest ahead of the others,
// before their threads exist.
TEST(StateRegistryDeathTest, FetchingAnUnregisteredStateAbortsNamingTheType) {
    StateRegistry registry;
    // The expected text is a regular expression matched against the child's stderr, so the
    // parentheses of the anonymous namespace are escaped.
    EXPECT_DEATH(registry.fetch<Other>(), "state not managed for type velq::shell::\\(anonymous namespace\\)::Other");
}

// ---------------------------------------------------------------- tray model

TrayConfig sample_tray() {
    TrayConfig config;
    config.id = "main-tray";
    config.tooltip = "Velquarrine";
    // The menu offers what the tests below need: plain items, separators, a submenu with two check
    // items and a disabled item, and an empty submenu to fill. Several tests rely on these exact
    // ids and on "quit" being last, so a change here reaches them.
    config.menu = {
        MenuEntry::item("show", "Show"),
        MenuEntry::separator(),
        MenuEntry::item("toggle_proxy", "Connect"),
        MenuEntry::submenu("proxy_modes", "Modes",
                           {MenuEntry::check("mode_rule", "Smart", true),
                            MenuEntry::check("mode_global", "Global", false),
                            MenuEntry::item("mode_advanced", "Advanced", false)}),
        MenuEntry::submenu("nodes", "Nodes", {}),
        MenuEntry::separator(),
        MenuEntry::item("quit", "Quit"),
    };
    return config;
}

// find_top looks at the top level alone, find_in looks inside one named submenu, and find reaches
// nested entries too. So mode_rule is missed by find_top but found by find, and mode_global is
// found in proxy_modes but not in nodes.
TEST(TrayModel, LookupByLevelAndChangesByIdWithKindChecks) {
    TrayIcon tray(sample_tray());
    EXPECT_EQ(tray.id(), "main-tray");
    EXPECT_TRUE(tray.find_top("toggle_proxy").has_value());
    EXPECT_FALSE(tray.find_top("mode_rule").has_value());  // not top level
    ASSERT_TRUE(tray.find_in("proxy_modes", "mode_global").has_value());
    EXPECT_FALSE(tray.find_in("nodes", "mode_global").has_value());
    EXPECT_EQ(tray.find("mode_rule")->kind, MenuKind::Check);

    ASSERT_TRUE(tray.set_text("toggle_proxy", "Disconnect").has_value());
    EXPECT_EQ(tray.find_top("toggle_proxy")->text, "Disconnect");
    ASSERT_TRUE(tray.set_enabled("nodes", false).has_value());
    EXPECT_FALSE(tray.find_top("nodes")->enabled);
    // Switching modes takes two calls here, one to clear the old entry and one to set the new one.
    ASSERT_TRUE(tray.set_checked("mode_rule", false).has_value());
    ASSERT_TRUE(tray.set_checked("mode_global", true).has_value());
    // is_checked returns a bool or an error, and comparing it with true holds only for a
    // successful read of true. An error therefore fails the check instead of passing as false.
    EXPECT_EQ(tray.is_checked("mode_global"), true);
    EXPECT_EQ(tray.is_checked("mode_rule"), false);

    // An unknown id and an id of the wrong kind give different messages, and both name the entry.
    // The kind check works per operation: "quit" exists, yet it can be neither read as a check
    // item nor appended to as a submenu.
    EXPECT_EQ(tray.set_checked("show", true).error(), "menu entry 'show' is not a check item");
    EXPECT_EQ(tray.set_text("missing", "x").error(), "menu entry 'missing' not found");
    EXPECT_EQ(tray.is_checked("quit").error(), "menu entry 'quit' is not a check item");
    EXPECT_EQ(tray.append("quit", MenuEntry::item("x", "x")).error(), "menu entry 'quit' is not a submenu");
    EXPECT_FALSE(tray.remove("missing").has_value());
}

TEST(TrayModel, AppendRemoveAndReplaceSubmenuEntriesInOrder) {
    TrayIcon tray(sample_tray());
    ASSERT_TRUE(tray.append("nodes", MenuEntry::check("node:a", "A", false)).has_value());
    ASSERT_TRUE(tray.append("nodes", MenuEntry::check("node:b", "B", true)).has_value());
    // auto makes a copy, so the vector stays usable whatever becomes of the result of find_top and
    // of the tray's own list.
    auto nodes = tray.find_top("nodes")->children;
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].id, "node:a");
    EXPECT_EQ(nodes[1].id, "node:b");

    ASSERT_TRUE(tray.remove("node:a").has_value());
    EXPECT_EQ(tray.find_top("nodes")->children.size(), 1u);
    // The whole list is replaced: node:b was still there after the removal above, and the
    // comparison with a one-entry vector shows that it is gone.
    ASSERT_TRUE(tray.set_children("nodes", {MenuEntry::item("empty", "(none)", false)}).has_value());
    EXPECT_EQ(tray.find_top("nodes")->children, std::vector<MenuEntry>{MenuEntry::item("empty", "(none)", false)});

    // An empty parent id stands for the top level, and the new entry goes after "quit", at the
    // end.
    ASSERT_TRUE(tray.append("", MenuEntry::item("extra", "Extra")).has_value());
    EXPECT_EQ(tray.menu().back().id, "extra");
}

TEST(TrayModel, ClickReachesHandlerOnlyForEnabledItemsAndFlipsCheckItems) {
    TrayIcon tray(sample_tray());
    std::vector<std::string> clicks;
    // The handler calls back into the tray, which would deadlock if click held a lock over the
    // call. It touches mode_rule only, and both ids that reach it, "quit" and "mode_global", set
    // that entry to false.
    tray.set_menu_handler([&](const std::string& id) {
        // The model is not locked while the handler runs.
        (void)tray.set_checked("mode_rule", id == "mode_rule");
        clicks.push_back(id);
    });
    EXPECT_TRUE(tray.click("quit"));
    EXPECT_FALSE(tray.click("mode_advanced"));  // disabled
    EXPECT_FALSE(tray.click("proxy_modes"));    // a submenu is not clickable
    EXPECT_FALSE(tray.click("missing"));
    // The handler never sets mode_global, so the true read next can come only from the flip that
    // click makes itself.
    EXPECT_TRUE(tray.click("mode_global"));
    EXPECT_EQ(tray.is_checked("mode_global"), true);
    EXPECT_EQ(tray.is_checked("mode_rule"), false);
    // "quit" was clickable at the start; once disabled, the same click returns false and does not
    // reach the handler, so the recorded list holds "quit" once.
    ASSERT_TRUE(tray.set_enabled("quit", false).has_value());
    EXPECT_FALSE(tray.click("quit"));
    EXPECT_EQ(clicks, (std::vector<std::string>{"quit", "mode_global"}));
}

TEST(TrayModel, ObserverHearsEveryChangeButNotReads) {
    TrayIcon tray(sample_tray());
    int calls = 0;
    tray.set_observer([&] { ++calls; });
    // Only the difference is compared later, so the test does not depend on the revision a new
    // tray starts with.
    auto before = tray.revision();
    (void)tray.find("show");
    (void)tray.menu();
    EXPECT_EQ(calls, 0);
    tray.set_tooltip("Velquarrine 2");
    tray.set_icon(Image{"icons/tray/tray-icon-blue.png", "png", 16, 16});
    (void)tray.set_text("show", "Show window");
    (void)tray.set_text("missing", "x");  // failed change: no notice
    // Tooltip, icon and the first set_text make three notices; the two reads before them and the
    // set_text on an unknown id add none. The revision moves in step with the notices.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(tray.revision(), before + 3);
    EXPECT_EQ(tray.icon().path, "icons/tray/tray-icon-blue.png");
    EXPECT_EQ(tray.tooltip(), "Velquarrine 2");
}

// The node list is set again every minute: the same list again is no change, any difference is.
TEST(TrayModel, ASubmenuSetToTheSameEntriesIsNoChange) {
    TrayIcon tray(sample_tray());
    int calls = 0;
    tray.set_observer([&] { ++calls; });
    const std::vector<MenuEntry> nodes{MenuEntry::item("a", "A"), MenuEntry::item("b", "B — 12ms")};
    ASSERT_TRUE(tray.set_children("nodes", nodes).has_value());
    // Read after the first set, which was a real change from an empty submenu to two entries. The
    // second, equal set must leave both this revision and the single notice as they are.
    const auto before = tray.revision();
    ASSERT_TRUE(tray.set_children("nodes", nodes).has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(tray.revision(), before);

    std::vector<MenuEntry> relabelled = nodes;
    // The id stays "b" and only the label changes from 12ms to 13ms. That has to count as a
    // difference, so comparing ids alone would leave a stale label in the menu.
    relabelled[1].text = "B — 13ms";
    ASSERT_TRUE(tray.set_children("nodes", relabelled).has_value());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(tray.find("nodes")->children, relabelled);
    EXPECT_FALSE(tray.set_children("quit", nodes).has_value());  // not a submenu, still an error
}

// ---------------------------------------------------------------- single instance

TEST(InstanceMessage, RoundTripsArbitraryBytesAndWaitsForWholeFrames) {
    // The arguments include an empty one, one with a NUL inside, bytes that are not UTF-8 and
    // multi-byte text, so the format may neither rely on terminators nor check the encoding. The
    // string with the NUL is built with its length of 8; without it the string would end after
    // "nul".
    const std::vector<InstanceMessage> messages = {
        {{}, ""},
        {{"--autostart"}, "/home/u"},
        {{"", "two words", std::string("nul\0byte", 8), "\xff\xfe not utf-8", "中文"}, "/tmp/dir with space"},
        // The launcher's activation token rides along.
        {{}, "/home/u", "sway-launch-7f3a_TIME12345"},
    };
    for (const auto& message : messages) {
        auto framed = encode_instance_message(message);
        ASSERT_TRUE(framed.has_value());
        // Each proper prefix, from zero bytes to one short of the whole frame, must decode without
        // an error and yield no message. The outer result tells malformed from acceptable, the
        // inner optional tells complete from still incomplete, and a reader can thus keep
        // collecting bytes.
        for (std::size_t cut = 0; cut < framed->size(); ++cut) {
            auto partial = decode_instance_message(std::string_view(*framed).substr(0, cut));
            ASSERT_TRUE(partial.has_value()) << cut << ": " << partial.error();
            EXPECT_FALSE(partial->has_value()) << cut;
        }
        auto whole = decode_instance_message(*framed);
        ASSERT_TRUE(whole.has_value() && whole->has_value());
        // The first dereference opens the result, the second the optional inside it.
        EXPECT_EQ(**whole, message);
    }
}

// A launch of an older release ends its body after the working directory.
TEST(InstanceMessage, ABodyWithoutATokenIsALaunchWithoutOne) {
    // The body is a count of 1, a length of 2 with "-x", and a length of 2 with "/h": 4 + 4 + 2 +
    // 4 + 2 = 16 bytes. The size is passed because the text is full of NULs. Nothing follows the
    // directory, and the decoder has to read that as an empty token and not as a truncated
    // message.
    const std::string body = std::string("\0\0\0\1\0\0\0\x02-x\0\0\0\x02/h", 16);
    std::string framed = "VQSI";
    // The body size goes out as four bytes, highest first: 16 becomes 00 00 00 10.
    for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<char>(body.size() >> shift));
    auto decoded = decode_instance_message(framed + body);
    ASSERT_TRUE(decoded.has_value() && decoded->has_value());
    EXPECT_EQ(**decoded, (InstanceMessage{{"-x"}, "/h", ""}));
}

// An empty variable counts as unset, as the last case shows: with an empty XDG_ACTIVATION_TOKEN
// the token is taken from DESKTOP_STARTUP_ID. With neither variable the result is an empty token,
// not an error.
TEST(InstanceMessage, TheWaylandTokenWinsOverTheX11StartupId) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string token;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"DESKTOP_STARTUP_ID", "xterm-1_TIME42"}}, "xterm-1_TIME42"},
        {{{"XDG_ACTIVATION_TOKEN", "wl-9"}, {"DESKTOP_STARTUP_ID", "xterm-1_TIME42"}}, "wl-9"},
        {{{"XDG_ACTIVATION_TOKEN", ""}, {"DESKTOP_STARTUP_ID", "x-2"}}, "x-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(launch_activation_token(test::env_of(c.env)), c.token);
    }
}

TEST(InstanceMessage, RejectsForeignAndMalformedFrames) {
    // Puts a correct prefix and size in front of a bad body, so that a failure is due to the body
    // alone.
    auto with_body = [](std::string body) {
        std::string out = "VQSI";
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(body.size() >> shift));
        return out + body;
    };
    // A wrong prefix and an oversized length are errors at once, although the frames are short;
    // waiting for more bytes would never end well. Twelve zero bytes are a count of 0 and two
    // empty strings, which makes "zz" the surplus. Eight zero bytes leave the token's length next,
    // 5 with two bytes present. The last literal is split before "abc" because a, b and c are hex
    // digits and would be read as part of the \x09 escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET / HTTP/1.1\r\n", "not an instance message"},
        {"VQSX", "not an instance message"},
        // No arguments, an empty working directory and token, then two stray bytes inside the frame.
        {with_body(std::string(12, '\0') + "zz"), "trailing bytes in instance message"},
        // A token whose length runs past the body.
        {with_body(std::string(8, '\0') + std::string("\0\0\0\5ab", 6)), "truncated instance message"},
        {std::string("VQSI\xff\xff\xff\xff", 8), "instance message too large"},
        // Claims a billion arguments in a 4-byte body.
        {with_body(std::string("\x3b\x9a\xca\x00", 4)), "truncated instance message"},
        // One argument whose length runs past the body.
        {with_body(std::string("\0\0\0\1\0\0\0\x09"
                               "abc",
                               11)),
         "truncated instance message"},
    };
    for (const auto& [bytes, error] : cases) {
        auto decoded = decode_instance_message(bytes);
        ASSERT_FALSE(decoded.has_value()) << bytes;
        EXPECT_EQ(decoded.error(), error);
    }
    // The argument alone is as long as the limit, so the count and lengths stored around it take
    // the message over. Encoding must fail then, since the decoder refuses messages that are too
    // large.
    InstanceMessage huge{{std::string(kMaxInstanceMessage, 'x')}, "/"};
    EXPECT_FALSE(encode_instance_message(huge).has_value());
    // The same size in the token field, which shows that the token counts towards the limit as
    // well.
    huge = {{}, "/", std::string(kMaxInstanceMessage, 't')};
    EXPECT_FALSE(encode_instance_message(huge).has_value());
}

TEST(InstanceKey, SafeCharactersAndDistinctForDistinctPairs) {
    const std::string a = instance_key("app.velquarrine.desktop", "alice");
    // MatchesRegex has to match the whole string, so a single character outside the set fails the
    // check.
    EXPECT_THAT(a, testing::MatchesRegex("[A-Za-z0-9._-]+"));
    // The same pair must give the same key again, otherwise a second launch could not find the
    // first one.
    EXPECT_EQ(a, instance_key("app.velquarrine.desktop", "alice"));
    EXPECT_NE(a, instance_key("app.velquarrine.desktop", "bob"));
    // Cleaning alone would make these equal; the hash keeps them apart.
    EXPECT_NE(instance_key("a/b", "u"), instance_key("a_b", "u"));
    // Both pairs join to "abc", so the key must also depend on where the first part ends.
    EXPECT_NE(instance_key("ab", "c"), instance_key("a", "bc"));
    EXPECT_THAT(instance_key("../../etc", "x y"), testing::MatchesRegex("[A-Za-z0-9._-]+"));
}

// ---------------------------------------------------------------- paths

using test::env_of;

// The override wins and is used as it stands, without the id appended. Next comes XDG_DATA_HOME if
// it is an absolute path, then .local/share under HOME. Empty and relative values are passed over,
// and when nothing usable is left the result is an error, never a relative folder.
TEST(Paths, DataFolderFromOverrideXdgOrHome) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;  // empty: an error
    };
    const std::string id = "app.velquarrine.desktop";
    const Case cases[] = {
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/" + id},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg/" + id},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}}, "/home/u/.local/share/" + id},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}}, "/home/u/.local/share/" + id},
        {{{"HOME", "/home/u"}, {"VELQUARRINE_DATA_DIR", "/tmp/test-data"}}, "/tmp/test-data"},
        {{{"VELQUARRINE_DATA_DIR", ""}}, ""},
        {{}, ""},
        {{{"HOME", "relative"}}, ""},
    };
    for (const auto& c : cases) {
        auto dir = resolve_data_dir(id, env_of(c.env));
        // An empty expectation stands for failure; the path is printed if one came back after all.
        if (c.expected.empty()) {
            EXPECT_FALSE(dir.has_value()) << (dir ? dir->string() : "");
        } else {
            ASSERT_TRUE(dir.has_value()) << dir.error();
            EXPECT_EQ(dir->string(), c.expected);
        }
    }
    // The id becomes a folder name, so one that climbs out of the data folder or is empty is
    // refused even though HOME is usable.
    EXPECT_FALSE(resolve_data_dir("../escape", env_of({{"HOME", "/home/u"}})).has_value());
    EXPECT_FALSE(resolve_data_dir("", env_of({{"HOME", "/home/u"}})).has_value());
}

TEST(Paths, ResourceFolderIsBesideTheExecutableUnlessOverridden) {
    auto dir = resolve_resource_dir(env_of({}));
    ASSERT_TRUE(dir.has_value());
    // The link points at the running program, here the test binary itself, so the expectation
    // holds in whatever folder the tests are built.
    EXPECT_EQ(*dir, fs::read_symlink("/proc/self/exe").parent_path());
    EXPECT_EQ(resolve_resource_dir(env_of({{"VELQUARRINE_RESOURCE_DIR", "/opt/res"}}))->string(), "/opt/res");
    EXPECT_EQ(resolve_config_home(env_of({{"HOME", "/h"}}))->string(), "/h/.config");
    EXPECT_EQ(resolve_config_home(env_of({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}}))->string(), "/c");
}

TEST(Paths, TheBundlesResourcesAreUnderShareOnceInstalled) {
    const struct {
        const char* program;
        const char* folder;
    } cases[] = {
        {"/usr/lib/velquarrine/velquarrine", "/usr/share/velquarrine"},
        {"/tmp/root/usr/lib/velquarrine/velquarrine", "/tmp/root/usr/share/velquarrine"},
        // A build tree, or a program anywhere else: resources/ beside it.
        {"/work/main/build/velquarrine", "/work/main/build/resources"},
        {"/opt/velquarrine/velquarrine", "/opt/velquarrine/resources"},
    };
    // A program in usr/lib/velquarrine gets usr/share/velquarrine under the same root, so
    // /tmp/root stays in front in the second case. The program's name is not enough:
    // /opt/velquarrine/velquarrine lacks the usr/lib part and gets the resources folder beside it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(data_resource_dir_of(c.program), fs::path(c.folder));
    }
    // The override names the bundle's folder, which holds resources/ as a build tree does.
    EXPECT_EQ(*resolve_data_resource_dir(env_of({{"VELQUARRINE_RESOURCE_DIR", "/opt/res"}})),
              fs::path("/opt/res/resources"));
    // With no override the folder is worked out from the running test binary, which does not sit
    // in an installed usr/lib/velquarrine folder.
    EXPECT_EQ(*resolve_data_resource_dir(env_of({})), fs::read_symlink("/proc/self/exe").parent_path() / "resources");
}

// The level that applies to qt.webenginecontext decides. An entry for that name beats the general
// level in both directions: "warn" with a debug entry for it is not muted, "debug" with an info
// entry is. Debug asked for some other target changes nothing.
TEST(QtLogging, TheWebEnginesContextReportOnlyWhenDebugIsAskedFor) {
    const struct {
        const char* filter;
        bool muted;
    } cases[] = {
        {"info", true},
        {"warn", true},
        {"velquarrine_dero_lib::clash=debug", true},
        {"debug", false},
        {"trace", false},
        {"warn,qt.webenginecontext=debug", false},
        {"debug,qt.webenginecontext=info", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        // An unmuted case expects an empty rule text, so nothing is overridden in Qt's own logging
        // rules.
        EXPECT_EQ(qt_logging_rules(log::parse_filter(c.filter)), c.muted ? "qt.webenginecontext.info=false" : "");
    }
}

// ---------------------------------------------------------------- assets

class MapAssets final : public AssetSource {
public:
    explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
    // Looks the key up exactly, including case, and returns nullopt for a miss, which is what lets
    // resolve_asset go on to its next candidate.
    std::optional<Asset> fetch(std::string_view key) const override {
        // The map's default comparison takes std::string only, so the view is copied into one for
        // the lookup.
        auto it = files_.find(std::string(key));
        if (it == files_.end()) return std::nullopt;
        return Asset{it->second, {}};
    }

private:
    std::map<std::string, std::string> files_;
};

TEST(Assets, RequestPathsResolveWithTheFallbacksInOrder) {
    MapAssets source({{"/index.html", "index"},
                      {"/assets/app.js", "js"},
                      {"/about.html", "about"},
                      {"/docs/index.html", "docs"},
                      {"/a b.txt", "spaced"}});
    // A path without a file of its own falls back to its .html page, to the index.html of its
    // folder, and in the end to /index.html. For example "/docs/" loses its slash, "/docs" is no
    // key, and "/docs/index.html" is. A malformed escape such as "/%zz" is no error either and
    // ends at /index.html.
    const std::pair<std::string, std::string> cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"/assets/app.js/", "/assets/app.js"},  // one trailing slash dropped
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/a%20b.txt", "/a b.txt"},
        {"/settings", "/index.html"},
        {"/ASSETS/APP.JS", "/index.html"},  // keys are case-sensitive
        {"/%zz", "/index.html"},
    };
    for (const auto& [path, key] : cases) {
        auto resolved = resolve_asset(source, path);
        ASSERT_TRUE(resolved.has_value()) << path;
        EXPECT_EQ(resolved->key, key) << path;
    }
    // The last fallback needs a real /index.html: with no files at all there is no answer.
    EXPECT_FALSE(resolve_asset(MapAssets({}), "/x").has_value());
}

TEST(Assets, ContentTypesByExtensionAndBuiltinPage) {
    EXPECT_EQ(content_type_for("/assets/index-CTBGZ6uw.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/a.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("/flag.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("/v.png"), "image/png");
    // The dot belongs to the folder "dir.d", not to the file, so it must not be taken for the
    // start of an extension.
    EXPECT_EQ(content_type_for("/dir.d/noext"), "application/octet-stream");
    // The built-in source has to answer "/" by itself, without asset files supplied by the test.
    auto page = resolve_asset(*builtin_assets(), "/");
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->asset.bytes.find("<title>Velquarrine</title>"), std::string::npos);
}

// ---------------------------------------------------------------- command arguments

struct Answers {
    std::vector<std::pair<bool, std::string>> got;
    // The sink keeps a pointer to this object, so an Answers must outlive the responders made from
    // it. Even an unanswered responder calls its sink when it goes away, so the tests declare
    // Answers first.
    AnswerSink sink() {
        return [this](bool ok, std::string payload) { got.emplace_back(ok, std::move(payload)); };
    }
};

CommandRequest request(const std::string& name, const json& args, Answers& answers) {
    return CommandRequest(name, std::make_shared<const json>(args), Responder(name, answers.sink()));
}

TEST(CommandArgs, ConversionErrorsNameTheKeyAndTheCommandWithTheReadersReason) {
    Answers answers;
    // The numbers sit at the edges of the types: 70000 is above the u16 maximum of 65535,
    // 4294967295 is the largest u32 and reads fine, and 4294967296 is one too many. "missing" is
    // left out on purpose, while "n" is present but null.
    auto req = request("tcp_ping",
                       {{"host", "h"},
                        {"port", 70000},
                        {"neg", -1},
                        {"big", 4294967296LL},
                        {"float", 1.5},
                        {"n", nullptr},
                        {"flag", false},
                        {"text", 5},
                        {"u32", 4294967295LL},
                        {"id", -7}},
                       answers);
    EXPECT_EQ(req.string_arg("host"), "h");
    EXPECT_EQ(req.u32_arg("u32"), 4294967295u);
    EXPECT_EQ(req.i64_arg("id"), -7);
    // Gives a marker text for a read that succeeded, so an unexpected success shows up as a plain
    // mismatch instead of asking a successful result for its error.
    const auto error_of = [](const auto& read) { return read ? std::string("(read fine)") : read.error(); };
    // A number that does not fit is an "invalid value", a wrong JSON type an "invalid type", and
    // an absent key has a wording of its own. The whole text is compared, so changing a word in
    // the readers breaks these cases.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {error_of(req.u16_arg("port")),
         "invalid args `port` for command `tcp_ping`: invalid value: integer `70000`, expected u16"},
        {error_of(req.u16_arg("neg")),
         "invalid args `neg` for command `tcp_ping`: invalid value: integer `-1`, expected u16"},
        {error_of(req.u32_arg("big")),
         "invalid args `big` for command `tcp_ping`: invalid value: integer `4294967296`, expected u32"},
        {error_of(req.u16_arg("float")),
         "invalid args `float` for command `tcp_ping`: invalid type: floating point `1.5`, expected u16"},
        {error_of(req.bool_arg("missing")),
         "invalid args `missing` for command `tcp_ping`: command tcp_ping missing required key missing"},
        {error_of(req.bool_arg("n")),
         "invalid args `n` for command `tcp_ping`: invalid type: null, expected a boolean"},
        {error_of(req.bool_arg("text")),
         "invalid args `text` for command `tcp_ping`: invalid type: integer `5`, expected a boolean"},
        {error_of(req.string_arg("flag")),
         "invalid args `flag` for command `tcp_ping`: invalid type: boolean `false`, expected a string"},
        {error_of(req.optional_string_arg("flag")),
         "invalid args `flag` for command `tcp_ping`: invalid type: boolean `false`, expected a string"},
    };
    for (const auto& [got, text] : failures) EXPECT_EQ(got, text);
    // Optional keys: absent and null are not given; false is a value.
    EXPECT_EQ(req.optional_bool_arg("missing").value(), std::optional<bool>());
    // Null counts as not given for the optional reader, though bool_arg reports the same key as an
    // error above.
    EXPECT_EQ(req.optional_bool_arg("n").value(), std::optional<bool>());
    EXPECT_EQ(req.optional_bool_arg("flag").value(), std::optional<bool>(false));

    // The arguments are an array instead of an object, so reading a key fails on the container
    // itself, before the key is looked for.
    auto raw = request("set_system_proxy", json::array({true}), answers);
    EXPECT_EQ(raw.bool_arg("enabled").error(),
              "invalid args `enabled` for command `set_system_proxy`: invalid type: sequence, expected a map");
    // Text that does not parse comes back as a failed result, not as an exception.
    EXPECT_FALSE(CommandRequest::from_json_text("x", "{not json", Responder("x", answers.sink())).has_value());
}

TEST(CommandResponder, FirstAnswerWinsAndAnUnansweredRequestIsRejected) {
    Answers answers;
    {
        Responder responder("a", answers.sink());
        // The copy shares its answer state with the original: once the copy has resolved, the
        // original's reject is ignored and answered() is true on it as well.
        Responder copy = responder;
        copy.resolve(json{{"k", "v"}});
        responder.reject("late");
        EXPECT_TRUE(responder.answered());
    }
    { Responder dropped("b", answers.sink()); }
    {
        Responder bad_text("c", answers.sink());
        bad_text.resolve(json("\xff"));  // invalid UTF-8 is replaced, not thrown
    }
    // Three requests give three answers. Neither the late reject nor the end of a responder that
    // was already answered adds another.
    ASSERT_EQ(answers.got.size(), 3u);
    EXPECT_EQ(answers.got[0], (std::pair<bool, std::string>{true, R"({"k":"v"})"}));
    EXPECT_EQ(answers.got[1], (std::pair<bool, std::string>{false, "command b ended without an answer"}));
    // The three bytes EF BF BD are U+FFFD, the replacement character, in place of the lone FF
    // byte.
    EXPECT_EQ(answers.got[2], (std::pair<bool, std::string>{true, "\"\xEF\xBF\xBD\""}));
}

// ---------------------------------------------------------------- autostart

TEST(AnswerReuse, AnUnchangedLongAnswerIsSentAsTheTagThePageHolds) {
    // The brackets and quotes add four characters, so both long texts are over kMinKept;
    // short_text is one character under it.
    const std::string big_a = "[\"" + std::string(detail::AnswerReuse::kMinKept, 'a') + "\"]";
    const std::string big_b = "[\"" + std::string(detail::AnswerReuse::kMinKept, 'b') + "\"]";
    const std::string short_text = std::string(detail::AnswerReuse::kMinKept - 1, '1');
    struct Step {
        const char* what;
        std::string command;
        // The tag the page says it holds for this command, with 0 for none.
        long long held;
        bool ok;
        std::string payload;
        // The first character tells the page what it gets: "+" a plain value, "*" a tag and then
        // the value, "=" the value it already holds, "-" an error.
        std::string reply;
    };
    // The steps run on one object, so their order matters. Tags count up across commands: "list"
    // gets 1, "other" 2, the changed text 3, and the return to the first text 4, because a page
    // that still holds tag 1 must not be told "=" after a change. A short answer drops the kept
    // one, so the final step needs tag 5. Resending an unchanged text to a page without the tag
    // keeps its number.
    const std::vector<Step> steps = {
        {"a short answer is never kept", "list", 0, true, "[1]", "+[1]"},
        {"a long answer goes out whole with a tag", "list", 0, true, big_a, "*1 " + big_a},
        {"unchanged, to a page holding its tag", "list", 1, true, big_a, "="},
        {"unchanged, to a page holding nothing (reloaded)", "list", 0, true, big_a, "*1 " + big_a},
        {"unchanged, to a page holding a tag never given", "list", 7, true, big_a, "*1 " + big_a},
        {"another command's tag does not stand for it", "other", 1, true, big_a, "*2 " + big_a},
        {"changed: a new tag", "list", 1, true, big_b, "*3 " + big_b},
        {"back to the earlier text: the old tag no longer holds", "list", 1, true, big_a, "*4 " + big_a},
        {"an error passes and keeps what is kept", "list", 4, false, "failed", "-failed"},
        {"still kept after the error", "list", 4, true, big_a, "="},
        {"just under the limit is not kept", "list", 4, true, short_text, "+" + short_text},
        {"a short answer dropped what was kept", "list", 4, true, big_a, "*5 " + big_a},
    };
    detail::AnswerReuse reuse;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(reuse.reply(step.command, step.held, step.ok, step.payload), step.reply);
    }
}

TEST(Autostart, DesktopEntryIsWrittenReadAndRemoved) {
    const test::ScratchDir dir("velq-shell-test");
    // The program path has a space in it, which shows how the two keys differ: TryExec holds the
    // bare path, Exec the quoted one. The scratch folder stands in for the configuration folder,
    // so the user's real autostart entries are not touched.
    Autostart autostart("Velquarrine", "/opt/velq uarrine/velquarrine", {"--autostart"}, dir.path(),
                        "com.velquarrine.Velquarrine");
    EXPECT_EQ(autostart.entry_path(), dir.path() / "autostart" / "com.velquarrine.Velquarrine.desktop");
    EXPECT_EQ(autostart.is_enabled(), false);
    EXPECT_TRUE(autostart.disable().has_value());  // nothing to remove is fine

    ASSERT_TRUE(autostart.enable().has_value());
    EXPECT_EQ(autostart.is_enabled(), true);
    std::string entry = test::read_file(autostart.entry_path());
    EXPECT_THAT(entry, testing::StartsWith("[Desktop Entry]\n"));
    EXPECT_THAT(entry, testing::HasSubstr("\nType=Application\n"));
    // The session skips the entry once the program is gone.
    EXPECT_THAT(entry, testing::HasSubstr("\nTryExec=/opt/velq uarrine/velquarrine\n"));
    EXPECT_THAT(entry, testing::HasSubstr("\nExec=\"/opt/velq uarrine/velquarrine\" \"--autostart\"\n"));
    EXPECT_THAT(entry, testing::HasSubstr("\nIcon=com.velquarrine.Velquarrine\n"));
    // No temporary file may stay beside the entry once enable has returned.
    EXPECT_FALSE(fs::exists(dir.path() / "autostart" / "com.velquarrine.Velquarrine.desktop.tmp"));

    ASSERT_TRUE(autostart.enable().has_value());  // again: replaced, still one entry
    // Counts the files in the folder: a second enable must neither add an entry nor leave another
    // file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "autostart"), fs::directory_iterator()), 1);
    ASSERT_TRUE(autostart.disable().has_value());
    EXPECT_EQ(autostart.is_enabled(), false);

    // TryExec is a string value: a backslash in the path is escaped, as Exec's quoting does.
    Autostart odd("Velquarrine", "/opt/a\\b/velquarrine", {}, dir.path(), "com.velquarrine.Velquarrine");
    ASSERT_TRUE(odd.enable().has_value());
    // The path has one backslash and the written value has two.
    EXPECT_THAT(test::read_file(odd.entry_path()), testing::HasSubstr("\nTryExec=/opt/a\\\\b/velquarrine\n"));
}

// An entry named after the product, as written before entries were named after the app id,
// is the user's choice too: it counts as enabled, enabling replaces it and disabling removes it.
TEST(Autostart, AnEntryUnderTheProductNameIsTakenOver) {
    const test::ScratchDir dir("velq-shell-test");
    Autostart autostart("Velquarrine", "/usr/bin/velquarrine", {"--autostart"}, dir.path(),
                        "com.velquarrine.Velquarrine");
    const fs::path legacy = dir.path() / "autostart" / "Velquarrine.desktop";
    // Creates the folder first because an output stream does not, and truncates so that the file
    // holds just the given text.
    const auto put_legacy = [&](const std::string& text) {
        fs::create_directories(legacy.parent_path());
        std::ofstream(legacy, std::ios::binary | std::ios::trunc) << text;
    };
    const std::string old_entry = "[Desktop Entry]\nType=Application\nExec=\"/usr/lib/velquarrine/velquarrine\"\n";

    put_legacy(old_entry);
    EXPECT_EQ(autostart.is_enabled(), true);
    ASSERT_TRUE(autostart.enable().has_value());
    EXPECT_FALSE(fs::exists(legacy));
    // One file is left, and with the old one gone it must be the entry named after the app id.
    EXPECT_EQ(std::distance(fs::directory_iterator(legacy.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(autostart.is_enabled(), true);

    // The new entry still exists from the enable above, so both files are present now. disable has
    // to remove both, or the one left behind would still start the program.
    put_legacy(old_entry);
    ASSERT_TRUE(autostart.disable().has_value());
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_FALSE(fs::exists(autostart.entry_path()));
    EXPECT_EQ(autostart.is_enabled(), false);

    // One the session skips is no choice to start.
    put_legacy(old_entry + "Hidden=true\n");
    EXPECT_EQ(autostart.is_enabled(), false);
}

// The entry of the running program names that program, whatever the folder it was started from.
TEST(Autostart, EntryOfTheRunningProgramNamesItsExecutableAndIcon) {
    const test::ScratchDir dir("velq-shell-test");
    // The environment is passed in and names only XDG_CONFIG_HOME, so the entry lands in the
    // scratch folder.
    auto autostart = Autostart::for_current_user("Velquarrine", "com.velquarrine.Velquarrine", {"--autostart"},
                                                 test::env_of({{"XDG_CONFIG_HOME", dir.path().string()}}));
    ASSERT_TRUE(autostart.has_value()) << autostart.error();
    ASSERT_TRUE(autostart->enable().has_value());
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::string entry = test::read_file(dir.path() / "autostart" / "com.velquarrine.Velquarrine.desktop");
    EXPECT_THAT(entry, testing::HasSubstr("\nTryExec=" + self.string() + "\n"));
    // The expected text goes through desktop_exec_quote because the folder of the test binary is
    // not known beforehand and may hold characters that need escaping.
    EXPECT_THAT(entry, testing::HasSubstr("\nExec=" + desktop_exec_quote(self.string()) + " \"--autostart\"\n"));
    EXPECT_THAT(entry, testing::HasSubstr("\nIcon=com.velquarrine.Velquarrine\n"));
}

// What the session's autostart reads: an entry it would skip is not enabled.
TEST(Autostart, HiddenOrGnomeDisabledEntriesAreNotEnabled) {
    const test::ScratchDir dir("velq-shell-test");
    Autostart autostart("Velquarrine", "/usr/lib/velquarrine/velquarrine", {}, dir.path());
    // Only keys in [Desktop Entry] count, even when that group is opened a second time, and a
    // repeated key takes its last value. Keys with a language suffix and commented lines are
    // ignored. "1" and "0" are read as booleans. The two keys differ on unreadable text:
    // Hidden=True leaves the entry enabled, while X-GNOME-Autostart-enabled=no disables it.
    const std::pair<const char*, bool> cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=x\n", true},
        {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=x\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=x\nHidden = true  \n", false},
        {"[Desktop Entry]\r\nExec=x\r\nHidden=true\r\n", false},
        {"[Desktop Entry]\nExec=x\nHidden=1\n", false},
        {"[Desktop Entry]\nExec=x\nHidden=True\n", true},  // not a boolean: not hidden
        {"[Desktop Entry]\nExec=x\nHidden[de]=true\n", true},
        {"[Desktop Entry]\nExec=x\n#Hidden=true\n", true},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=0\n", false},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=no\n", false},  // unreadable counts as false
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=x\n[Desktop Action new]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
        {"[Desktop Action new]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
        {"[Desktop Entry]\nExec=x\n[Other]\nName=y\n[Desktop Entry]\nHidden=true\n", false},
    };
    fs::create_directories(autostart.entry_path().parent_path());
    for (const auto& [text, enabled] : cases) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // is_enabled reads it.
        std::ofstream(autostart.entry_path(), std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(autostart.is_enabled(), enabled) << text;
    }
    // Enabling writes an entry that the session starts.
    ASSERT_TRUE(autostart.enable().has_value());
    // The last case left a hidden entry behind, so this also shows that enabling replaces such a
    // file and does not keep its Hidden line.
    EXPECT_EQ(autostart.is_enabled(), true);
}

// A program file replaced while it runs (a package upgrade) is named by its path, not by the
// link's "(deleted)" text.
TEST(Autostart, ReplacedProgramIsNamedByItsPath) {
    const test::ScratchDir dir("velq-shell-test");
    const fs::path program = dir.path() / "velquarrine";
    const fs::path gone = dir.path() / "gone";
    // A file whose real name ends in the same text that Linux appends to the link of a removed
    // program.
    const fs::path odd = dir.path() / "odd (deleted)";
    std::ofstream(program) << "new";
    std::ofstream(odd) << "named so";
    // The ending is cut off when a file exists under the shorter path, as it does here. In the
    // next check nothing exists at "gone", so the text comes back unchanged, and a file really
    // named "odd (deleted)" keeps its full name.
    EXPECT_EQ(running_program_path(program.string() + " (deleted)"), program);
    EXPECT_EQ(running_program_path(gone.string() + " (deleted)"), gone.string() + " (deleted)");
    EXPECT_EQ(running_program_path(odd), odd);
    EXPECT_EQ(running_program_path(program), program);
}

TEST(Autostart, ExecQuotingEscapesReservedCharacters) {
    // Two rounds of escaping apply. Quoting the argument puts a backslash before a quote, dollar
    // sign, backtick or backslash, and the string value then doubles each backslash. So one
    // backslash becomes two and then four, and $HOME gets two in front. A percent sign is doubled
    // because it starts a field code in Exec.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},     {"a\"b", "\"a\\\\\"b\""},
        {"$HOME", "\"\\\\$HOME\""}, {"back\\slash", "\"back\\\\\\\\slash\""},
        {"100%", "\"100%%\""},      {"`cmd`", "\"\\\\`cmd\\\\`\""},
    };
    for (const auto& [arg, quoted] : cases) EXPECT_EQ(desktop_exec_quote(arg), quoted) << arg;
}

// ---------------------------------------------------------------- URL opener

TEST(Opener, OnlyHttpAndHttpsAddressesWithAHost) {
    // The scheme is matched without regard to case, and a port, a user part or an IPv6 address in
    // brackets does not get in the way of finding the host.
    for (const char* ok : {"https://example.org/download?x=1", "http://127.0.0.1:8080/", "HTTPS://EXAMPLE.ORG",
                           "https://user@host/p", "http://[::1]:80/"}) {
        EXPECT_TRUE(check_openable_url(ok).has_value()) << ok;
    }
    for (const char* bad : {"", "file:///etc/passwd", "javascript:alert(1)", "mailto:a@b", "https:/no-host", "https://",
                            "https://:80/", "http://exa mple.org", "ftp://host/", "https://host/\n", "relative/path"}) {
        EXPECT_FALSE(check_openable_url(bad).has_value()) << bad;
    }
}

// ---------------------------------------------------------------- images

// The image-format plugins mapped into this process.
std::set<std::string> image_plugins() { return test::loaded_objects("/imageformats/"); }

TEST(Images, LoadsPngAndNamesTheFailure) {
    const test::ScratchDir dir("velq-shell-test");
    // A 4 by 3 blue PNG, written as bytes: writing it with Qt would load the plugins already.
    static constexpr char kPng[] =
        "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x04\x00\x00\x00\x03\x08\x06\x00\x00\x00\xb4\xf4"
        "\xae\xc6\x00\x00\x00\x11IDAT\x78\xda\x63\x60\x60\xf8\xff\x1f\x15\x13\x12\x00\x00\x4a\x05\x17\xe9"
        "\x06\x60\x73\xa3\x00\x00\x00\x00IEND\xae\x42\x60\x82";
    const fs::path png = dir.path() / "tray-icon-blue.png";
    // The length is given because the data contains NULs, and one is subtracted to leave out the
    // terminator that the literal adds.
    std::ofstream(png, std::ios::binary).write(kPng, sizeof kPng - 1);
    // Taken just before the load and compared afterwards, so plugins that were mapped earlier for
    // some other reason do not matter.
    const auto plugins_before = image_plugins();
    auto loaded = load_image(png);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->width, 4);
    EXPECT_EQ(loaded->height, 3);
    EXPECT_EQ(loaded->path, png.string());
    // A .png is read as PNG: no image-format plugin is loaded to guess at it.
    EXPECT_EQ(image_plugins(), plugins_before);

    // Bytes that are not what the name says are still recognised.
    fs::copy_file(png, dir.path() / "named-wrongly.ico");
    fs::copy_file(png, dir.path() / "no-suffix");
    // Neither a misleading suffix nor a missing one may decide the format; the content has to be
    // looked at, and the width of 4 shows that it was really decoded.
    for (const char* name : {"named-wrongly.ico", "no-suffix"}) {
        auto other = load_image(dir.path() / name);
        ASSERT_TRUE(other.has_value()) << name << ": " << other.error();
        EXPECT_EQ(other->width, 4) << name;
    }

    // Here the suffix promises a PNG and the content is not one, so the load has to fail with some
    // reason given; the wording is left open.
    std::ofstream(dir.path() / "broken.png") << "not a png";
    auto broken = load_image(dir.path() / "broken.png");
    ASSERT_FALSE(broken.has_value());
    EXPECT_FALSE(broken.error().empty());
    auto missing = load_image(dir.path() / "missing.png");
    ASSERT_FALSE(missing.has_value());
    // A missing file is reported with the system's own reason, which tells it apart from a file
    // that cannot be decoded.
    EXPECT_THAT(missing.error(), testing::HasSubstr("No such file"));
}

}  // namespace
}  // namespace velq::shell
