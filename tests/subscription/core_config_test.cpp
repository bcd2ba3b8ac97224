/*
 * Tests how the core's configuration file is made and kept up. One path writes a fixed direct-only
 * file; another takes subscription YAML, overrides the program's own settings, removes keys that
 * would open other listeners and refuses input without nodes; a third adds DNS defaults to a
 * cached file while keeping its age. Most tests parse the output again and compare trees, so
 * layout does not matter, while byte checks are kept for the direct file and for files that must
 * stay untouched. The parse-ahead tests depend on state that outlives a call, so they claim it
 * first and release it at the end.
 */
#include "subscription/core_config.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace velq::subscription {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using yaml::Value;

// A parse failure is recorded but does not stop the test; the caller gets an empty value in place
// of a dereferenced failure.
Value parse_ok(std::string_view text) {
    auto v = yaml::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value{};
}

// Returns the keys in document order, so a test can check that a key kept its position and not
// just that it exists.
std::vector<std::string> keys_of(const Value& map) {
    std::vector<std::string> keys;
    for (const auto& e : map.entries()) keys.push_back(e.key.scalar_text());
    return keys;
}

// A refusal is recorded with its message and yields an empty text, so the caller's next parse
// still has something to work on.
std::string build_ok(std::string_view subscription, std::string_view secret) {
    auto out = build_core_config(subscription, secret);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out.value_or("");
}

// ---- direct-only configuration ----

TEST(DirectConfig, ExactBytesForAGeneratedSecret) {
    // The whole text is compared, which fixes key order, quoting and the final newline; the mode
    // is direct and the single rule sends everything to DIRECT.
    EXPECT_EQ(direct_config_text("0123456789abcdef0123456789abcdef"),
              "port: 4780\n"
              "socks-port: 4781\n"
              "allow-lan: false\n"
              "mode: direct\n"
              "log-level: info\n"
              "external-controller: 127.0.0.1:4788\n"
              "secret: \"0123456789abcdef0123456789abcdef\"\n"
              "proxies: []\n"
              "proxy-groups: []\n"
              "rules:\n"
              "  - MATCH,DIRECT\n");
}

TEST(DirectConfig, SecretLineQuotesAndReadsBackForEverySecret) {
    struct Case {
        std::string secret;
        std::string line;
    };
    // Without quotes, true would read as a boolean, " #c" as a comment and a line break would end
    // the value. Quotes and backslashes inside the secret are escaped in turn: say "hi"\now is
    // written as "say \"hi\"\\now".
    const Case cases[] = {
        {"abcdef0123456789abcdef0123456789", "secret: \"abcdef0123456789abcdef0123456789\""},
        {"0123", "secret: \"0123\""},
        {"", "secret: \"\""},
        {"a: b #c", "secret: \"a: b #c\""},
        {"say \"hi\"\\now", "secret: \"say \\\"hi\\\"\\\\now\""},
        {"two\nlines", "secret: \"two\\nlines\""},
        {"true", "secret: \"true\""},
    };
    for (const auto& c : cases) {
        const std::string text = direct_config_text(c.secret);
        // Searching from the newline before the line up to the empty proxy list proves that the
        // secret takes one whole line in its usual place.
        EXPECT_NE(text.find("\n" + c.line + "\nproxies: []\n"), std::string::npos) << text;
        Value doc = parse_ok(text);
        ASSERT_TRUE(doc.is_map());
        // The ten are port, socks-port, allow-lan, mode, log-level, external-controller, secret,
        // proxies, proxy-groups and rules.
        EXPECT_EQ(doc.size(), 10u) << text;  // no key injected by the secret
        ASSERT_NE(doc.get("secret"), nullptr);
        // Compares with a string value, so a secret that came back as a number or boolean would
        // fail even if it looked the same.
        EXPECT_EQ(*doc.get("secret"), Value::string(c.secret)) << text;
        EXPECT_EQ(doc.get("port")->as_int(), 4780);
        EXPECT_EQ(doc.get("mode")->as_string(), "direct");
    }
}

TEST(DirectConfig, WriteCreatesFolderReplacesFileAndHasNoNodes) {
    ScratchDir dir;
    // Neither parent folder exists yet, so the first write has to create the whole chain.
    const fs::path path = dir / "data" / "clash-configs" / "config.yaml";
    const std::string secret = "0123456789abcdef0123456789abcdef";

    ASSERT_TRUE(write_direct_config(path, secret).has_value());
    EXPECT_EQ(testing::read_file(path), direct_config_text(secret));
    EXPECT_FALSE(config_has_nodes(path));

    // Puts a file with a node in place, so the second write has to replace old content and not
    // merely create a file.
    testing::write_file(path, "proxies: [a]\n");
    ASSERT_TRUE(write_direct_config(path, secret).has_value());
    EXPECT_EQ(testing::read_file(path), direct_config_text(secret));
    // The text is staged in a file beside the target; after success that name must be gone.
    EXPECT_FALSE(fs::exists(dir / "data" / "clash-configs" / "config.direct.tmp"));
}

