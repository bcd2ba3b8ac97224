// The core reads config.yaml with Go's gopkg.in/yaml.v3, whose typing is wider than the core
// schema and which our reader follows. A small program on that library (yaml_oracle, built by
// the ctest fixture yaml_oracle_build) reads both the subscription and what we write from it;
// both must mean the same to it.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/yaml/yaml.hpp"
#include "subscription/core_config.hpp"
#include "support.hpp"
#include "yaml_oracle.hpp"

namespace velq::subscription {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_with_core_library;
using testing::ScratchDir;
using testing::write_file;
using yaml::Style;
using yaml::Value;

// The member `key` of a typed mapping from the oracle; null when absent.
json member(const json& typed_map, std::string_view key) {
    // A typed node is a pair of type name and content, such as ["int", "1000"]; a mapping's
    // content is a list of [key, value] pairs, both typed in turn. Any other shape gives null, and
    // so does null itself, so lookups can be nested without a check between them.
    if (!typed_map.is_array() || typed_map.size() != 2 || typed_map[0] != "map") return nullptr;
    for (const auto& pair : typed_map[1]) {
        // The key must match in type as well as text: looking for "1" finds ["str", "1"] but not
        // ["int", "1"].
        if (pair[0] == json::array({"str", key})) return pair[1];
    }
    return nullptr;
}

// A proxy field of a subscription, where a provider puts its values. Each line of `field` is
// indented under the proxy.
std::string subscription_with(std::string_view field) {
    // The last proxy is left open so that the field's lines, indented by four, join it as further
    // members. There is no dns section, which the test of the cached file relies on.
    std::string text =
        "mixed-port: 7890\n"
        "proxies:\n"
        "  - name: HK 01\n"
        "    type: ss\n"
        "    server: 127.0.0.1\n"
        "    port: 8388\n";
    std::size_t start = 0;
    while (start < field.size()) {
        std::size_t end = field.find('\n', start);
        if (end == std::string_view::npos) end = field.size();
        const std::string_view line = field.substr(start, end - start);
        // An empty line stays empty, while other lines keep their own indentation on top of the
        // four spaces. The block text "x: |" with a line indented by two thus ends up with its
        // content at column six, still deeper than its key.
        if (!line.empty()) text += "    ";
        text += line;
        text += '\n';
        // Without a final line break, end is field.size() and start passes it; with one, start
        // lands exactly on it. The loop stops either way, so a trailing break adds no extra empty
        // line.
        start = end + 1;
    }
    // Returning to column zero closes the proxy list, and a field that ends in a bare "y:"
    // therefore gets a null value.
    text += "rules:\n  - MATCH,DIRECT\n";
    return text;
}

// The name only labels failures; the field is YAML source of one or more lines, given to
// subscription_with as it stands.
struct Row {
    const char* name;
    const char* field;
};

// Plain scalars the core types beyond the core schema, tags, a quoted "<<" key, escapes and
// scalars the reader must decode, and the ordinary forms that must keep holding.
const Row kRows[] = {
    {"underscored integer", "x: 1_000"},
    {"underscored float", "x: 1_000.5"},
    {"binary integer", "x: 0b101"},
    {"signed hex", "x: +0x1F"},
    {"signed octal", "x: -0o17"},
    {"upper-case hex", "x: 0X1F"},
    {"date", "x: 2001-12-14"},
    {"timestamp", "x: 2001-12-14 21:59:43.10"},
    {"wider numbers", "x: [+_1, -_0x1F, .1_0, 0_x1F, 0777, 08, 99999999999999999999]"},
    {"typed keys", "x: {1_000: a, 0b1: b, 2001-12-14: c}"},
    {"!!str on an integer", "a: !!str 1"},
    {"!!str on an octal integer", "b: !!str 0777"},
    {"!!str on a bool", "c: !!str true"},
    {"!!str on a null word", "d: !!str ~"},
    {"!!str on a float", "e: !!str 1e3"},
    {"!!str on a date", "c: !!str 2001-12-14"},
    {"password under !!str", "password: !!str 0123"},
    {"binary tag", "x: !!binary aGVsbG8="},
    {"local tag on a number", "x: !foo 123"},
    {"local tag on an empty value", "x: !foo"},
    {"local tag on a mapping", "x: !foo {a: 1}"},
    {"local tags in a sequence", "x: [!foo {a: 1}, !bar [1], !baz \"q\"]"},
    {"quoted merge key", "x: {\"<<\": {a: 1}, b: 2}"},
    {"single-quoted merge key", "x: {'<<': {a: 1}}"},
    {"plain merge key", "x: {<<: {a: 1, b: 1}, b: 2}"},
    {"escapes \\N and \\_", "x: \"a\\Nb\\_c\""},
    {"only line breaks", "x: '\n\n  '"},
    {"yes no on off", "x: [yes, no, on, off, Yes, OFF, y, n]"},
    {"null words", "x: [~, null, NULL]\ny:"},
    {"core numbers", "x: [0x1F, 0o17, 1e3, -1.5E-3, .5, +12, .inf, -.Inf, .NaN]"},
    {"quoted look-alikes", "x: ['1_000', \"0b101\", '2001-12-14', 'true', '123', '+_1', '.1_0', '~', '']"},
    {"indicators", "x: ['- a', '? b', ': c', '#d', 'a: b', 'a #b', '[x]', '{y}', '*z', '&w', '!t', '|', '%', '@']"},
    {"sexagesimal and versions", "x: [12:30, 1.2.3, 127.0.0.1:4788]"},
    {"multi-line text", "x: |\n  line one\n    line two\n"},
    {"folded text", "x: >-\n  one\n  two\n"},
    {"emoji",
     "x: \xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 D00 \xE9\xA6\x99\xE6\xB8\xAF\xE5\xAE\xBD\xE9\xA2\x91"
     "1"},
    {"emoji with variation selector", "x: \xE2\x99\xBB\xEF\xB8\x8F \xE8\x87\xAA\xE5\x8A\xA8\xE9\x80\x89\xE6\x8B\xA9"},
    {"Chinese key and value", "\xE5\x9C\xB0\xE5\x8C\xBA: \xE9\xA6\x99\xE6\xB8\xAF [0.5]"},
};

// Works in two passes: the first writes three files for each row, then the oracle reads them all
// in one call, and the second pass compares the results row by row. A row that fails to build ends
// the test before anything is read.
TEST(CoreYamlFidelity, TheWrittenConfigurationMeansWhatTheSubscriptionMeant) {
    ScratchDir dir;
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        const std::string subscription = subscription_with(kRows[i].field);
        const fs::path source = dir / ("subscription-" + std::to_string(i) + ".yaml");
        write_file(source, subscription);
        auto built = build_core_config(subscription, "0123456789abcdef");
        ASSERT_TRUE(built.has_value()) << kRows[i].name << ": " << built.error();
        const fs::path written = dir / ("config-" + std::to_string(i) + ".yaml");
        write_file(written, *built);
        // A stored configuration without DNS settings is rewritten on its own path.
        const fs::path cached = dir / ("cached-" + std::to_string(i) + ".yaml");
        // The DNS step changes its file in place, so it gets a copy of its own; the source file
        // has to stay untouched as the reference for both comparisons.
        write_file(cached, subscription);
        auto rewritten = ensure_cached_subscription_dns(cached);
        ASSERT_TRUE(rewritten.has_value()) << kRows[i].name << ": " << rewritten.error();
        // If nothing were rewritten, the later check of this file would only compare the
        // subscription with itself.
        EXPECT_TRUE(*rewritten);
        // This order fixes the indexes used below: row i has its source at 3 * i, the built
        // configuration at 3 * i + 1 and the cached one at 3 * i + 2, so row 2 owns 6, 7 and 8.
        files.insert(files.end(), {source, written, cached});
    }
    const std::vector<json> read = read_with_core_library(files);
    // The reader returns an empty list when the oracle is missing or cannot be started, and the
    // indexing below would then run out of bounds.
    ASSERT_EQ(read.size(), files.size());

    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        SCOPED_TRACE(kRows[i].name);
        const json& source = read[3 * i];
        ASSERT_FALSE(source.contains("error")) << source;
        // Only the proxies are compared by value, because the built configuration sets top-level
        // members of its own, such as secret and allow-lan.
        const json expected_proxies = member(source["value"], "proxies");
        // A missing member is null on both sides and would compare equal, so the reference has to
        // be present first.
        ASSERT_FALSE(expected_proxies.is_null()) << source;
        for (std::size_t k : {1, 2}) {
            const json& out = read[3 * i + k];
            const std::string text = velq::test::read_file(files[3 * i + k]);
            ASSERT_FALSE(out.contains("error")) << out << "\nwritten as:\n" << text;
            EXPECT_EQ(member(out["value"], "proxies"), expected_proxies) << "written as:\n" << text;
            // Typed values don't show local tags: "!foo 123" and a quoted "123" both read as
            // ["str", "123"]. A tag lost in writing would show up only here.
            EXPECT_EQ(out["tags"], source["tags"]) << "written as:\n" << text;
        }
    }
}

