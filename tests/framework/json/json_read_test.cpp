/*
 * Runs the JSON reader and writer over tables of input and exact output, where errors include
 * their wording and position. Typed results are written back to text, so one table checks reading
 * and writing together. Text can be read straight into a type, or first into a generic value and
 * then into the type; the second way reports no position and has already settled repeated keys.
 * Two small records, described by field tables, stand for structured data in object and positional
 * form.
 */
#include "framework/json/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace probe {

// Small records that exercise the toolkit the way the program's records do.
struct Inner {
    std::int32_t a = 0;
    std::string b;
};

// Has two required fields and two optional ones, one of them a nested record, so missing, null and
// nested input can all be tried on one type.
struct Probe {
    std::uint32_t code = 0;
    std::string info;
    std::optional<std::string> note;
    std::optional<Inner> inner;
};

// The order of this table matters: it sets the order of keys when writing text and the meaning of
// each place in the positional form, so [-3,"x"] fills a with -3 and b with "x".
constexpr velq::json::Field<Inner> kInnerFields[] = {
    velq::json::field<&Inner::a>("a"),
    velq::json::field<&Inner::b>("b"),
};
// No minimum count is given, and the positional form then needs both elements: [1] is refused with
// "expected struct Inner with 2 elements".
constexpr velq::json::Record<Inner> kInner{"Inner", kInnerFields};
// Argument-dependent lookup also searches the namespaces of template arguments, so an unqualified
// call with a Tag<Inner> finds this function in probe. The returned record has static storage, so
// the reference stays valid.
const velq::json::Record<Inner>& json_record(velq::json::Tag<Inner>) { return kInner; }

constexpr velq::json::Field<Probe> kProbeFields[] = {
    velq::json::field<&Probe::code>("code"),
    velq::json::field<&Probe::info>("info"),
    velq::json::field<&Probe::note>("note"),
    velq::json::field<&Probe::inner>("inner"),
};
// The two optional fields may be left off the end of the positional form.
constexpr velq::json::Record<Probe> kProbe{"Probe", kProbeFields, 2};
// With the minimum of 2, [200,"ok"] is accepted and leaves the optional fields empty, while [200]
// fails with length 1.
const velq::json::Record<Probe>& json_record(velq::json::Tag<Probe>) { return kProbe; }

}  // namespace probe

