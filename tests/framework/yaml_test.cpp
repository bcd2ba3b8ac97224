#include "framework/yaml/yaml.hpp"

#include "../support/peak_memory.hpp"
#include "../support/sanitizers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velq::yaml {

void PrintTo(const Value& v, std::ostream* os) { *os << emit(v); }

namespace {

Value parse_ok(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v.has_value()) << text << " -> " << (v ? "" : v.error());
    return v ? *v : Value{};
}

// The core's library (yaml.v3) types plain scalars by its own rules: Go's integer forms with
// underscores dropped, a leading 0 for octal, dates and times, and a number out of range as a
// string.
TEST(YamlTyping, PlainScalarsAreTypedAsTheCoreTypesThem) {
    struct Case {
        const char* text;
        Kind kind;
        std::optional<double> number = std::nullopt;  // as_float, where it has one
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"", Kind::Null},
        {"~", Kind::Null},
        {"NULL", Kind::Null},
        {"nULL", Kind::String},
        {"True", Kind::Bool},
        {"tRUE", Kind::String},
        {"yes", Kind::String},
        {"off", Kind::String},
        {"0", Kind::Int, 0},
        {"0777", Kind::Int, 511},
        {"0123", Kind::Int, 83},
        {"-12", Kind::Int, -12},
        {"+12", Kind::Int, 12},
        {"1_000", Kind::Int, 1000},
        {"0b101", Kind::Int, 5},
        {"-0b1", Kind::Int, -1},
        {"0b-1", Kind::Int, -1},
        {"0o17", Kind::Int, 15},
        {"0o-7", Kind::Int, -7},
        {"-0o17", Kind::Int, -15},
        {"0x1F", Kind::Int, 31},
        {"-0x1F", Kind::Int, -31},
        {"0X1F", Kind::Int, 31},
        {"18446744073709551615", Kind::Int, 18446744073709551615.0},
        {"99999999999999999999", Kind::Float, 1e20},
        {"08", Kind::Float, 8},
        {"03377916", Kind::Float, 3377916},
        {"1_000.5", Kind::Float, 1000.5},
        {"1.", Kind::Float, 1},
        {".5", Kind::Float, 0.5},
        {".1_0", Kind::Float, 0.1},
        {"1e3", Kind::Float, 1000},
        {"1e-400", Kind::Float, 0},
        {"-.Inf", Kind::Float, -inf},
        {"+.INF", Kind::Float, inf},
        {".NaN", Kind::Float},
        {"5e214470", Kind::String},
        {"-.nan", Kind::String},
        {"._5", Kind::String},
        {".", Kind::String},
        {"0x", Kind::String},
        {"0o8", Kind::String},
        {"1e", Kind::String},
        {"1.2.3", Kind::String},
        {"12:30", Kind::String},
        {"2001-12-14", Kind::Timestamp},
        {"2001-1-2", Kind::Timestamp},
        {"2001-12-14 21:59:43.10", Kind::Timestamp},
        {"2001-12-14t21:59:43.10-05:00", Kind::Timestamp},
        {"2001-12-14T21:59:43Z", Kind::Timestamp},
        {"2001-12-14T21:59:43", Kind::String},
        {"2001-02-29", Kind::String},
        {"2000-02-29", Kind::Timestamp},
        {"2001-12-14 24:00:00", Kind::String},
        {"<<", Kind::String},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(resolve_plain(c.text), c.kind);
        if (c.number) EXPECT_EQ(Value::plain(c.text).as_float(), c.number);
    }
    EXPECT_EQ(Value::plain("-0x8000_0000_0000_0000").as_int(), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(Value::plain("18446744073709551615").as_int().has_value());
    EXPECT_TRUE(std::isnan(*Value::plain(".nan").as_float()));
}