// Strings the writer chooses to leave plain must be strings to the core as well.
TEST(CoreYamlFidelity, WrittenStringsStayStringsToTheCore) {
    // Mixes text that a plain scalar would turn into a number, date, null, bool, merge key or
    // comment with near misses such as "0x" and "1_", and with ordinary names. Entries must stay
    // distinct, since each also serves as a key of one mapping.
    const std::string strings[] = {
        "1_000",
        "+_1",
        "-_0x1F",
        ".1_0",
        "0_x1F",
        "0777",
        "08",
        "0b101",
        "0B1",
        "-0b1",
        "0o17",
        "0O17",
        "-0o17",
        "+0x1F",
        "0X1F",
        "-0x1F",
        "1e3",
        "1E3",
        "1.",
        "1e_3",
        "1__0",
        "99999999999999999999",
        "0xFFFFFFFFFFFFFFFFFFFF",
        "2001-12-14",
        "2001-12-14 21:59:43.10",
        "2001-1-2",
        "2001-12-14t21:59:43.10-05:00",
        "<<",
        "~",
        "null",
        "Null",
        "",
        "true",
        "TRUE",
        "yes",
        "on",
        "Off",
        "y",
        ".inf",
        "+.inf",
        "-.INF",
        ".nan",
        "+.nan",
        ".5",
        "-.5",
        "+.5",
        "127.0.0.1:4788",
        "1.1.1.1",
        "12:30",
        "0x",
        "0b",
        "0o",
        "_1",
        "+",
        "-",
        "-x",
        "1_",
        "v1.2",
        "HK 01",
        "a: b",
        "- a",
        "#c",
        "\xE9\xA6\x99\xE6\xB8\xAF 01",
    };
    ScratchDir dir;
    std::vector<fs::path> files;
    json expected = json::array();
    // Asking for the plain style must not change the type either: the writer has to quote where
    // plain text would be read as something else. Two styles with two documents each give four
    // files.
    for (Style style : {Style::automatic, Style::plain}) {
        Value seq = Value::sequence();
        Value map = Value::mapping();
        for (const auto& s : strings) {
            seq.push_back(Value::string(s, style));
            // Each string is tried as a key too, since some text is special only there: a plain
            // "<<" as a key would merge its value.
            map.entries().push_back({Value::string(s, style), Value::string(s, style)});
        }
        // The sequence goes first for each style, so files with an even index hold sequences and
        // those with an odd index mappings; the comparison below picks what it wants by that
        // parity.
        for (const Value& doc : {seq, map}) {
            files.push_back(dir / ("strings-" + std::to_string(files.size()) + ".yaml"));
            write_file(files.back(), yaml::emit(doc));
        }
    }
    json items = json::array();
    json pairs = json::array();
    for (const auto& s : strings) {
        items.push_back(json::array({"str", s}));
        pairs.push_back(json::array({json::array({"str", s}), json::array({"str", s})}));
    }
    // JSON arrays compare in order, so the expected pairs are sorted by the JSON text of their
    // keys to match the oracle's listing. "+_1" then comes before "1_000", though the list above
    // has them the other way round.
    std::sort(pairs.begin(), pairs.end(), [](const json& a, const json& b) { return a[0].dump() < b[0].dump(); });

    const std::vector<json> read = read_with_core_library(files);
    ASSERT_EQ(read.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string text = velq::test::read_file(files[i]);
        ASSERT_FALSE(read[i].contains("error")) << read[i] << "\n" << text;
        const json& want = i % 2 == 0 ? json::array({"seq", items}) : json::array({"map", pairs});
        EXPECT_EQ(read[i]["value"], want) << "written as:\n" << text;
    }
}

