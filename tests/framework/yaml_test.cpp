#include "framework/yaml/yaml.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace velq::yaml {

void PrintTo(const Value& v, std::ostream* os) { *os << emit(v); }

namespace {

Value parse_ok(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v.has_value()) << text << " -> " << (v ? "" : v.error());
    return v ? *v : Value{};
}

TEST(YamlTyping, PlainScalarsFollowTheCoreSchema) {
    struct Case {
        const char* text;
        Kind kind;
    };
    const Case cases[] = {
        {"", Kind::Null},        {"~", Kind::Null},       {"null", Kind::Null},     {"Null", Kind::Null},
        {"NULL", Kind::Null},    {"nULL", Kind::String},  {"true", Kind::Bool},     {"True", Kind::Bool},
        {"TRUE", Kind::Bool},    {"false", Kind::Bool},   {"False", Kind::Bool},    {"FALSE", Kind::Bool},
        {"tRUE", Kind::String},  {"yes", Kind::String},   {"off", Kind::String},    {"0", Kind::Int},
        {"0123", Kind::Int},     {"-12", Kind::Int},      {"+12", Kind::Int},       {"0o17", Kind::Int},
        {"0x1F", Kind::Int},     {"0x", Kind::String},    {"0o8", Kind::String},    {"-0x1F", Kind::String},
        {"1_000", Kind::String}, {"0b101", Kind::String}, {"1.5", Kind::Float},     {"1.", Kind::Float},
        {".5", Kind::Float},     {"1e3", Kind::Float},    {"-1.5E-3", Kind::Float}, {".inf", Kind::Float},
        {"-.Inf", Kind::Float},  {"+.INF", Kind::Float},  {".nan", Kind::Float},    {".NaN", Kind::Float},
        {"-.nan", Kind::String}, {".", Kind::String},     {"1e", Kind::String},     {"e3", Kind::String},
        {"1.2.3", Kind::String}, {"12:30", Kind::String},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_plain(c.text), c.kind) << '"' << c.text << '"';
    }
}

TEST(YamlView, TypedAccessorsQuotesAndTags) {
    Value doc = parse_ok(
        "port: 7890\n"
        "hex: 0x1F\n"
        "octal: 0o17\n"
        "ratio: 1e3\n"
        "on: true\n"
        "off: False\n"
        "empty:\n"
        "tilde: ~\n"
        "quoted_int: \"0123\"\n"
        "single: 'true'\n"
        "tagged_str: !!str 42\n"
        "tagged_float: !!float 2\n"
        "custom_plain: !secret 123\n"
        "custom_quoted: !secret \"123\"\n"
        "custom_text: !vault abc\n"
        "plain: hello world\n"
        "huge: 123456789012345678901234567890\n");
    ASSERT_TRUE(doc.is_map());
    EXPECT_EQ(doc.get("port")->as_int(), 7890);
    EXPECT_EQ(doc.get("hex")->as_int(), 31);
    EXPECT_EQ(doc.get("octal")->as_int(), 15);
    EXPECT_EQ(doc.get("ratio")->as_float(), 1000.0);
    EXPECT_FALSE(doc.get("ratio")->as_int().has_value());
    EXPECT_EQ(doc.get("on")->as_bool(), true);
    EXPECT_EQ(doc.get("off")->as_bool(), false);
    EXPECT_TRUE(doc.get("empty")->is_null());
    EXPECT_TRUE(doc.get("tilde")->is_null());
    EXPECT_EQ(doc.get("quoted_int")->as_string(), "0123");
    EXPECT_FALSE(doc.get("quoted_int")->as_int().has_value());
    EXPECT_EQ(doc.get("single")->as_string(), "true");
    EXPECT_EQ(doc.get("tagged_str")->as_string(), "42");
    EXPECT_TRUE(doc.get("tagged_float")->is_float());
    EXPECT_EQ(doc.get("tagged_float")->as_float(), 2.0);
    // A non-standard tag counts as the value without it.
    EXPECT_EQ(doc.get("custom_plain")->as_int(), 123);
    EXPECT_FALSE(doc.get("custom_plain")->as_string().has_value());
    EXPECT_EQ(doc.get("custom_quoted")->as_string(), "123");
    EXPECT_EQ(doc.get("custom_text")->as_string(), "abc");
    EXPECT_EQ(doc.get("plain")->as_string(), "hello world");
    EXPECT_TRUE(doc.get("huge")->is_int());
    EXPECT_FALSE(doc.get("huge")->as_int().has_value());
    EXPECT_EQ(doc.get("missing"), nullptr);
    EXPECT_EQ(doc.get("port")->get("x"), nullptr);

    // Document order, also for keys that would sort differently.
    std::vector<std::string> keys;
    for (const auto& e : doc.entries()) keys.push_back(e.key.scalar_text());
    EXPECT_EQ(keys.front(), "port");
    EXPECT_EQ(keys[4], "on");
    EXPECT_EQ(keys.back(), "huge");

    // A quoted key is a string key; a plain 1 is an integer key and not found by text.
    Value keyed = parse_ok("\"1\": a\n2: b\n");
    EXPECT_EQ(keyed.get("1")->as_string(), "a");
    EXPECT_EQ(keyed.get("2"), nullptr);
    EXPECT_EQ(keyed.entries()[1].key.as_int(), 2);

    Value bom = parse_ok(
        "\xEF\xBB\xBF"
        "a: !t \"1\"\nb: &x !t\n  # note\n  '2'\n");
    EXPECT_EQ(bom.get("a")->as_string(), "1");
    EXPECT_EQ(bom.get("b")->as_string(), "2");
}