// Tags as the core's library takes them: "!" types a plain scalar as if it had no tag, a tag it
// does not resolve makes a string of the text, a tag it resolves must fit.
TEST(YamlTyping, TagsAreTakenAsTheCoreTakesThem) {
    struct Case {
        const char* text;
        Kind kind;
        const char* string = nullptr;  // as_string, for a string
    };
    const Case cases[] = {
        {"! 12", Kind::Int},
        {"! '12'", Kind::String, "12"},
        {"!foo 123", Kind::String, "123"},
        {"!foo ~", Kind::String, "~"},
        {"!foo", Kind::String, ""},
        {"!!str 12", Kind::String, "12"},
        {"!!str", Kind::String, ""},
        {"!!int '12'", Kind::Int},
        {"!!float 1", Kind::Float},
        {"!!null", Kind::Null},
        {"!!timestamp 2001-12-14", Kind::Timestamp},
        {"!!binary aGVsbG8=", Kind::String, "hello"},
        {"!!binary |\n  aGVs\n  bG8=", Kind::String, "hello"},
        {"!!map [1]", Kind::Sequence},
        {"!!seq abc", Kind::String, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = parse(std::string("x: ") + c.text + "\n");
        ASSERT_TRUE(doc.has_value()) << doc.error();
        const Value& x = *doc->get("x");
        EXPECT_EQ(x.kind(), c.kind);
        if (c.string) EXPECT_EQ(x.as_string(), c.string);
    }
    for (const char* bad : {"!!int abc", "!!int 2001-12-14", "!!bool yes", "!!null 0", "!!float abc",
                            "!!float 18446744073709551615", "!!timestamp 12", "!!binary a!b"}) {
        SCOPED_TRACE(bad);
        auto doc = parse(std::string("x: ") + bad + "\n");
        ASSERT_FALSE(doc.has_value());
        EXPECT_TRUE(doc.error().starts_with("line 1, column 4: ")) << doc.error();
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
    // A tag of its own makes a string of the text, as in the core's library.
    EXPECT_EQ(doc.get("custom_plain")->as_string(), "123");
    EXPECT_FALSE(doc.get("custom_plain")->as_int().has_value());
    EXPECT_EQ(doc.get("custom_quoted")->as_string(), "123");
    EXPECT_EQ(doc.get("custom_text")->as_string(), "abc");
    EXPECT_EQ(doc.get("plain")->as_string(), "hello world");
    // Past 64 bits an integer is a float to the core's library.
    EXPECT_TRUE(doc.get("huge")->is_float());
    EXPECT_EQ(doc.get("huge")->as_float(), 123456789012345678901234567890.0);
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
        {"a: b\n  c: d: e\n", "line 2, column 4: mapping values are not allowed in this context"},
        {"a: 1\na: 2\n", "line 2, column 1: duplicate mapping key"},
        {"0x1: a\n1: b\n", "line 2, column 1: duplicate mapping key"},
        {"a: &a [1, *a]\n", "line 1, column 11: alias refers to a node that contains it"},
        {"a: !!int abc\n", "line 1, column 4: value does not fit its tag !!int"},
        {"? [1]\n: a\n", "line 1, column 3: a mapping key must be a scalar"},
        // YAML 1.2's escaped slash, which the core's library does not take.
        {"a: \"\xE9\xA6\x99\\\\\\/\"\n", "line 1, column 8: found unknown escape character"},
        {"a: *nowhere\n", "line "},
        // A tag right before ',' in a flow collection: the core's library reads the ',' into the
        // tag, libyaml ends the tag there.
        {"[!!str, z]\n", "line 1, column 7: did not find expected whitespace between a tag and ','"},
        {"a: {b: !!str, c: 1}\n", "line 1, column 13: did not find expected whitespace between a tag and ','"},
        {"[&x !foo, z]\n", "line 1, column 9: did not find expected whitespace between a tag and ','"},
        {"- [!, z]\n", "line 1, column 5: did not find expected whitespace between a tag and ','"},
        {"[\xE9\xA6\x99, !!str:, z]\n", "line 1, column 11: did not find expected whitespace between a tag and ','"},
    };
    for (const auto& b : bad) {
        auto r = parse(b.text);
        ASSERT_FALSE(r.has_value()) << b.text;
        EXPECT_TRUE(r.error().starts_with(b.starts)) << b.text << " -> " << r.error();
    }
    // Past a few keys a mapping's keys are looked up another way: a duplicate is found the same,
    // whether it repeats a key from before or after the change, as text or as a typed value.
    const auto long_map = [](const std::string& last) {
        std::string text;
        for (int i = 0; i < 20; ++i) text += "k" + std::to_string(i) + ": v\n";
        return text + "0x10: a\n" + last;
    };
    for (const auto& [last, line] : {std::pair{"k3: w\n", 22}, std::pair{"k19: w\n", 22}, std::pair{"16: b\n", 22}}) {
        auto r = parse(long_map(last));
        ASSERT_FALSE(r.has_value()) << last;
        EXPECT_EQ(r.error(), "line " + std::to_string(line) + ", column 1: duplicate mapping key") << last;
    }
    EXPECT_TRUE(parse(long_map("k20: w\n\"0x10\": c\n")).has_value());
    // A tag with a space before the ',' or ':', or an anchor after it, both libraries read alike.
    EXPECT_EQ(parse_ok("[!!str , z]\n"), parse_ok("['', z]\n"));
    EXPECT_EQ(parse_ok("[!!str &x, z]\n"), parse_ok("['', z]\n"));
    EXPECT_EQ(parse_ok("{!!str : a}\n"), parse_ok("{'': a}\n"));
    EXPECT_EQ(parse_ok("{!!str: a}\n"), parse_ok("{a: null}\n"));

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

struct Measured {
    bool read = false;
    std::string error;
    long peak_growth_kb = 0;
};

// Parses `text` in a forked child and reports what the parse added to the child's peak
// resident memory, so that a runaway parse cannot take the test process with it.
Measured parse_measured(const std::string& text) {
    int fds[2];
    if (pipe(fds) != 0) return {false, "pipe failed", -1};
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The heap the test freed before cannot hide what the parse takes.
        const long start = velq::test::start_peak();
        auto result = parse(text);
        std::string report = std::to_string(velq::test::peak_growth_kib(start)) + (result ? " +" : " -") +
                             (result ? std::string() : result.error());
        ssize_t written = write(fds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.find(' ') == std::string::npos) {
        return {false, "the child did not report", -1};
    }
    const std::size_t space = report.find(' ');
    return {report[space + 1] == '+', report.substr(space + 2), std::stol(report.substr(0, space))};
}

// x: &a0 [&a1 [ ... &a449 [0, 0, ... 30,000 zeros] ...]], 63 KB without an alias.
std::string nested_anchors() {
    std::string nested = "x: ";
    for (int i = 0; i < 450; ++i) nested += "&a" + std::to_string(i) + " [";
    for (int i = 0; i < 30'000; ++i) nested += i ? ", 0" : "0";
    nested += std::string(450, ']') + "\n";
    return nested;
}

// `head`, then `unit` `times` over, then `tail`.
std::string run_of(std::string head, std::string_view unit, std::size_t times, std::string_view tail) {
    head.reserve(head.size() + unit.size() * times + tail.size());
    for (std::size_t i = 0; i < times; ++i) head += unit;
    return head.append(tail);
}

struct HostileRow {
    const char* name;
    std::string (*text)();
    const char* error;  // none: the document is read
    long bound_kb;
};

// Each row is a test of its own: the largest take a while under a sanitizer.
const HostileRow kHostileRows[] = {
    {"450 nested anchors over 30,000 zeros", nested_anchors, nullptr, 48 << 10},
    {"flat list at the 64 MiB download cap",
     [] {
         // Tens of millions of nodes.
         std::string flat = "x: [0";
         flat.reserve(64u << 20);
         while (flat.size() + 3 < (64u << 20)) flat += ",0";
         return flat + "]\n";
     },
     "document has more than 1000000 nodes", 256 << 10},
    // Exactly at the node budget (the mapping, its key, the list and its items), and one past.
    {"1,000,000 nodes", [] { return run_of("x: [0", ",0", 1'000'000 - 4, "]\n"); }, nullptr, 256 << 10},
    {"1,000,001 nodes", [] { return run_of("x: [0", ",0", 1'000'001 - 4, "]\n"); },
     "document has more than 1000000 nodes", 256 << 10},
    {"alias bomb",
     [] {
         // Ten levels of ten aliases each: 10^10 nodes if expanded.
         std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
         for (char c = 'b'; c <= 'k'; ++c) {
             bomb += std::string(1, c) + ": &" + c + " [";
             for (int k = 0; k < 10; ++k) bomb += std::string(k ? ", *" : "*") + static_cast<char>(c - 1);
             bomb += "]\n";
         }
         return bomb;
     },
     "aliases expand to more than 32 MiB", 128 << 10},
    {"100,000 nested lists", [] { return "x: " + std::string(100'000, '[') + std::string(100'000, ']') + "\n"; },
     "document nested too deeply", 96 << 10},
    // 450 nested one-line lists around 30,000 zeros: 63 KB that block style wrote as 27 MB.
    {"450 nested lists over 30,000 zeros",
     [] { return "x: " + std::string(450, '[') + run_of("0", ", 0", 29'999, std::string(450, ']')) + "\n"; }, nullptr,
     48 << 10},
    // One-line flow collections that could still be keys: a parser that holds every token of
    // them while it looks ahead took 1.2 GB for the first, 1.33 GB after a quoted scalar.
    {"6 MB one-line [[0,…]]", [] { return run_of("[[0", ",0", (6u << 20) / 2 - 3, "]]\n"); },
     "document has more than 1000000 nodes", 256 << 10},
    {"- [0,…] of 500,000 zeros", [] { return run_of("- [0", ",0", 499'999, "]\n"); }, nullptr, 128 << 10},
    {"- \"a\" then - [0,…] of 500,000 zeros", [] { return run_of("- \"a\"\n- [0", ",0", 499'999, "]\n"); }, nullptr,
     128 << 10},
    {"- \"a\" then a 6 MB one-line - [0,…]", [] { return run_of("- \"a\"\n- [0", ",0", (6u << 20) / 2 - 3, "]\n"); },
     "document has more than 1000000 nodes", 256 << 10},
    // Tokens that wait for a key or a node without any comma to break them up.
    {"200,000 quoted scalars in a row", [] { return run_of("[\"a\"", " \"b\"", 200'000, "]\n"); },
     "did not find expected ',' or ']'", 32 << 10},
    {"200,000 anchors on their own lines", [] { return run_of("key:\n", "  &x\n", 200'000, "  a\n"); },
     "did not find expected", 32 << 10},
    {"2,000 nested mappings",
     [] {
         std::string deep_maps = "x: ";
         for (int i = 0; i < 2'000; ++i) deep_maps += "{a: ";
         return deep_maps + "1" + std::string(2'000, '}') + "\n";
     },
     "document nested too deeply", 16 << 10},
};

class YamlHostile : public ::testing::TestWithParam<HostileRow> {};

// A small document never takes more than a bounded amount of memory: anchored nodes are not
// copied, copies made by aliases share one budget, and the nodes built have one too.
TEST_P(YamlHostile, RefusedOrUnderItsBound) {
    const HostileRow& row = GetParam();
    const std::string text = row.text();
    const Measured m = parse_measured(text);
    std::printf("%s (%zu bytes): %s, peak memory +%ld KiB (bound %ld KiB)\n", row.name, text.size(),
                m.read ? "read" : m.error.c_str(), m.peak_growth_kb, row.bound_kb);
    ASSERT_GE(m.peak_growth_kb, 0) << m.error;
    if (row.error) {
        EXPECT_FALSE(m.read);
        EXPECT_TRUE(m.error.starts_with("line ")) << m.error;
        EXPECT_NE(m.error.find(row.error), std::string::npos) << m.error;
    } else {
        EXPECT_TRUE(m.read) << m.error;
    }
    // A sanitizer's allocator keeps freed blocks: the peak is then its own, not the reader's.
    if (!velq::test::kSanitizerAllocates) {
        EXPECT_LE(m.peak_growth_kb, row.bound_kb);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, YamlHostile, ::testing::ValuesIn(kHostileRows),
                         [](const ::testing::TestParamInfo<HostileRow>& info) {
                             return "Row" + std::to_string(info.index);
                         });

// The nested anchors read as written, innermost list whole.
TEST(YamlBudgets, NestedAnchorsReadAsWritten) {
    Value doc = parse_ok(nested_anchors());
    const Value* node = doc.get("x");
    for (int i = 1; i < 450; ++i) node = &node->items().front();
    EXPECT_EQ(node->size(), 30'000u);
}

// An alias copies its node from where the anchor stands in the tree being built: inside an
// open collection, in a finished one, in a key still waiting for its value, and after the
// anchor's name was given to a later node.
// A long one-line flow collection reads as the same collection written over several lines, and
// its errors stand where they are in the text.
TEST(YamlFlow, LongOneLineFlowCollectionsReadAsWrittenOverSeveralLines) {
    auto item = [](int i) {
        const std::string n = std::to_string(i);
        return "{\"name\": \"n" + n + ", \\\"q\\\" #x [y] {z}\", 'pw': 'it''s, " + n + "', n: " + n +
               ", url: http://h/" + n + "#f, tag: !!str " + n + ", list: [1, \"a,b\", 'c]d', e#f], \"k\":\"v" + n +
               "\"}";
    };
    auto joined = [&](const std::string& separator) {
        std::string out;
        for (int i = 0; i < 5'000; ++i) out += (i ? separator : "") + item(i);
        return out;
    };
    struct Case {
        const char* name;
        std::string one_line;
        std::string several_lines;
    };
    const Case cases[] = {
        {"a document that is one flow mapping", "{\"proxies\":[" + joined(",") + "]}\n",
         "{\"proxies\":[\n" + joined(",\n") + "]}\n"},
        {"a list in a block sequence under a key", "key:\n  - [" + joined(", ") + "]\n  - tail\n",
         "key:\n  - [" + joined(",\n     ") + "]\n  - tail\n"},
        {"nested block collections, then a comment", "- - a: [" + joined(",") + "]  # a, b [c]\n  - b\n",
         "- - a: [" + joined(",\n       ") + "]  # a, b [c]\n  - b\n"},
        {"a list of lists after a long scalar", "a: " + std::string(200'000, 'x') + "\nb: [[" + joined(",") + "]]\n",
         "a: " + std::string(200'000, 'x') + "\nb: [[" + joined(",\n  ") + "]]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.one_line.size(), 256u << 10);
        Value one = parse_ok(c.one_line);
        Value several = parse_ok(c.several_lines);
        EXPECT_EQ(one, several);
    }
    Value doc = parse_ok(cases[0].one_line);
    const Value& last = doc.get("proxies")->items().back();
    EXPECT_EQ(last.get("name")->scalar_text(), "n4999, \"q\" #x [y] {z}");
    EXPECT_EQ(last.get("pw")->scalar_text(), "it's, 4999");
    EXPECT_EQ(last.get("url")->scalar_text(), "http://h/4999#f");
    EXPECT_EQ(last.get("tag")->kind(), Kind::String);
    EXPECT_EQ(last.get("list")->items().back().scalar_text(), "e#f");

    // Errors name the line and column of the text as given.
    std::string zeros;
    for (int i = 0; i < 100'000; ++i) zeros += "0, ";
    struct Refused {
        std::string text;
        std::string starts;
    };
    const Refused refused[] = {
        {"[" + zeros + "{a: 1, a: 2}]\n",
         "line 1, column " + std::to_string(1 + zeros.size() + 8) + ": duplicate mapping key"},
        {"key:\n  - [" + zeros + "@]\n", "line 2, column " + std::to_string(5 + zeros.size() + 1) + ": "},
    };
    for (const Refused& r : refused) {
        auto v = parse(r.text);
        ASSERT_FALSE(v.has_value());
        EXPECT_TRUE(v.error().starts_with(r.starts)) << v.error() << "\nexpected: " << r.starts;
    }
}

TEST(YamlView, AliasesCopyTheLatestNodeOfTheirName) {
    struct Case {
        const char* text;
        const char* expanded;  // the same document without anchors or aliases
    };
    const Case cases[] = {
        {"a: [&x [1, 2], *x]\n", "a: [[1, 2], [1, 2]]\n"},
        {"a: {k: &x v}\nb: [[*x]]\n", "a: {k: v}\nb: [[v]]\n"},
        {"? &k key\n: *k\n", "key: key\n"},
        {"a: &x 1\nb: &x [&x 2, *x]\nc: *x\n", "a: 1\nb: [2, 2]\nc: 2\n"},
        {"- &x {a: [&y q]}\n- *y\n- *x\n", "- {a: [q]}\n- q\n- {a: [q]}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_ok(c.text), parse_ok(c.expanded));
    }
}

// Scalars as the document wrote them: escapes, line breaks only, and tags kept as written.
TEST(YamlView, EscapesLineBreaksAndTagsAsWritten) {
    Value doc = parse_ok(
        "nel: \"\\N\"\n"
        "nbsp: \"\\_\"\n"
        "breaks: '\n\n  '\n"
        "dq_breaks: \"\n\n  \"\n"
        "binary: !!binary aGVsbG8=\n"
        "local: !foo 123\n"
        "quoted_local: !foo \"123\"\n"
        "core: !!str 12\n"
        "empty_tag: ! 12\n"
        "verbatim: !<tag:example.com,1:x> v\n"
        "seq: !set [a]\n"
        "untagged: 1\n");
    EXPECT_EQ(doc.get("nel")->as_string(), "\xC2\x85");
    EXPECT_EQ(doc.get("nbsp")->as_string(), "\xC2\xA0");
    EXPECT_EQ(doc.get("breaks")->as_string(), "\n");
    EXPECT_EQ(doc.get("dq_breaks")->as_string(), "\n");
    struct Tagged {
        const char* key;
        const char* tag;
    };
    const Tagged tags[] = {
        {"binary", "!!binary"}, {"local", "!foo"},  {"quoted_local", "!foo"},
        {"core", "!!str"},      {"empty_tag", "!"}, {"verbatim", "!<tag:example.com,1:x>"},
        {"seq", "!set"},        {"untagged", ""},
    };
    for (const auto& t : tags) EXPECT_EQ(doc.get(t.key)->tag(), t.tag) << t.key;
    EXPECT_EQ(doc.get("binary")->as_string(), "hello");
    EXPECT_EQ(doc.get("binary")->scalar_text(), "aGVsbG8=");
    EXPECT_EQ(doc.get("local")->as_string(), "123");
    EXPECT_EQ(doc.get("quoted_local")->as_string(), "123");
    EXPECT_EQ(doc.get("empty_tag")->as_int(), 12);
    EXPECT_TRUE(doc.get("binary")->from_plain());
    EXPECT_FALSE(doc.get("quoted_local")->from_plain());

    // A %TAG handle is resolved: written back in full.
    Value custom = parse_ok("%TAG !e! tag:example.com,2000:app/\n---\na: !e!foo 1\n");
    EXPECT_EQ(custom.get("a")->tag(), "!<tag:example.com,2000:app/foo>");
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

// Each scalar is written so that it reads back as the same type and value, whatever tag it was
// read under: a string that stood plain under a tag the writer drops is quoted where its text
// alone would be typed otherwise, or would merge.
TEST(YamlWriter, TaggedScalarsKeepTheirType) {
    struct Case {
        const char* source;
        const char* written;
    };
    const Case cases[] = {
        {"a: !!str 1", "a: \"1\""},
        {"b: !!str 0777", "b: \"0777\""},
        {"c: !!str true", "c: \"true\""},
        {"d: !!str ~", "d: \"~\""},
        {"e: !!str 1e3", "e: \"1e3\""},
        {"f: !!str 2001-12-14", "f: \"2001-12-14\""},
        {"password: !!str 0123", "password: \"0123\""},
        {"g: [!!str 1_000, !!str .inf, !!str null, !!str ]", "g:\n  - \"1_000\"\n  - \".inf\"\n  - \"null\"\n  - \"\""},
        {"h: !!merge 1", "h: \"1\""},
        {"!!str 0x1f: x", "\"0x1f\": x"},
        // "<<" is a merge key only as one.
        {"!!str <<: {a: 1}", "\"<<\":\n  a: 1"},
        {"!!merge '<<': {a: 1}", "<<:\n  a: 1"},
        {"! <<: {a: 1}", "<<:\n  a: 1"},
        // What keeps its type stays as it was; a tag of its own is kept with its text.
        {"i: !!str abc", "i: abc"},
        {"j: !!float 3", "j: 3.0"},
        {"k: !!int 0x1F", "k: 0x1F"},
        {"l: !!timestamp 2001-12-14", "l: !!timestamp 2001-12-14"},
        {"m: 2001-12-14", "m: 2001-12-14"},
        {"n: !foo 1", "n: !foo 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const Value doc = parse_ok(c.source);
        EXPECT_EQ(emit(doc), std::string(c.written) + "\n");
        for (std::size_t depth : {std::size_t{0}, kBlockDepth}) {
            const Value back = parse_ok(emit(doc, depth));
            EXPECT_EQ(back, doc) << emit(doc, depth);
            Value merged = doc;
            Value merged_back = back;
            ASSERT_TRUE(expand_merge_keys(merged) && expand_merge_keys(merged_back));
            EXPECT_EQ(merged_back, merged) << emit(doc, depth);
        }
    }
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
        "copy: *hk\n";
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
              "  udp: true\n");
    EXPECT_EQ(text.find('&'), std::string::npos);
    EXPECT_EQ(text.find('*'), std::string::npos);
    EXPECT_EQ(parse_ok(text), doc);

    // Collections ten deep and deeper go on one line in flow style (all of them with a depth of
    // 0), quoted where a flow indicator would end a scalar; the tree reads back the same.
    const Value deep = parse_ok("a: [[[[[[[[[[[1, 'x, y', !t {k: [2]}, '', b]]]]]]]]]], [c]]\n");
    EXPECT_EQ(emit(deep, 0), "{a: [[[[[[[[[[[1, \"x, y\", !t {k: [2]}, \"\", b]]]]]]]]]], [c]]}\n");
    const std::string deep_text = emit(deep);
    EXPECT_NE(deep_text.find("- [[1, \"x, y\", !t {k: [2]}, \"\", b]]\n"), std::string::npos) << deep_text;
    EXPECT_EQ(std::count(deep_text.begin(), deep_text.end(), '\n'), 3) << deep_text;
    for (std::size_t depth : {std::size_t{0}, std::size_t{1}, std::size_t{3}, kBlockDepth}) {
        EXPECT_EQ(parse_ok(emit(deep, depth)), deep) << emit(deep, depth);
        EXPECT_EQ(parse_ok(emit(doc, depth)), doc) << emit(doc, depth);
    }

    // Editing keeps positions: replace in place, append new keys at the end.
    doc.set("zeta", Value::integer(2));
    doc.set("new", Value::string("n"));
    EXPECT_TRUE(doc.erase("alpha"));
    EXPECT_FALSE(doc.erase("alpha"));
    std::vector<std::string> keys;
    for (const auto& e : doc.entries()) keys.push_back(e.key.scalar_text());
    EXPECT_EQ(keys, (std::vector<std::string>{"proxies", "proxy-groups", "zeta", "copy", "new"}));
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
        // A key has no path of its own.
        {"~: x\nafter: ~\n", {{std::string("after")}}},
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