// Values that stood plain or carried a tag, written back and read by both libraries.
TEST(CoreYamlFidelity, PlainScalarsAndTagsAreWrittenBack) {
    // Takes the value by copy and returns it, so that tagged values can be nested inside
    // initializers and the caller's own value stays untagged.
    auto tagged = [](Value v, std::string tag) {
        v.set_tag(std::move(tag));
        return v;
    };
    Value doc = Value::mapping();
    doc.set("count", Value::plain("1_000"));
    doc.set("day", Value::plain("2001-12-14"));
    doc.set("neg", Value::plain("-0o17"));
    doc.set("hello", tagged(Value::plain("aGVsbG8="), "!!binary"));
    // A line break inside a plain scalar would be folded on reading, so the writer must switch to
    // double quotes and write \n. The long form of the tag comes out in its short form, !!binary.
    doc.set("long", tagged(Value::plain("aGVs\nbG8="), "tag:yaml.org,2002:binary"));
    // Under a local tag the digits are text, hence plain_string here, where the count above is a
    // plain scalar left to be typed as an integer.
    doc.set("id", tagged(Value::plain_string("123"), "!foo"));
    doc.set("empty", tagged(Value::plain_string(""), "!foo"));
    doc.set("none", tagged(Value::plain_string(""), "!n"));
    // The quotes are kept next to the tag, unlike the plain 123 under the same tag.
    doc.set("quoted", tagged(Value::string("null"), "!foo"));
    // A space can't stand inside a tag, so it is written as %20 and the oracle reports it decoded
    // again. The next entry is already in the !<...> form and must not be wrapped or escaped a
    // second time.
    doc.set("uri", tagged(Value::plain("x"), "tag:example.com,2000:a b"));
    doc.set("verbatim", tagged(Value::plain("y"), "!<tag:example.com,2000:c[d]>"));
    // The quotes alone already make 42 a string, so the tag is left out of the written text.
    doc.set("str", tagged(Value::string("42"), "!!str"));
    doc.set("map", tagged(Value::mapping({{Value::string("a"), Value::integer(1)}}), "!m"));
    doc.set("seq", Value::sequence({tagged(Value::mapping({{Value::string("b"), Value::integer(2)}}), "!m"),
                                    tagged(Value::sequence(), "!s"), tagged(Value::plain_string(""), "!e")}));
    // The key itself carries the tag, so the entry is pushed directly. It is written as "? !k"
    // because in "!k:" the colon would be read as part of the tag.
    doc.entries().push_back({tagged(Value::plain_string(""), "!k"), Value::string("v")});
    Value root = tagged(doc, "!root");

    const std::string text = yaml::emit(root);
    EXPECT_EQ(text,
              "!root\n"
              "count: 1_000\n"
              "day: 2001-12-14\n"
              "neg: -0o17\n"
              "hello: !!binary aGVsbG8=\n"
              "long: !!binary \"aGVs\\nbG8=\"\n"
              "id: !foo 123\n"
              "empty: !foo\n"
              "none: !n\n"
              "quoted: !foo \"null\"\n"
              "uri: !<tag:example.com,2000:a%20b> x\n"
              "verbatim: !<tag:example.com,2000:c[d]> y\n"
              "str: \"42\"\n"
              "map: !m\n"
              "  a: 1\n"
              "seq:\n"
              "  - !m\n"
              "    b: 2\n"
              "  - !s []\n"
              "  - !e\n"
              "? !k\n"
              ": v\n");
    // Our reader reads the same tree back: a tag of its own makes a scalar a string, as in the
    // core's library.
    auto back = yaml::parse(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    // This holds only if the long and short forms of the binary tag count as equal, and likewise a
    // string under !!str and the bare quoted string it is written as.
    EXPECT_EQ(*back, root);

    ScratchDir dir;
    write_file(dir / "tagged.yaml", text);
    const std::vector<json> read = read_with_core_library({dir / "tagged.yaml"});
    ASSERT_EQ(read.size(), 1u);
    ASSERT_FALSE(read[0].contains("error")) << read[0];
    const json& value = read[0]["value"];
    EXPECT_EQ(member(value, "count"), json::array({"int", "1000"}));
    // The date gains a time of day, midnight UTC, because the core's library types it as a
    // timestamp.
    EXPECT_EQ(member(value, "day"), json::array({"time", "2001-12-14T00:00:00Z"}));
    // Octal 17 is 1 * 8 + 7 = 15, and the sign is kept.
    EXPECT_EQ(member(value, "neg"), json::array({"int", "-15"}));
    EXPECT_EQ(member(value, "hello"), json::array({"str", "hello"}));
    EXPECT_EQ(member(value, "long"), json::array({"str", "hello"}));
    EXPECT_EQ(member(value, "id"), json::array({"str", "123"}));
    EXPECT_EQ(member(value, "empty"), json::array({"str", ""}));
    EXPECT_EQ(member(value, "none"), json::array({"str", ""}));
    EXPECT_EQ(member(value, "quoted"), json::array({"str", "null"}));
    EXPECT_EQ(member(value, "str"), json::array({"str", "42"}));
    // Each path lists the keys and sequence indexes leading down from the root, whose own path is
    // empty; "?" stands for the tagged key. The member "str" is missing because no tag was written
    // for it.
    EXPECT_EQ(read[0]["tags"], json::parse(R"([[[], "!root"], [["hello"], "!!binary"], [["long"], "!!binary"],
        [["id"], "!foo"], [["empty"], "!foo"], [["none"], "!n"], [["quoted"], "!foo"], [["uri"], "tag:example.com,2000:a b"],
        [["verbatim"], "tag:example.com,2000:c[d]"],
        [["map"], "!m"], [["seq", 0], "!m"], [["seq", 1], "!s"], [["seq", 2], "!e"], [["?"], "!k"]])"));
}

// A quoted "<<" is an ordinary key to the core: what it holds stays under it and reaches the
// top level neither in our reading nor in the core's.
TEST(CoreYamlFidelity, AQuotedMergeKeyBringsNothingToTheTopLevel) {
    // Were the quoted key taken for a merge, these settings would reach the top level. In YAML
    // single quotes backslashes are literal, so the pipe value reads as \\.\pipe\x.
    const std::string subscription =
        "'<<': {external-controller-pipe: '\\\\.\\pipe\\x', allow-lan: true, secret: theirs}\n"
        "proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1}\n";
    auto built = build_core_config(subscription, "s");
    ASSERT_TRUE(built.has_value()) << built.error();
    ScratchDir dir;
    write_file(dir / "config.yaml", *built);
    const std::vector<json> read = read_with_core_library({dir / "config.yaml"});
    ASSERT_EQ(read.size(), 1u);
    ASSERT_FALSE(read[0].contains("error")) << read[0] << "\n" << *built;
    const json& top = read[0]["value"];
    EXPECT_TRUE(member(top, "external-controller-pipe").is_null()) << *built;
    // An absent member would be null, so this also proves that the built configuration states the
    // setting itself.
    EXPECT_EQ(member(top, "allow-lan"), json::array({"bool", false}));
    EXPECT_EQ(member(top, "secret"), json::array({"str", "s"}));
    // The subscription's own value is still there under the quoted key: the content is kept in
    // place, not dropped.
    EXPECT_EQ(member(member(top, "<<"), "allow-lan"), json::array({"bool", true})) << *built;
}

TEST(YamlMergeKeys, OnlyAPlainMergeKeyMerges) {
    Value base = Value::mapping({{Value::string("a"), Value::integer(1)}, {Value::string("b"), Value::integer(1)}});
    // Only the first entry may merge. It offers a and b, but b has a value of its own that must
    // win although it comes later, so the merge adds just a. With b, the quoted "<<" and the
    // tagged key pushed below, that leaves four entries.
    Value doc = Value::mapping(
        {{Value::plain("<<"), base}, {Value::string("b"), Value::integer(2)}, {Value::string("<<"), base}});
    // A tag of its own makes even a plain "<<" an ordinary string key.
    Value tagged_key = Value::plain("<<");
    tagged_key.set_tag("!foo");
    doc.entries().push_back({tagged_key, Value::integer(3)});
    ASSERT_TRUE(yaml::expand_merge_keys(doc).has_value());
    ASSERT_EQ(doc.size(), 4u);
    // The merged member takes the place of the merge key, ahead of b.
    EXPECT_EQ(doc.entries()[0].key.scalar_text(), "a");
    EXPECT_EQ(doc.get("b")->as_int(), 2);
    EXPECT_EQ(doc.entries()[2].key, Value::string("<<"));
    EXPECT_EQ(doc.entries()[2].value, base);
    // Two remaining keys share the text "<<", so they are checked by position rather than looked
    // up by name.
    EXPECT_EQ(doc.entries()[3].value.as_int(), 3);
    // The quoted key is written quoted, so no reader takes it for a merge.
    EXPECT_NE(yaml::emit(doc).find("\n\"<<\":\n"), std::string::npos) << yaml::emit(doc);
}

}  // namespace
}  // namespace velq::subscription