TEST(DirectConfig, FailedWriteLeavesTargetUntouched) {
    ScratchDir dir;
    const fs::path path = dir / "config.yaml";
    testing::write_file(path, "proxies: [a]\n");
    // A folder where the staging file should go makes the write fail.
    fs::create_directories(dir / "config.direct.tmp" / "inner");

    // The staging name is taken by a folder with something in it, so it can be neither opened as a
    // file nor removed as an empty folder. The target must keep its old text because it is
    // replaced only once staging has worked.
    auto result = write_direct_config(path, "s");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("save direct configuration: ")) << result.error();
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
    EXPECT_EQ(testing::read_file(path), "proxies: [a]\n");

    // A file where the folder should be.
    testing::write_file(dir / "blocker", "x");
    // The prefix tells which step failed: creating the folder here, saving the file above.
    auto blocked = write_direct_config(dir / "blocker" / "config.yaml", "s");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with("create direct configuration directory: ")) << blocked.error();
}

// ---- node rule ----

TEST(ConfigHasNodes, FollowsTheNodeRule) {
    struct Case {
        const char* text;
        bool nodes;
    };
    // A file has nodes when "proxies" is a non-empty list or "proxy-providers" a non-empty
    // mapping; either one is enough, and a tag on the list changes nothing. The wrong shape counts
    // as no nodes, and so does text that cannot be read as one YAML document: an unclosed list, a
    // second document or a byte that is not UTF-8.
    const Case cases[] = {
        {"proxies:\n  - {name: a, type: direct}\n", true},
        {"proxies: []\n", false},
        {"proxy-providers:\n  p:\n    type: file\n    path: p.yaml\n", true},
        {"proxy-providers: {}\n", false},
        {"proxies: []\nproxy-providers:\n  p: {type: file}\n", true},
        {"proxies: a\n", false},
        {"proxies:\n  a: 1\n", false},
        {"proxy-providers:\n  - a\n", false},
        {"proxies:\n", false},
        {"proxies: !custom\n  - a\n", true},
        {"- proxies\n- a\n", false},
        {"just text\n", false},
        {"", false},
        {"proxies: [a\n", false},
        {"proxies: [a]\n---\nb: 1\n", false},
        {"proxies: [\xff]\n", false},
    };
    ScratchDir dir;
    const fs::path path = dir / "config.yaml";
    for (const auto& c : cases) {
        testing::write_file(path, c.text);
        EXPECT_EQ(config_has_nodes(path), c.nodes) << '"' << c.text << '"';
    }
    // A missing file and a folder both answer false, so callers get no separate error for them.
    EXPECT_FALSE(config_has_nodes(dir / "missing.yaml"));
    EXPECT_FALSE(config_has_nodes(dir.path()));
}

// ---- building from a subscription ----

TEST(BuildCoreConfig, ForcedKeysKeepPositionsAndNewOnesFollow) {
    // Only "port" of the forced keys is present in this input, which separates the two cases: it
    // is replaced where it stands, and the others are added after "rules".
    const std::string out = build_ok(
        "port: 7890\n"
        "mode: rule\n"
        "proxies:\n"
        "  - {name: n1, type: ss}\n"
        "proxy-groups:\n"
        "  - {name: G, type: select, proxies: [n1]}\n"
        "rules:\n"
        "  - MATCH,G\n",
        "0123");
    Value doc = parse_ok(out);
    // The order of the added keys is part of the expectation: external-controller, secret,
    // log-level, socks-port, allow-lan, then dns.
    EXPECT_EQ(keys_of(doc),
              (std::vector<std::string>{"port", "mode", "proxies", "proxy-groups", "rules", "external-controller",
                                        "secret", "log-level", "socks-port", "allow-lan", "dns"}));
    EXPECT_EQ(*doc.get("port"), Value::integer(4780));
    EXPECT_EQ(*doc.get("socks-port"), Value::integer(4781));
    EXPECT_EQ(*doc.get("secret"), Value::string("0123"));  // digits stay a text
    EXPECT_EQ(*doc.get("external-controller"), Value::string("127.0.0.1:4788"));
    EXPECT_EQ(*doc.get("log-level"), Value::string("info"));
    EXPECT_EQ(*doc.get("dns"), dns_defaults());
    EXPECT_EQ(*doc.get("mode"), Value::string("rule"));
    // The group still names its member, so the groups pass through with their nested lists intact.
    EXPECT_EQ(doc.get("proxy-groups")->items()[0].get("proxies")->items()[0], Value::string("n1"));
}

TEST(BuildCoreConfig, ExistingKeysQuotedOrNotAreReplacedInPlace) {
    // Keys are matched by their value and not by their spelling: "secret" in double quotes and
    // 'port' in single quotes are found like plain ones. If they were missed, a second copy would
    // be added and the document would hold duplicate keys.
    Value doc = parse_ok(
        build_ok("\"secret\": theirs\n"
                 "proxies: [a]\n"
                 "'port': 1\n"
                 "log-level: debug\n"
                 "external-controller: 0.0.0.0:9090\n"
                 "socks-port: 2\n",
                 "mine"));
    // Just allow-lan and dns are new here, so they alone come at the end.
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"secret", "proxies", "port", "log-level", "external-controller",
                                                      "socks-port", "allow-lan", "dns"}));
    EXPECT_EQ(*doc.get("secret"), Value::string("mine"));
    EXPECT_EQ(*doc.get("port"), Value::integer(4780));
    EXPECT_EQ(*doc.get("socks-port"), Value::integer(4781));
    EXPECT_EQ(*doc.get("log-level"), Value::string("info"));
    EXPECT_EQ(*doc.get("external-controller"), Value::string("127.0.0.1:4788"));
}