namespace velq::json {
namespace {

using probe::Probe;

// "ok:<value as written back>" or "err:<message>", so one table column holds either outcome.
template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
    if (!r) return "err:" + r.error();
    // Writing the value back shows what was stored, not how it was spelled: -0 read as u32 appears
    // as 0.
    return "ok:" + write_text(*r);
}

struct Case {
    const char* input;
    const char* expected;
};

TEST(JsonIntegers, TextTables) {
    // Only integer spellings fit an integer type: 200.0 and 1e2 are refused although their values
    // are whole. Out-of-range integers are an "invalid value", but 18446744073709551616 is 2^64,
    // too big for any 64-bit integer, so it is read as floating point and becomes an "invalid
    // type". The column is that of the last byte read, 2 for "-1".
    const Case u32[] = {
        {"0", "ok:0"},
        {"4294967295", "ok:4294967295"},
        {" 7 ", "ok:7"},
        {"-0", "ok:0"},
        {"-1", "err:invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {"4294967296", "err:invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"200.0", "err:invalid type: floating point `200.0`, expected u32 at line 1 column 5"},
        {"1e2", "err:invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
        {"18446744073709551616",
         "err:invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 1 column 20"},
        {"\"200\"", "err:invalid type: string \"200\", expected u32 at line 1 column 5"},
        {"true", "err:invalid type: boolean `true`, expected u32 at line 1 column 4"},
        {"null", "err:invalid type: null, expected u32 at line 1 column 4"},
        {"[1]", "err:invalid type: sequence, expected u32 at line 1 column 3"},
        {"{}", "err:invalid type: map, expected u32 at line 1 column 2"},
    };
    for (const auto& c : u32) EXPECT_EQ(outcome(read_text<std::uint32_t>(c.input)), c.expected) << c.input;

    // Both limits are accepted and one step past either is refused, still as an integer, because
    // the 64-bit types can hold it.
    const Case i32[] = {
        {"-2147483648", "ok:-2147483648"},
        {"2147483647", "ok:2147483647"},
        {"2147483648", "err:invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {"-2147483649", "err:invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {"3.0", "err:invalid type: floating point `3.0`, expected i32 at line 1 column 3"},
    };
    for (const auto& c : i32) EXPECT_EQ(outcome(read_text<std::int32_t>(c.input)), c.expected) << c.input;

    // The largest u64 must come back digit for digit, which a detour through a double would not
    // allow.
    const Case u64[] = {
        {"18446744073709551615", "ok:18446744073709551615"},
        {"-1", "err:invalid value: integer `-1`, expected u64 at line 1 column 2"},
    };
    for (const auto& c : u64) EXPECT_EQ(outcome(read_text<std::uint64_t>(c.input)), c.expected) << c.input;

    // The minimum has no positive counterpart in i64, so reading the digits as signed and then
    // negating would overflow. One above the maximum is 2^63, which still fits an unsigned 64-bit
    // integer and is therefore reported as an integer.
    const Case i64[] = {
        {"-9223372036854775808", "ok:-9223372036854775808"},
        {"9223372036854775808", "err:invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
    };
    for (const auto& c : i64) EXPECT_EQ(outcome(read_text<std::int64_t>(c.input)), c.expected) << c.input;
}

TEST(JsonIntegers, ParsedValuesKeepTheIntegerFloatDistinction) {
    // The same rules hold for an already parsed value; such failures carry no position.
    const Case u32[] = {
        {"0", "ok:0"},
        {"4294967295", "ok:4294967295"},
        {"-1", "err:invalid value: integer `-1`, expected u32"},
        {"4294967296", "err:invalid value: integer `4294967296`, expected u32"},
        {"200.0", "err:invalid type: floating point `200.0`, expected u32"},
        {"1e2", "err:invalid type: floating point `100.0`, expected u32"},
        {"\"200\"", "err:invalid type: string \"200\", expected u32"},
        {"true", "err:invalid type: boolean `true`, expected u32"},
        {"null", "err:invalid type: null, expected u32"},
    };
    for (const auto& c : u32) {
        auto v = parse_value(c.input);
        // A text that does not parse would leave no value to read, so the test stops before using
        // it.
        ASSERT_TRUE(v) << c.input;
        EXPECT_EQ(outcome(read_value<std::uint32_t>(*v)), c.expected) << c.input;
    }
    // Values the program builds itself, not from text.
    EXPECT_EQ(outcome(read_value<std::uint32_t>(Value(200.0))),
              "err:invalid type: floating point `200.0`, expected u32");
    // A value built in code may hold a signed or an unsigned integer. Both kinds go through the
    // range check of the target type, so -5 is refused here and the full u32 maximum is accepted
    // below.
    EXPECT_EQ(outcome(read_value<std::uint32_t>(Value(std::int64_t{-5}))),
              "err:invalid value: integer `-5`, expected u32");
    EXPECT_EQ(outcome(read_value<std::uint32_t>(Value(std::uint64_t{4294967295}))), "ok:4294967295");
}

TEST(JsonScalars, StrictTypes) {
    const Case cases[] = {
        {"\"x\"", "ok:\"x\""},
        {"5", "err:invalid type: integer `5`, expected a string at line 1 column 1"},
        {"null", "err:invalid type: null, expected a string at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_text<std::string>(c.input)), c.expected) << c.input;

    // Nothing is converted to a boolean: neither the number 1 nor the string "true" is accepted.
    const Case bools[] = {
        {"false", "ok:false"},
        {"1", "err:invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {"\"true\"", "err:invalid type: string \"true\", expected a boolean at line 1 column 6"},
    };
    for (const auto& c : bools) EXPECT_EQ(outcome(read_text<bool>(c.input)), c.expected) << c.input;

    // Integers are welcome where a double is wanted, and come back with ".0". 9007199254740993 is
    // 2^53 + 1, which a double cannot hold, so it rounds to 9007199254740992.
    const Case floats[] = {
        {"1073741824", "ok:1073741824.0"},
        {"-3", "ok:-3.0"},
        {"0.1", "ok:0.1"},
        {"2.5e3", "ok:2500.0"},
        {"9007199254740993", "ok:9007199254740992.0"},
        {"\"1\"", "err:invalid type: string \"1\", expected f64 at line 1 column 3"},
        {"false", "err:invalid type: boolean `false`, expected f64 at line 1 column 5"},
    };
    for (const auto& c : floats) EXPECT_EQ(outcome(read_text<double>(c.input)), c.expected) << c.input;

    // An error inside a list carries the position of the bad element: the null in the third case
    // ends at column 9.
    const Case lists[] = {
        {"[]", "ok:[]"},
        {"[\"a\",\"b\"]", "ok:[\"a\",\"b\"]"},
        {"[\"a\",null]", "err:invalid type: null, expected a string at line 1 column 9"},
        {"{}", "err:invalid type: map, expected a sequence at line 1 column 2"},
    };
    for (const auto& c : lists) {
        EXPECT_EQ(outcome(read_text<std::vector<std::string>>(c.input)), c.expected) << c.input;
    }

    using Map = std::map<std::string, std::string>;
    // std::map keeps its keys sorted, so b before a in the text comes out as a before b.
    const Case maps[] = {
        {"{}", "ok:{}"},
        {"{\"b\":\"1\",\"a\":\"2\"}", "ok:{\"a\":\"2\",\"b\":\"1\"}"},
        {"{\"a\":\"1\",\"a\":\"2\"}", "ok:{\"a\":\"2\"}"},  // a map keeps the last value, even from text
        {"{\"a\":1}", "err:invalid type: integer `1`, expected a string at line 1 column 6"},
        {"[]", "err:invalid type: sequence, expected a map at line 1 column 2"},
    };
    for (const auto& c : maps) EXPECT_EQ(outcome(read_text<Map>(c.input)), c.expected) << c.input;
}

TEST(JsonRecords, ObjectForm) {
    // Keys match by exact case, so "Code" is skipped like any unknown key, whatever is nested in
    // its value. An absent optional field equals null, but an empty string stays a string. Missing
    // required fields are noticed at the closing brace and named in table order, so {} complains
    // about code and not info.
    const Case cases[] = {
        {R"({"code":200,"info":"ok"})", R"(ok:{"code":200,"info":"ok","note":null,"inner":null})"},
        {R"({"info":"","code":0,"note":null,"inner":null})", R"(ok:{"code":0,"info":"","note":null,"inner":null})"},
        {R"({"code":1,"info":"i","note":"","extra":{"deep":[1,{"x":null}]},"Code":"skipped"})",
         R"(ok:{"code":1,"info":"i","note":"","inner":null})"},
        {R"({"code":1,"info":"i","inner":{"a":-3,"b":"x"}})",
         R"(ok:{"code":1,"info":"i","note":null,"inner":{"a":-3,"b":"x"}})"},
        {R"({"code":1,"info":"i","inner":[-3,"x"]})",
         R"(ok:{"code":1,"info":"i","note":null,"inner":{"a":-3,"b":"x"}})"},
        {R"({"info":"i"})", "err:missing field `code` at line 1 column 12"},
        {R"({})", "err:missing field `code` at line 1 column 2"},
        {R"({"code":1})", "err:missing field `info` at line 1 column 10"},
        {R"({"code":1,"info":null})", "err:invalid type: null, expected a string at line 1 column 21"},
        {R"({"code":1,"info":"i","note":5})", "err:invalid type: integer `5`, expected a string at line 1 column 29"},
        {R"({"code":1,"info":"i","inner":{"a":1}})", "err:missing field `b` at line 1 column 36"},
        {R"({"code":1,"info":"i","inner":[1]})",
         "err:invalid length 1, expected struct Inner with 2 elements at line 1 column 32"},
        {R"({"code":"1","info":"i"})", "err:invalid type: string \"1\", expected u32 at line 1 column 11"},
        {R"("text")", "err:invalid type: string \"text\", expected struct Probe at line 1 column 6"},
        {R"(null)", "err:invalid type: null, expected struct Probe at line 1 column 4"},
        {R"(7)", "err:invalid type: integer `7`, expected struct Probe at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_text<Probe>(c.input)), c.expected) << c.input;
}

TEST(JsonRecords, PositionalForm) {
    // Two to four elements are accepted. A nested record may take either form here, and in object
    // form its keys may come in any order. A fifth element is an error even though unknown keys in
    // an object are not.
    const Case cases[] = {
        {R"([200,"ok"])", R"(ok:{"code":200,"info":"ok","note":null,"inner":null})"},
        {R"([200,"ok","n"])", R"(ok:{"code":200,"info":"ok","note":"n","inner":null})"},
        {R"([200,"ok",null,[1,"b"]])", R"(ok:{"code":200,"info":"ok","note":null,"inner":{"a":1,"b":"b"}})"},
        {R"([200,"ok",null,{"b":"b","a":1}])", R"(ok:{"code":200,"info":"ok","note":null,"inner":{"a":1,"b":"b"}})"},
        {R"([200])", "err:invalid length 1, expected struct Probe with 4 elements at line 1 column 5"},
        {R"([])", "err:invalid length 0, expected struct Probe with 4 elements at line 1 column 2"},
        {R"([200,"ok",null,null,5])", "err:invalid length 5, expected fewer elements in array at line 1 column 22"},
        {R"(["200","ok"])", "err:invalid type: string \"200\", expected u32 at line 1 column 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_text<Probe>(c.input)), c.expected) << c.input;
}

TEST(JsonRecords, RepeatedKeysFromTextAndFromValue) {
    // Text: a repeated field key is refused, a repeated unknown key is skipped.
    EXPECT_EQ(outcome(read_text<Probe>(R"({"code":1,"info":"a","code":2})")),
              "err:duplicate field `code` at line 1 column 27");
    // The check applies inside a nested record as well, where b comes twice.
    EXPECT_EQ(outcome(read_text<Probe>(R"({"code":1,"info":"a","inner":{"a":1,"b":"x","b":"y"}})")),
              "err:duplicate field `b` at line 1 column 47");
    EXPECT_EQ(outcome(read_text<Probe>(R"({"x":1,"code":1,"x":[2],"info":"a"})")),
              R"(ok:{"code":1,"info":"a","note":null,"inner":null})");

    // A parsed value has kept the last occurrence, so the later value counts.
    auto v = parse_value(R"({"code":1,"info":"a","code":2})");
    ASSERT_TRUE(v);
    // The repeat is already gone from the parsed value, so the record reader has no way to notice
    // it.
    EXPECT_EQ(dump(*v), R"({"code":2,"info":"a"})");
    EXPECT_EQ(outcome(read_value<Probe>(*v)), R"(ok:{"code":2,"info":"a","note":null,"inner":null})");
}

TEST(JsonText, SyntaxAndSurroundings) {
    // Lines and columns start at 1, but an empty input reports column 0 because no byte was read.
    // Only space, tab, CR and LF count as white space, so a form feed is trailing text and a byte
    // order mark is not skipped. Numbers too large for a double are an error, while those too
    // small become zero and keep their sign, as -0.0001e-400 gives -0.0.
    const Case cases[] = {
        {" \t\r\n[1] \r\n", "ok:[1.0]"},
        {"[1] [2]", "err:trailing characters at line 1 column 5"},
        {"[1]x", "err:trailing characters at line 1 column 4"},
        {"[1]\n\n  ,", "err:trailing characters at line 3 column 3"},
        {"[1]\f", "err:trailing characters at line 1 column 4"},
        {"\xEF\xBB\xBF[1]", "err:expected value at line 1 column 1"},
        {"", "err:EOF while parsing a value at line 1 column 0"},
        {"   ", "err:EOF while parsing a value at line 1 column 3"},
        {"[1,]", "err:trailing comma at line 1 column 4"},
        {"[1 2]", "err:expected `,` or `]` at line 1 column 4"},
        {"[1", "err:EOF while parsing a list at line 1 column 2"},
        {"[01]", "err:invalid number at line 1 column 3"},
        {"[1.]", "err:invalid number at line 1 column 4"},
        {"[+1]", "err:expected value at line 1 column 2"},
        {"[1e999]", "err:number out of range at line 1 column 6"},
        {"[-123.5e400]", "err:number out of range at line 1 column 11"},
        {"[1e-999,-0.0001e-400,123e-400]", "ok:[0.0,-0.0,0.0]"},
        {"[nul]", "err:expected ident at line 1 column 5"},
        {"[NaN]", "err:expected value at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_text<std::vector<double>>(c.input)), c.expected) << c.input;

    // These are read as a generic value, so the errors come from the syntax alone and not from a
    // field table.
    const Case objects[] = {
        {"{\"a\":1,}", "err:trailing comma at line 1 column 8"},
        {"{a:1}", "err:key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "err:expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "err:expected `,` or `}` at line 1 column 8"},
    };
    for (const auto& c : objects) EXPECT_EQ(outcome(read_text<Value>(c.input)), c.expected) << c.input;
}

TEST(JsonText, Strings) {
    const Case cases[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "ok:\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\""},
        {R"("\u00e9\u4e2d\ud83d\ude00")", "ok:\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
        {"\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", "ok:\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
        {R"("\u0001\u001f\u007f")", "ok:\"\\u0001\\u001f\x7f\""},
        {"\"a\xFF\"", "err:invalid unicode code point at line 1 column 3"},
        {"\"\xC3\"", "err:invalid unicode code point at line 1 column 2"},
        {"\"\xC0\xAF\"", "err:invalid unicode code point at line 1 column 2"},          // overlong
        {"\"\xED\xA0\x80\"", "err:invalid unicode code point at line 1 column 2"},      // surrogate
        {"\"\xF4\x90\x80\x80\"", "err:invalid unicode code point at line 1 column 2"},  // above U+10FFFF
        {"\"a\tb\"", "err:control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("\x")", "err:invalid escape at line 1 column 3"},
        {R"("\ud83d")", "err:lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ude00")", "err:lone trailing surrogate in hex escape at line 1 column 7"},
        {R"("abc)", "err:EOF while parsing a string at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_text<std::string>(c.input)), c.expected) << c.input;
}

TEST(JsonText, NestingLimit) {
    // Gives depth opening brackets and as many closing ones, so the bracket that breaks the limit
    // stands at the column equal to its depth.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(128)));
    EXPECT_EQ(parse(nested(129)).error(), "recursion limit exceeded at line 1 column 129");
    EXPECT_TRUE(parse_value(nested(128)));
    EXPECT_FALSE(parse_value(nested(129)));

    std::string objects;
    // Objects count towards the same limit. Each level takes five bytes, so the 129th brace is at
    // 128 * 5 + 1 = 641.
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_EQ(parse(objects).error(), "recursion limit exceeded at line 1 column 641");
}

// Same value, and the same JSON type at every level (1 and 1.0 compare equal in the library).
bool same(const Value& a, const Value& b) {
    // Equal sizes keep the array index below in range, and let the object walk check the keys of
    // one side only.
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        for (const auto& [key, item] : a.items())
            if (!b.contains(key) || !same(item, b.at(key))) return false;
        return true;
    }
    return a == b;
}

TEST(JsonText, ValueReadingAgreesWithTheNodeReading) {
    // parse_value builds its value directly; it must read every text as the node reading does.
    const char* texts[] = {
        R"({"z":[1,2.5,-3,-0,18446744073709551615,18446744073709551616,-9223372036854775808,1e2,0.5e-3],)"
        R"("a":{"b":null,"c":true,"d":false},"e":"\u00e9\ud83d\ude00 \"x\"","z":{"again":[]}})",
        R"([[],{},[{}],"",0])",
        " \t\r\n7 ",
        "[1,]",
        R"({"a" 1})",
        "[1e999]",
        "[-0.0001e-400]",
        "\"a\xFF\"",
        R"("\ud83d")",
        "[1] x",
        "",
        R"({"a":[1,2)",
    };
    for (const char* text : texts) {
        auto direct = parse_value(text);
        auto via_node = parse(text);
        // Both must succeed or both fail; otherwise the branches below would take a value or an
        // error that is not there.
        ASSERT_EQ(direct.has_value(), via_node.has_value()) << text;
        if (direct) {
            EXPECT_TRUE(same(*direct, from_node(*via_node))) << text << " -> " << dump(*direct);
        } else {
            // Error texts include the position, so both readings must also stop at the same byte.
            EXPECT_EQ(direct.error(), via_node.error()) << text;
        }
    }
}

TEST(JsonText, ArbitraryValuesComeBackCompactWithSortedKeys) {
    // Keys are sorted at every depth while array order is kept, and 1 stays an integer beside 2.5.
    auto v = read_text<Value>(R"( { "z" : [ 1 , 2.5 , -3 , { "b" : null , "a" : true } ] , "a" : "x" } )");
    ASSERT_TRUE(v);
    EXPECT_EQ(write_text(*v), R"({"a":"x","z":[1,2.5,-3,{"a":true,"b":null}]})");
}

TEST(JsonWrite, StringsAndNumbers) {
    // The writer takes bytes that the reader would refuse: the invalid FF is replaced by EF BF BD,
    // the UTF-8 form of U+FFFD, and the text around it is kept.
    const Case strings[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
        {"/\xE4\xB8\xAD", "\"/\xE4\xB8\xAD\""},
        {"bad\xFFtail", "\"bad\xEF\xBF\xBDtail\""},
    };
    for (const auto& c : strings) {
        std::string out;
        write_string(out, c.input);
        EXPECT_EQ(out, c.expected) << c.input;
    }

    // A whole double keeps ".0" so that it reads back as floating point. JSON has no spelling for
    // infinity or NaN, so both are written as null.
    const std::pair<double, const char*> numbers[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1073741824.0, "1073741824.0"},
        {0.1, "0.1"},
        {1e300, "1e+300"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& [d, text] : numbers) {
        std::string out;
        write_double(out, d);
        EXPECT_EQ(out, text);
        // A null no longer holds the number, so only finite values are read back, and those must
        // be exactly equal. As -0.0 == 0.0, the sign of zero is checked by the text comparison
        // alone.
        if (std::string_view(text) != "null") {
            EXPECT_EQ(*read_text<double>(out), d) << text;
        }
    }
}

TEST(JsonWrite, RecordTextAndValueForms) {
    // The note is left unset and must still be written, as null.
    Probe p;
    p.code = 7;
    p.info = "i";
    p.inner = probe::Inner{-1, "b"};
    EXPECT_EQ(write_text(p), R"({"code":7,"info":"i","note":null,"inner":{"a":-1,"b":"b"}})");
    // As a value the keys come out in byte order.
    EXPECT_EQ(dump(write_value(p)), R"({"code":7,"info":"i","inner":{"a":-1,"b":"b"},"note":null})");
}

}  // namespace
}  // namespace velq::json