TEST(YamlView, AliasesAreExpandedAndBadDocumentsRefused) {
    Value doc = parse_ok(
        "base: &b {type: ss, port: 1}\n"
        "copy: *b\n"
        "list: [&x one, *x]\n");
    EXPECT_EQ(*doc.get("copy"), *doc.get("base"));
    EXPECT_EQ(doc.get("list")->items()[1].as_string(), "one");

    struct Bad {
        const char* text;
        const char* starts;
    };
    const Bad bad[] = {
        {"a: [1, 2\n", "line "},
        {"a: b\n  c: d: e\n", "line 2, column 4: "},
        {"a: 1\na: 2\n", "line 2, column 1: duplicate mapping key"},
        {"0x1: a\n1: b\n", "line 2, column 1: duplicate mapping key"},
        {"a: &a [1, *a]\n", "line 1, column 11: alias refers to a node that contains it"},
        {"a: !!int abc\n", "line 1, column 4: value does not fit its tag !!int"},
        {"a: !!map [1]\n", "line 1, column 4: value does not fit its tag !!map"},
        {"a: *nowhere\n", "line "},
    };
    for (const auto& b : bad) {
        auto r = parse(b.text);
        ASSERT_FALSE(r.has_value()) << b.text;
        EXPECT_TRUE(r.error().starts_with(b.starts)) << b.text << " -> " << r.error();
    }

    // Expansions that would take far more memory than their text are refused, not attempted:
    // aliases of aliases grow exponentially; many aliases of one long string grow only
    // linearly, but each is a full copy (2,000 of 100 KB would be 200 MB).
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string prev(1, static_cast<char>(c - 1));
        laughs += std::string(1, c) + ": &" + c + " [";
        for (int k = 0; k < 10; ++k) laughs += (k ? ", *" : "*") + prev;
        laughs += "]\n";
    }
    auto copies_of_long_string = [](int aliases) {
        std::string text = "s: &s " + std::string(100 * 1024, 'x') + "\nrefs: [";
        for (int k = 0; k < aliases; ++k) text += k ? ", *s" : "*s";
        return text + "]\n";
    };
    struct Expansion {
        const char* name;
        std::string text;
        const char* error;  // none: the document is read
    };
    const Expansion expansions[] = {
        {"nested aliases", laughs, "aliases expand to more than 32 MiB"},
        {"2000 aliases of a 100 KB string", copies_of_long_string(2000), "aliases expand to more than 32 MiB"},
        {"100 aliases of a 100 KB string", copies_of_long_string(100), nullptr},
    };
    for (const auto& e : expansions) {
        SCOPED_TRACE(e.name);
        auto r = parse(e.text);
        if (!e.error) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->get("refs")->size(), 100u);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("line ")) << r.error();
        EXPECT_NE(r.error().find(e.error), std::string::npos) << r.error();
    }

    EXPECT_TRUE(parse_ok("").is_null());
    EXPECT_EQ(parse_ok("--- 5\n--- x: [\n").as_int(), 5);  // only the first document counts
}