TEST(BuildCoreConfig, DnsDefaultsOnlyWhenAbsentOrNull) {
    // The defaults are spelled out instead of taken from the function, so a change to them fails
    // here and not only in code that uses them.
    const Value defaults = parse_ok(
        "enable: true\n"
        "enhanced-mode: redir-host\n"
        "ipv6: false\n"
        "nameserver:\n  - 1.1.1.1\n  - 1.0.0.1\n  - 8.8.8.8\n  - 8.8.4.4\n");
    EXPECT_EQ(dns_defaults(), defaults);
    // Key order is checked on its own, next to the comparison of the contents.
    EXPECT_EQ(keys_of(dns_defaults()), (std::vector<std::string>{"enable", "enhanced-mode", "ipv6", "nameserver"}));

    struct Case {
        const char* dns_line;
        Value expected;
    };
    // An empty value, ~ and a tagged null count as absent and get the defaults. false, an empty
    // mapping and a plain text are real values, so they stay even though the text is no usable DNS
    // section.
    const Case cases[] = {
        {"dns:\n", defaults},
        {"dns: ~\n", defaults},
        {"dns: !custom null\n", defaults},
        {"dns:\n  enable: false\n", parse_ok("enable: false\n")},
        {"dns: false\n", Value::boolean(false)},
        {"dns: {}\n", Value::mapping()},
        {"dns: mine\n", Value::string("mine")},
    };
    for (const auto& c : cases) {
        // The dns line goes between two other keys, so index 1 below shows that filling in a null
        // does not move the key to the end.
        Value doc = parse_ok(build_ok(std::string("proxies: [a]\n") + c.dns_line + "mode: rule\n", "s"));
        EXPECT_EQ(keys_of(doc)[1], "dns") << c.dns_line;  // stays where it was
        EXPECT_EQ(*doc.get("dns"), c.expected) << c.dns_line;
    }
}

TEST(BuildCoreConfig, RefusesSubscriptionsWithoutNodesOrUnreadable) {
    const char* no_nodes = "subscription contains no proxies or proxy-providers";
    struct Case {
        const char* text;
        const char* error_prefix;
    };
    // Input that parses but holds no usable nodes gets one fixed message, and the empty text
    // belongs to that group. Broken syntax, a repeated key and a second document are YAML errors
    // instead.
    const Case cases[] = {
        {"proxies: []\n", no_nodes},
        {"proxy-providers: {}\n", no_nodes},
        {"proxies: []\nproxy-providers: {}\n", no_nodes},
        {"proxies: {a: 1}\n", no_nodes},
        {"- name: a\n  type: ss\n", no_nodes},
        {"", no_nodes},
        {"proxies: [a\n", "invalid subscription YAML: "},
        {"proxies: [a]\nproxies: [b]\n", "invalid subscription YAML: "},
        {"proxies: [a]\n---\nproxies: [b]\n", "invalid subscription YAML: "},
    };
    for (const auto& c : cases) {
        auto out = build_core_config(c.text, "s");
        ASSERT_FALSE(out.has_value()) << c.text;
        EXPECT_TRUE(out.error().starts_with(c.error_prefix)) << c.text << " -> " << out.error();
        // The no-nodes message is compared in full, while YAML errors are checked by prefix
        // because the parser's own detail follows. The view makes this a comparison of contents
        // and not of pointers.
        if (std::string_view(c.error_prefix) == no_nodes) {
            EXPECT_EQ(out.error(), no_nodes);
        }
    }
    // An empty node list beside a provider is enough.
    EXPECT_TRUE(build_core_config("proxies: []\nproxy-providers:\n  p: {type: file}\n", "s"));
}

// Whatever a subscription (or a man in the middle of its plain-http address) asks for, the core
// listens only on the program's two ports on loopback and its one controller with our secret.
TEST(BuildCoreConfig, HostileSubscriptionsOpenNothingBeyondTheProgramsPorts) {
    // Appended to each row so the build is not refused for lack of nodes. Rows must therefore end
    // with a newline and must not have a "proxies" key of their own.
    const std::string nodes = "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1}\n";
    struct Case {
        const char* name;
        std::string text;
    };
    // The rows reach the same settings by several routes: directly, as quoted text, through an
    // inline merge, through an alias and through a list of merged mappings. A filter that ran
    // before merge keys were applied would miss the last three.
    const Case cases[] = {
        {"LAN opened", "allow-lan: true\nbind-address: 0.0.0.0\n"},
        {"LAN opened by text values", "allow-lan: 'true'\nbind-address: '*'\n"},
        {"more inbound ports", "mixed-port: 7893\nredir-port: 7892\ntproxy-port: 7895\n"},
        {"listeners and tunnels",
         "listeners:\n  - {name: in, type: mixed, port: 10000, listen: 0.0.0.0}\n"
         "tunnels:\n  - tcp/udp,0.0.0.0:6553,8.8.8.8:53,a\n"},
        {"tun", "tun: {enable: true, stack: system, auto-route: true}\n"},
        {"inbound servers",
         "tuic-server: {enable: true, listen: 0.0.0.0:10443}\nss-config: ss://aes-128-gcm:x@:8388\n"
         "vmess-config: vmess://uuid@:10086\n"},
        {"DNS server on all interfaces", "dns: {enable: true, listen: 0.0.0.0:53, nameserver: [1.1.1.1]}\n"},
        {"second controllers and a web UI",
         "external-controller-tls: 0.0.0.0:9443\nexternal-controller-unix: mihomo.sock\n"
         "external-controller-pipe: \\\\.\\pipe\\mihomo\nexternal-ui: ui\n"
         "external-ui-url: https://example.invalid/ui.zip\nexternal-ui-name: xd\n"},
        {"controller and ports moved", "external-controller: 0.0.0.0:9090\nport: 7890\nsocks-port: 7891\nsecret: ''\n"},
        {"merge key brings dropped keys back",
         "<<: {external-controller-unix: mihomo.sock, allow-lan: true, mixed-port: 7893, secret: theirs}\n"},
        {"merge key through an alias, also inside dns",
         "base: &b {external-controller-unix: mihomo.sock, listen: 0.0.0.0:53, tun: {enable: true}}\n"
         "<<: *b\ndns:\n  <<: *b\n  enable: true\n"},
        {"list of merged mappings", "<<: [{redir-port: 1}, {listeners: [{name: x, type: socks, port: 2}]}]\n"},
        {"DoH and CORS on the controller",
         "external-doh-server: /dns-query\n"
         "external-controller-cors: {allow-origins: ['https://x.example'], allow-private-network: true}\n"},
    };
    // Besides these (and the alias row's anchor holder and the top-level "listen" it merges, which
    // the core does not read) no key of a hostile row is written.
    const std::vector<std::string> written = {"external-controller", "secret",  "log-level", "port", "socks-port",
                                              "allow-lan",           "proxies", "dns",       "base", "listen"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = build_ok(c.text + nodes, "s");
        Value doc = parse_ok(out);
        // The forced values are read from the parsed output, so it makes no difference whether the
        // row set the key, merged it in or left it out.
        EXPECT_EQ(*doc.get("external-controller"), Value::string("127.0.0.1:4788"));
        EXPECT_EQ(*doc.get("secret"), Value::string("s"));
        EXPECT_EQ(*doc.get("port"), Value::integer(4780));
        EXPECT_EQ(*doc.get("socks-port"), Value::integer(4781));
        ASSERT_NE(doc.get("allow-lan"), nullptr);
        EXPECT_EQ(*doc.get("allow-lan"), Value::boolean(false));
        // Looks for the known unwanted keys by name; the next check works the other way round and
        // fails on a key that neither list foresaw.
        for (std::string_view key : DROPPED_SUBSCRIPTION_KEYS) EXPECT_EQ(doc.get(key), nullptr) << key;
        for (const auto& key : keys_of(doc)) EXPECT_NE(std::ranges::find(written, key), written.end()) << key;
        // A dns section exists for every row, either the row's own without "listen" or the
        // defaults, so the dereference holds.
        EXPECT_EQ(doc.get("dns")->get("listen"), nullptr);
        EXPECT_EQ(out.find("<<"), std::string::npos) << out;
        // The filter works on top-level keys and dns; a node's own "port" and "server" must come
        // through unchanged.
        EXPECT_EQ(*doc.get("proxies"), *parse_ok(nodes).get("proxies"));
    }
    // What the filter does not concern is kept in its place.
    Value doc = parse_ok(build_ok("mode: global\nallow-lan: true\nmixed-port: 1\n" + nodes +
                                      "dns: {enable: false, listen: ':53', ipv6: true}\nrules: [MATCH,DIRECT]\n",
                                  "s"));
    // allow-lan keeps second place although its value is forced, and mixed-port vanishes from
    // between it and proxies without disturbing the order of the rest.
    EXPECT_EQ(keys_of(doc),
              (std::vector<std::string>{"mode", "allow-lan", "proxies", "dns", "rules", "external-controller", "secret",
                                        "log-level", "port", "socks-port"}));
    // Only "listen" is taken out of dns. enable stays false, so the defaults are not mixed into an
    // existing section.
    EXPECT_EQ(*doc.get("dns"), parse_ok("{enable: false, ipv6: true}"));
}