// Strings that must survive a write and a read with the typed view as the same string.
TEST(YamlWriter, StringsRoundTripAsStrings) {
    const std::string strings[] = {
        "0123",
        "123456",
        "true",
        "True",
        "FALSE",
        "null",
        "Null",
        "NULL",
        "~",
        "",
        "1e3",
        "1.",
        ".5",
        "-.inf",
        ".nan",
        "0x1F",
        "0o17",
        "+12",
        "-0",
        "yes",
        "no",
        "on",
        "off",
        "y",
        "N",
        "=",
        "1_000",
        "12:30",
        "1.2.3",
        " lead",
        "trail ",
        " ",
        "a: b",
        "key:",
        "a #b",
        "#c",
        "- x",
        "-",
        "--- a",
        "...",
        "? q",
        ":x",
        "[a]",
        "{",
        "}",
        ",",
        "*a",
        "&a",
        "!t",
        "%",
        "@",
        "`",
        "|",
        ">",
        "'",
        "\"",
        "a\"b",
        "back\\slash",
        "it's",
        "line\nbreak",
        "crlf\r\n",
        "trailing\n",
        "tab\there",
        "nul\x01"
        "ctl\x7f",
        std::string("zero\0byte", 9),
        "esc\x1b[31m",
        "\xC2\x85nel",
        "\xE2\x80\xA8ls",
        "\xE2\x80\xA9ps",
        "\xEF\xBB\xBF"
        "bom",
        "plain words",
        "a[b], c{d}",
        "x::y",
        "http://h:1/p?q=1#f",
        "<<",
        "\xE9\xA6\x99\xE6\xB8\xAF 01",
        "caf\xC3\xA9 \xF0\x9F\x98\x80",
        "\xC2\xA0nbsp",
        std::string(1500, 'k'),
    };
    for (const auto& s : strings) {
        Value doc = Value::mapping();
        doc.set("secret", Value::string(s));
        doc.set(s, Value::string("as key"));
        Value seq = Value::sequence({Value::string(s)});
        for (const Value& v : {doc, seq, Value::string(s)}) {
            std::string text = emit(v);
            auto back = parse(text);
            ASSERT_TRUE(back.has_value()) << text << " -> " << back.error();
            EXPECT_EQ(*back, v) << "written as:\n" << text;
        }
        EXPECT_EQ(parse(emit(doc))->get("secret")->as_string(), s);
    }
}

TEST(YamlWriter, QuotesOnlyWhatNeedsIt) {
    Value doc = Value::mapping();
    doc.set("name", Value::string("HK 01"));
    doc.set("password", Value::string("0123"));
    doc.set("nl", Value::string("a\nb\x01"));
    doc.set("\xE9\xA6\x99\xE6\xB8\xAF", Value::string("\xE2\x80\xA8"));
    EXPECT_EQ(emit(doc),
              "name: HK 01\n"
              "password: \"0123\"\n"
              "nl: \"a\\nb\\x01\"\n"
              "\xE9\xA6\x99\xE6\xB8\xAF: \"\\L\"\n");
    // Invalid UTF-8 cannot be written as such; it becomes U+FFFD.
    EXPECT_EQ(emit(Value::string("a\xFF")), "\"a\xEF\xBF\xBD\"\n");
}

TEST(YamlWriter, NumbersBoolsNullsStayTyped) {
    Value doc = Value::mapping();
    doc.set("port", Value::integer(7890));
    doc.set("neg", Value::integer(INT64_MIN));
    doc.set("hex", Value::plain("0x1F"));
    doc.set("ratio", Value::floating(0.5));
    doc.set("whole", Value::floating(100.0));
    doc.set("big", Value::floating(1e300));
    doc.set("inf", Value::floating(-INFINITY));
    doc.set("nan", Value::floating(NAN));
    doc.set("udp", Value::boolean(true));
    doc.set("ipv6", Value::plain("False"));
    doc.set("none", Value::null());
    std::string text = emit(doc);
    EXPECT_EQ(text,
              "port: 7890\nneg: -9223372036854775808\nhex: 0x1F\nratio: 0.5\nwhole: 100.0\n"
              "big: 1e+300\ninf: -.inf\nnan: .nan\nudp: true\nipv6: False\nnone: null\n");
    Value back = parse_ok(text);
    EXPECT_EQ(back, doc);
    EXPECT_EQ(back.get("neg")->as_int(), INT64_MIN);
    EXPECT_EQ(back.get("whole")->as_float(), 100.0);
    EXPECT_TRUE(back.get("whole")->is_float());
    EXPECT_TRUE(std::isnan(*back.get("nan")->as_float()));

    // A float tag on integer text is written so that it stays a float.
    Value tagged = parse_ok("f: !!float 2\n");
    EXPECT_EQ(emit(tagged), "f: 2.0\n");
}