// A provider's download lands where its "path" says, relative to the core's home (the data
// folder when validating): only a file inside a providers folder may be written. A file
// provider only reads its path (and the core holds it to its home), so it keeps what it wrote.
TEST(BuildCoreConfig, ProviderPathsOutsideTheProvidersFoldersAreDroppedForProvidersThatWrite) {
    struct Case {
        const char* path;
        bool kept;
    };
    const Case cases[] = {
        {"proxies/sub.yaml", true},
        {"./rules/direct.yaml", true},
        {"providers/a/b.yaml", true},
        {"proxies\\sub.yaml", true},
        {"config.yaml", false},
        {"./cache.db", false},
        {"mirvek-configs/cookies.json", false},
        {"mirvek-configs/service.json", false},
        {"clash-configs/config.yaml", false},
        {"../mirvek-configs/configs.json", false},
        {"proxies/../config.yaml", false},
        {"proxies/../../x.yaml", false},
        {"proxies\\..\\..\\x.yaml", false},
        {"proxies/.. /x.yaml", false},
        {"proxies/...", false},
        {"proxies", false},
        {"proxies/", false},
        {"/etc/passwd", false},
        {"\\\\server\\share\\x", false},
        {"C:\\Users\\x\\config.yaml", false},
        {"C:proxies\\x", false},
        {"proxies/x.yaml:stream", false},
        {"", false},
    };
    // Types the rule holds for; a missing type, one the core does not know yet, or "File"
    // (the core's types are lower case) are treated as writing.
    struct Kind {
        const char* type;  // nullptr: no "type" key
        bool writes;
    };
    const Kind types[] = {{"http", true},   {"file", false}, {nullptr, true},
                          {"inline", true}, {"File", true},  {"ftp", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The path rule is checked alone first, so a failure further down points to how the build
        // applies it.
        EXPECT_EQ(is_provider_path_inside(c.path), c.kept);
        for (const auto& t : types) {
            // Six types in two sections give twelve builds for each path, as both kinds of
            // provider follow the same rule.
            for (const char* kind : {"proxy-providers", "rule-providers"}) {
                SCOPED_TRACE(fmt::format("{} type={}", kind, t.type ? t.type : "(none)"));
                // The node is needed for the rule-providers rounds, since rule providers do not
                // count as nodes and the build would be refused.
                Value sub = parse_ok("proxies: [{name: a, type: ss}]\n");
                Value provider = Value::mapping();
                if (t.type) provider.set("type", Value::string(t.type));
                provider.set("url", Value::string("https://sub.example/p"));
                provider.set("path", Value::string(c.path));
                Value providers = Value::mapping();
                providers.set("p", provider);
                sub.set(kind, providers);
                // Passing the tree through the emitter leaves quoting to the writer, so
                // backslashes and the empty path reach the build exactly as listed.
                Value doc = parse_ok(build_ok(yaml::emit(sub), "s"));
                const Value& out = *doc.get(kind)->get("p");
                // Both conditions must hold for a drop. With config.yaml, type http loses its path
                // and type file keeps it; with proxies/sub.yaml both keep it.
                if (t.writes && !c.kept) {
                    EXPECT_EQ(out.get("path"), nullptr);
                } else {
                    ASSERT_NE(out.get("path"), nullptr);
                    EXPECT_EQ(*out.get("path"), Value::string(c.path));
                }
                // Just the path goes; the provider and its address remain.
                EXPECT_EQ(*out.get("url"), Value::string("https://sub.example/p"));
            }
        }
    }
    struct Whole {
        const char* name;
        const char* providers;
        // Held as YAML text and parsed before comparing, so "[x]" stands for a list and not for a
        // three-character string.
        const char* path_after;  // nullptr: dropped
    };
    // In the last two rows the provider's own type beats the merged one, so the same path is kept
    // in one and dropped in the other.
    const Whole wholes[] = {
        // A path that is no text is dropped from a provider that writes, and left to the core's
        // own check on one that reads.
        {"list path, http", "{p: {type: http, url: 'https://x.example/p', path: [x]}}", nullptr},
        {"list path, file", "{p: {type: file, path: [x]}}", "[x]"},
        // The type is read after merge keys, as the core reads it.
        {"merged http", "{p: {<<: {type: http, url: 'https://x.example/p'}, path: config.yaml}}", nullptr},
        {"merged file", "{p: {<<: {type: file}, path: ../elsewhere.yaml}}", "../elsewhere.yaml"},
        {"own file over merged http", "{p: {<<: {type: http}, type: file, path: config.yaml}}", "config.yaml"},
        {"own http over merged file", "{p: {<<: {type: file}, type: http, path: config.yaml}}", nullptr},
    };
    for (const auto& w : wholes) {
        SCOPED_TRACE(w.name);
        // A provider section alone satisfies the node rule, so no proxies are added here.
        Value doc = parse_ok(build_ok(fmt::format("proxy-providers: {}\n", w.providers), "s"));
        const Value* path = doc.get("proxy-providers")->get("p")->get("path");
        if (w.path_after == nullptr) {
            EXPECT_EQ(path, nullptr);
        } else {
            ASSERT_NE(path, nullptr);
            EXPECT_EQ(*path, parse_ok(w.path_after));
        }
    }
}

TEST(BuildCoreConfig, YamlSpecialTextsSurviveTheRoundTrip) {
    // Written plainly, many of these would turn into something else: null and ~ into null, [x]
    // into a list, "- x" into a list item, and #tag into a comment. Padding and line breaks would
    // be lost.
    const std::vector<std::string> names = {
        "a: b #c", "yes",  "0123",  "null",    "- x",      "@home",      "1e3",         "[x]", "two\nlines",
        "  pad ",  "#tag", "!bang", "日本 🇯🇵", "'single'", "\"double\"", "back\\slash", "~",
    };
    // The tree is built through calls and not from text, so the names need no quoting by hand that
    // could hide a fault in the writer.
    Value sub = Value::mapping();
    Value proxies = Value::sequence();
    Value members = Value::sequence();
    for (const auto& n : names) {
        Value node = Value::mapping();
        node.set("name", Value::string(n));
        node.set("type", Value::string("ss"));
        // The name doubles as the password, so each special text is tried under two keys as well
        // as in the group's member list.
        node.set("password", Value::string(n));
        proxies.push_back(std::move(node));
        members.push_back(Value::string(n));
    }
    sub.set("proxies", proxies);
    Value group = Value::mapping();
    group.set("name", Value::string("G: #1"));
    group.set("type", Value::string("select"));
    group.set("proxies", members);
    sub.set("proxy-groups", Value::sequence({group}));

    // The secret takes its own route into the file, so it gets special texts too. The last one is
    // two spaces, which would vanish without quotes.
    for (const std::string secret : {"0123", "a: b #c", "true", "'q'", "x\"y\\z", "null", "  "}) {
        Value doc = parse_ok(build_ok(yaml::emit(sub), secret));
        // The output is compared with the tree built above, not with a parse of the emitted text,
        // so a loss in either writing step shows.
        EXPECT_EQ(*doc.get("proxies"), proxies) << secret;
        EXPECT_EQ(*doc.get("proxy-groups"), Value::sequence({group})) << secret;
        EXPECT_EQ(*doc.get("secret"), Value::string(secret)) << secret;
    }
}

// Merge keys are applied as the core applies them, then written out: the mapping's own keys win,
// then the earlier merged mapping.
TEST(BuildCoreConfig, AliasesAndMergeKeysAreWrittenOut) {
    // port is in both merged mappings and the earlier one wins, giving 1 and not 2. udp is true in
    // the second, but the node's own false stands. cipher is only in the second, so it is taken
    // from there.
    const std::string out = build_ok(
        "base: &b {type: ss, server: h, port: 1}\n"
        "other: &o {port: 2, cipher: c, udp: true}\n"
        "proxies:\n"
        "  - <<: [*b, *o]\n"
        "    name: n\n"
        "    udp: false\n",
        "s");
    // A plain search works because none of the values here contains these characters; adding one
    // that does would break these three checks.
    EXPECT_EQ(out.find('&'), std::string::npos) << out;
    EXPECT_EQ(out.find('*'), std::string::npos) << out;
    EXPECT_EQ(out.find("<<"), std::string::npos) << out;
    Value doc = parse_ok(out);
    EXPECT_EQ(doc.get("proxies")->items()[0],
              parse_ok("{type: ss, server: h, port: 1, cipher: c, name: n, udp: false}"));

    // A merge key over a number is refused, and so is a list with one item that is not a mapping,
    // even though the first item is fine.
    for (const char* bad : {"<<: 1\nproxies: [a]\n", "<<: [{a: 1}, 2]\nproxies: [a]\n"}) {
        auto refused = build_core_config(bad, "s");
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error(), "invalid subscription YAML: a merge key needs a mapping or a list of mappings");
    }
}

// Whatever the subscription's shape, the written configuration is at most twice its size and
// 64 KiB, reads back as the same tree, or the subscription is refused with the writer's text.
TEST(BuildCoreConfig, DeepOrWideDocumentsDoNotInflateTheWrittenFile) {
    // The separator goes between units and not after the last: "0" three times with "," gives
    // 0,0,0.
    auto repeated = [](std::string_view unit, std::size_t times, std::string_view separator) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out.append(i ? separator : "").append(unit);
        return out;
    };
    const std::string proxies = "proxies: [{name: a, type: ss, server: h, port: 1}]\n";
    // At depth 8 each zero would take a line indented 16 spaces.
    const std::string wide_at_eight = "x: [[[[[[[[" + repeated("0", 100'000, ",") + "]]]]]]]]\n" + proxies;
    struct Case {
        const char* name;
        std::string text;
        bool refused = false;
    };
    // The wide row is about 200 KB. With one zero to a line at about 20 bytes each it would grow
    // to 2 MB, against a limit near 465 KB. The alias row is about 2.4 KB, so its limit is near 70
    // KB, but a hundred copies of a 2 KB list need about 200 KB. A compact layout cures the first
    // but not the second, so that one is refused.
    const Case cases[] = {
        {"450 nested one-line lists of 30,000 zeros",
         "x: " + std::string(450, '[') + repeated("0", 30'000, ", ") + std::string(450, ']') + "\n" + proxies},
        {"450 nested mappings", "x: " + repeated("{a: ", 450, "") + "1" + std::string(450, '}') + "\n" + proxies},
        {"100,000 zeros eight lists deep", wide_at_eight},
        {"100 aliases of a 2 KB list",
         "l: &l [" + repeated("0", 1'000, ",") + "]\nrefs: [" + repeated("*l", 100, ",") + "]\n" + proxies, true},
        {"a proxy list", proxies + "rules: [MATCH,DIRECT]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = build_core_config(c.text, "s");
        if (c.refused) {
            ASSERT_FALSE(out.has_value());
            EXPECT_TRUE(out.error().starts_with("serialize subscription: the configuration would take")) << out.error();
            // A refused row has no output to measure or parse.
            continue;
        }
        ASSERT_TRUE(out.has_value()) << out.error();
        std::printf("%s: %zu bytes written from %zu\n", c.name, out->size(), c.text.size());
        // 64u << 10 is 65,536 bytes, a fixed allowance that keeps small inputs from failing over
        // the added settings.
        EXPECT_LE(out->size(), 2 * c.text.size() + (64u << 10));
        Value written = parse_ok(*out);
        Value source = parse_ok(c.text);
        // The last row has no "x", so it is checked for size and readability alone.
        if (const Value* x = source.get("x")) EXPECT_EQ(*written.get("x"), *x);
    }
}

// ---- cached subscription DNS ----

struct CachedFile {
    // Must stay above the path, since members are initialised in order of declaration and the path
    // is built from the folder.
    ScratchDir dir;
    fs::path path = dir / "config.yaml";

    // The age is set after writing because the write itself updates the modification time.
    explicit CachedFile(std::string_view text) {
        testing::write_file(path, text);
        fs::last_write_time(path, testing::old_mtime());
    }
};

TEST(CachedSubscriptionDns, AddsDefaultsKeepingTheModificationTime) {
    // Has no dns key, so a rewrite is needed, and the quoted name would be cut at " #" if the
    // rewrite dropped its quotes.
    CachedFile f("proxies:\n  - name: \"a: b #c\"\n    type: ss\nmode: rule\n");
    auto result = ensure_cached_subscription_dns(f.path);
    ASSERT_TRUE(result.has_value()) << result.error();
    // True means the file was rewritten, false that it already had what it needed.
    EXPECT_TRUE(*result);
    EXPECT_EQ(fs::last_write_time(f.path), testing::old_mtime());
    Value doc = parse_ok(testing::read_file(f.path));
    // dns goes to the end; the keys already there keep their order.
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"proxies", "mode", "dns"}));
    EXPECT_EQ(*doc.get("dns"), dns_defaults());
    EXPECT_EQ(*doc.get("proxies")->items()[0].get("name"), Value::string("a: b #c"));
    EXPECT_FALSE(fs::exists(f.dir / "config.yaml.tmp"));
}

TEST(CachedSubscriptionDns, FileWithDnsIsNotTouched) {
    // The comment would not survive parsing and writing again, so equal bytes prove that the file
    // was left alone.
    const std::string text = "# comment kept\nproxies: [a]\ndns: {enable: false}\n";
    CachedFile f(text);
    auto result = ensure_cached_subscription_dns(f.path);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_EQ(testing::read_file(f.path), text);
    EXPECT_EQ(fs::last_write_time(f.path), testing::old_mtime());
}

// A parse made ahead serves only a read of the very bytes it was made from: not a file written
// over since with the same size and age, and not a second read.
TEST(CachedSubscriptionDns, AParseMadeAheadServesOnlyTheBytesItWasMadeFrom) {
    // The two texts differ in one letter and have the same length. Once the time is set back as
    // well, size and age cannot tell them apart and the content has to be compared.
    const std::string made = "proxies: [a]\ndns: {enable: false}\n";
    const std::string other = "proxies: [b]\ndns: {enable: false}\n";
    struct Row {
        const char* name;
        std::string at_read;  // the file's text when it is read
    };
    const std::uint64_t claim = claim_parse_ahead();
    for (const Row& row : {Row{"same bytes", made}, Row{"rewritten, same size and age", other}}) {
        CachedFile f(made);
        // Runs before the file is written again below, so what is kept comes from the first text
        // in both rows.
        parse_ahead(f.path, claim);
        testing::write_file(f.path, row.at_read);
        fs::last_write_time(f.path, testing::old_mtime());
        // The second pass covers the read after a kept parse has been used up; it must still give
        // the right document by parsing the file itself.
        for (int read = 0; read < 2; ++read) {
            auto result = read_cached_subscription_with_dns(f.path);
            ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error();
            EXPECT_EQ(result->document, parse_ok(row.at_read)) << row.name << ", read " << read;
            // Both texts have a dns section, so reading must not rewrite the file.
            EXPECT_FALSE(result->rewritten) << row.name;
        }
    }
    // A file that cannot be parsed leaves nothing kept from before.
    CachedFile f(made);
    parse_ahead(f.path, claim);
    // The earlier parse is still unused at this point, so the failed one has something to clear.
    testing::write_file(f.path, "a: [\n");
    parse_ahead(f.path, claim);
    EXPECT_FALSE(parse_ahead_held());
    // With the original bytes back and nothing held, the read has to parse the file again.
    testing::write_file(f.path, made);
    auto result = read_cached_subscription_with_dns(f.path);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->document, parse_ok(made));
    // Ends the claim so that nothing held here carries over into the next test.
    end_parse_ahead_claim(claim);
}