TEST(YamlWriter, StructureOrderAndExpandedAliases) {
    const char* source =
        "proxies:\n"
        "  - &hk {name: HK, type: ss, port: 8388, udp: true}\n"
        "proxy-groups:\n"
        "  - name: Auto\n"
        "    proxies: [HK]\n"
        "    empty: []\n"
        "    nothing: {}\n"
        "zeta: 1\n"
        "alpha: [[1, 2], [], {a: b}]\n"
        "copy: *hk\n"
        "? [complex, key]\n"
        ": v\n";
    Value doc = parse_ok(source);
    std::string text = emit(doc);
    EXPECT_EQ(text,
              "proxies:\n"
              "  - name: HK\n"
              "    type: ss\n"
              "    port: 8388\n"
              "    udp: true\n"
              "proxy-groups:\n"
              "  - name: Auto\n"
              "    proxies:\n"
              "      - HK\n"
              "    empty: []\n"
              "    nothing: {}\n"
              "zeta: 1\n"
              "alpha:\n"
              "  - - 1\n"
              "    - 2\n"
              "  - []\n"
              "  - a: b\n"
              "copy:\n"
              "  name: HK\n"
              "  type: ss\n"
              "  port: 8388\n"
              "  udp: true\n"
              "?\n"
              "  - complex\n"
              "  - key\n"
              ": v\n");
    EXPECT_EQ(text.find('&'), std::string::npos);
    EXPECT_EQ(text.find('*'), std::string::npos);
    EXPECT_EQ(parse_ok(text), doc);

    // Editing keeps positions: replace in place, append new keys at the end.
    doc.set("zeta", Value::integer(2));
    doc.set("new", Value::string("n"));
    EXPECT_TRUE(doc.erase("alpha"));
    EXPECT_FALSE(doc.erase("alpha"));
    std::vector<std::string> keys;
    for (const auto& e : doc.entries()) keys.push_back(e.key.scalar_text());
    EXPECT_EQ(keys, (std::vector<std::string>{"proxies", "proxy-groups", "zeta", "copy", "", "new"}));
    EXPECT_EQ(emit(Value::mapping()), "{}\n");
    EXPECT_EQ(emit(Value::null()), "null\n");
}

TEST(YamlWriter, StylesForceQuotesOrAllowCoreSchemaPlain) {
    struct Case {
        std::string text;
        std::string automatic, quoted, plain;
    };
    const Case cases[] = {
        {"info", "info", "\"info\"", "info"},
        {"127.0.0.1:4788", "\"127.0.0.1:4788\"", "\"127.0.0.1:4788\"", "127.0.0.1:4788"},
        {"yes", "\"yes\"", "\"yes\"", "yes"},
        // What a core-schema reader would type otherwise stays quoted whatever the style.
        {"0123", "\"0123\"", "\"0123\"", "\"0123\""},
        {"true", "\"true\"", "\"true\"", "\"true\""},
        {"", "\"\"", "\"\"", "\"\""},
        {"a: b", "\"a: b\"", "\"a: b\"", "\"a: b\""},
        {"x\"y\\z", "x\"y\\z", "\"x\\\"y\\\\z\"", "x\"y\\z"},
        {"two\nlines", "\"two\\nlines\"", "\"two\\nlines\"", "\"two\\nlines\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::pair<Style, std::string> styles[] = {{Style::automatic, c.automatic},
                                                        {Style::double_quoted, c.quoted},
                                                        {Style::plain, c.plain}};
        for (const auto& [style, expected] : styles) {
            const Value v = Value::string(c.text, style);
            EXPECT_EQ(emit(v), expected + "\n");
            EXPECT_EQ(parse_ok(emit(v)), Value::string(c.text));
        }
        EXPECT_EQ(double_quoted(c.text), c.quoted);
    }
    EXPECT_EQ(double_quoted("a\xFF"), "\"a\xEF\xBF\xBD\"");
}

TEST(YamlScan, NullWordPathsTellAWrittenNullFromAnEmptyValue) {
    struct Case {
        std::string text;
        std::vector<Path> words;
    };
    const Case cases[] = {
        {"~\n", {{}}},
        {"a:\nb: ~\nc: null\nd: Null\ne: NULL\nf: nullx\ng: 'null'\n",
         {{std::string("b")}, {std::string("c")}, {std::string("d")}, {std::string("e")}}},
        {"groups:\n  - {name: M, proxies: ~}\n  - name: N\n    proxies:\n  - [x, null, ~]\n",
         {{std::string("groups"), std::size_t{0}, std::string("proxies")},
          {std::string("groups"), std::size_t{2}, std::size_t{1}},
          {std::string("groups"), std::size_t{2}, std::size_t{2}}}},
        // Nothing under a key that is no scalar has a path; nor has the key itself.
        {"? [k, ~]\n: ~\n~: x\nafter: ~\n", {{std::string("after")}}},
        {"a: 1\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto paths = null_word_paths(c.text);
        ASSERT_TRUE(paths.has_value()) << paths.error();
        ASSERT_TRUE(paths->has_value());
        EXPECT_EQ(**paths, c.words);
    }
    auto none = null_word_paths("# only a comment\n\n");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(null_word_paths("a: [\n").has_value());
}

}  // namespace
}  // namespace velq::yaml