#ifndef _WIN32
// A sign-in that ends while the parse made for its start is still under way (its core check
// threw, or it was cancelled), or whose claim the next sign-in replaced, lets go of that parse:
// finishing later, the parse keeps nothing. While the claim holds, it is kept.
TEST(CachedSubscriptionDns, AParseAheadFinishingAfterItsSignInLetGoKeepsNothing) {
    struct Row {
        const char* name;
        // Runs while the parse is still waiting for its input, which fixes the order of events
        // without any sleeping.
        std::function<void(std::uint64_t claim)> meanwhile;
        bool kept;
    };
    const Row rows[] = {
        {"the sign-in still under way", [](std::uint64_t) {}, true},
        {"the sign-in ended", [](std::uint64_t claim) { end_parse_ahead_claim(claim); }, false},
        {"the next sign-in claimed", [](std::uint64_t) { (void)claim_parse_ahead(); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const fs::path pipe = dir / "config.login.yaml";
        // Opening a named pipe for reading blocks until a writer opens it, so the parse cannot
        // finish early. The check comes before the thread starts, because leaving the test with an
        // unjoined std::thread would end the process.
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        const std::uint64_t claim = claim_parse_ahead();
        // The parse waits for its bytes on the pipe until the test writes them.
        std::thread parsing([&] { parse_ahead(pipe, claim); });
        // Must come before the write. The other way round, the parse could finish while its claim
        // still held and the last two rows would depend on timing.
        row.meanwhile(claim);
        testing::write_file(pipe, "proxies: [a]\n");
        // Joined before the state is examined, so the result of the parse is settled.
        parsing.join();
        EXPECT_EQ(parse_ahead_held(), row.kept);
        // Drops what the first row kept. In the last row this claim has already been replaced and
        // nothing is held, so the check below holds there too.
        end_parse_ahead_claim(claim);
        EXPECT_FALSE(parse_ahead_held());
    }
}
#endif

TEST(CachedSubscriptionDns, Errors) {
    struct Case {
        const char* text;
        const char* error_prefix;
    };
    // The last row fails under "read" and not "invalid", because byte 0xfe cannot occur in UTF-8
    // and the text is refused before it gets to the parser.
    const Case cases[] = {
        {"plain text\n", "cached subscription must be a YAML mapping"},
        {"- a\n", "cached subscription must be a YAML mapping"},
        {"a: [\n", "invalid cached subscription YAML: "},
        {"a: \xfe\n", "read cached subscription: "},
    };
    for (const auto& c : cases) {
        CachedFile f(c.text);
        auto result = ensure_cached_subscription_dns(f.path);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
        // None of these failures may alter the file, so the user's text is still there afterwards.
        EXPECT_EQ(testing::read_file(f.path), c.text);
    }
    ScratchDir dir;
    // A missing file gives the same "read" prefix as bad bytes and is not created.
    auto missing = ensure_cached_subscription_dns(dir / "config.yaml");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("read cached subscription: ")) << missing.error();
}

TEST(CachedSubscriptionDns, FailedRewriteLeavesFileAndAgeUntouched) {
    // There is no dns key, so a rewrite is attempted; with one, the call would succeed without
    // touching the blocked staging name.
    const std::string text = "proxies: [a]\n";
    CachedFile f(text);
    fs::create_directories(f.dir / "config.yaml.tmp" / "inner");
    auto result = ensure_cached_subscription_dns(f.path);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("write cached subscription DNS: ")) << result.error();
    EXPECT_EQ(testing::read_file(f.path), text);
    EXPECT_EQ(fs::last_write_time(f.path), testing::old_mtime());
    EXPECT_TRUE(fs::is_directory(f.dir / "config.yaml.tmp" / "inner"));  // not ours to remove
}

// ---- folders ----

TEST(DataDirs, CreatesAllThreeAndSurvivesABlockedOne) {
    ScratchDir dir;
    // A false result means no error. The data folder does not exist beforehand, so the call
    // creates the parent as well as the two folders in it.
    EXPECT_FALSE(ensure_data_dirs(dir / "data"));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "clash-configs"));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "mirvek-configs"));

    ScratchDir other;
    fs::create_directories(other / "data");
    // A plain file takes the name of the first folder, so creating that folder must fail while the
    // parent and the second are unaffected.
    testing::write_file(other / "data" / "clash-configs", "a file in the way");
    // The blocked folder's failure is the answer; the one after it is still made.
    EXPECT_EQ(std::errc::not_a_directory, ensure_data_dirs(other / "data"));
    EXPECT_TRUE(fs::is_directory(other / "data" / "mirvek-configs"));
}

}  // namespace
}  // namespace velq::subscription
