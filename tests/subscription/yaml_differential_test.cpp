// Generated documents read by our reader and by the core's own library (yaml_oracle, built by
// the ctest fixture yaml_oracle_build): each must give the same value, a refusal from both, or
// a difference listed below with its reason. A plain run reads the set of a fixed seed;
// VELQ_YAML_SEED=<n> reads another ("random": a fresh one), and a failure names its seed and
// document.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/text.hpp"
#include "framework/yaml/yaml.hpp"
#include "support.hpp"
#include "support/seeds.hpp"
#include "yaml_oracle.hpp"

namespace velq::subscription {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using yaml::Kind;
using yaml::Value;

// Number of documents per seed. The reading test generates exactly this many; the writing test
// counts only documents our reader accepts, so it may draw many more from the same generator.
constexpr std::size_t kDocuments = 2'400;

// A float by its value: the two sides print floats differently.
std::string float_text(double d) {
    // NaN compares unequal to itself, so it is compared as text, as are the infinities. For other
    // values the format gives the shortest text that reads back as the same double: 1e3 and 1000.0
    // come out alike, while two different doubles come out different.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", d);
}

// Bytes as Go's JSON encoder prints them: each byte that starts no UTF-8 sequence is U+FFFD
// (a !!binary string's bytes may be any).
std::string as_go_json(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        // A length of 0 means that no sequence starts at i. Only that one byte is consumed, so two
        // stray bytes in a row become two U+FFFD, and a good sequence right after a stray byte is
        // still copied whole.
        const std::size_t n = text::utf8_sequence_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Puts the pairs in an order that does not depend on the document, so that two mappings with the
// same entries compare equal as arrays. A key may be a sequence or a mapping, so keys are ordered
// by their dumped JSON. dump() throws on a string that is not UTF-8, which is why string keys go
// through as_go_json() first.
json sorted_map(json pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const json& a, const json& b) { return a[0].dump() < b[0].dump(); });
    return json::array({"map", pairs});
}

// Our reading in the oracle's form. A time is compared by its kind only.
json typed(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return json::array({"null"});
        case Kind::Bool: return json::array({"bool", *v.as_bool()});
        case Kind::Int: {
            if (auto n = v.as_int()) return json::array({"int", std::to_string(*n)});
            // Past 64 bits signed: the text, which the oracle prints alike when it is decimal.
            return json::array({"int", v.scalar_text()});
        }
        case Kind::Float: return json::array({"float", float_text(v.as_float().value_or(0.0))});
        case Kind::Timestamp: return json::array({"time"});
        // A string whose bytes as_string() cannot give becomes a marker text, so the case shows up
        // as a difference in value instead of ending the run.
        case Kind::String: return json::array({"str", as_go_json(v.as_string().value_or("(not base64)"))});
        case Kind::Sequence: {
            json items = json::array();
            for (const Value& item : v.items()) items.push_back(typed(item));
            return json::array({"seq", items});
        }
        case Kind::Mapping: {
            json pairs = json::array();
            for (const yaml::Entry& e : v.entries()) pairs.push_back(json::array({typed(e.key), typed(e.value)}));
            return sorted_map(pairs);
        }
    }
    // Reached only for a kind not listed above. JSON null equals none of the forms above, as even
    // Kind::Null gives an array.
    return nullptr;
}

// The oracle's value with floats and times put as typed() puts them.
json normalized(const json& v) {
    // The first element names the kind and the second, where there is one, carries the content.
    // Kinds not handled below are returned as they came, so typed() must build them in exactly the
    // oracle's form.
    const std::string& kind = v[0].get_ref<const std::string&>();
    // strtod reads "NaN" and "+Inf" as well as decimal and exponent forms, so both sides end in
    // the text of one function, float_text(), whatever spelling the oracle chose.
    if (kind == "float")
        return json::array({"float", float_text(std::strtod(v[1].get<std::string>().c_str(), nullptr))});
    if (kind == "time") return json::array({"time"});
    if (kind == "seq") {
        json items = json::array();
        for (const json& item : v[1]) items.push_back(normalized(item));
        return json::array({"seq", items});
    }
    // The pairs are sorted again after their keys are normalized: the order follows the dumped
    // key, and normalizing a float key can change that text and with it the key's place.
    if (kind == "map") {
        json pairs = json::array();
        for (const json& pair : v[1]) pairs.push_back(json::array({normalized(pair[0]), normalized(pair[1])}));
        return sorted_map(pairs);
    }
    return v;
}

// What the reader makes of a document as the core would use it: merge keys applied.
json ours(std::string_view text) {
    auto doc = yaml::parse(text);
    // The result has one member, "value" or "error", and callers tell the cases apart by its name.
    // Merge keys are expanded in place in the parsed tree, so typed() sees the merged mappings,
    // and a failed merge counts as a refusal just as a failed parse does.
    if (doc) {
        if (auto merged = yaml::expand_merge_keys(*doc); !merged) return json{{"error", merged.error()}};
        return json{{"value", typed(*doc)}};
    }
    return json{{"error", doc.error()}};
}

// Differences from the core's library that are known and kept, with the reason.
struct Listed {
    // The run's summary prints the start of this text beside the number of documents the entry
    // took, so its first words should tell the entries apart.
    const char* reason;
    // Called only for a document on which the two sides differ and at least one gave a value. Both
    // readings come in the wrapped form, with "value" or "error".
    bool (*applies)(std::string_view text, const json& ours, const json& theirs);
};
// Holds for one direction only: our reader refuses and the core's library gives a value. The
// message is compared by its ending, so whatever stands before the reason does not matter.
bool refused_with(const json& ours, const json& theirs, std::string_view reason) {
    return ours.contains("error") && ours["error"].get<std::string>().ends_with(reason) && theirs.contains("value");
}
// The entries are tried in order and the first that applies takes the document. All of them rest
// on refused_with(), so two different values, or a refusal by the core's library alone, stay
// failures.
const Listed kListed[] = {
    {"keys equal as values under two texts (1, 0x1; ~, null): the reader refuses the mapping, the core's "
     "library keeps the later entry",
     [](std::string_view, const json& o, const json& t) { return refused_with(o, t, "duplicate mapping key"); }},
    {"the escape \\' in a double-quoted scalar: libyaml refuses it, the core's library reads a quote",
     [](std::string_view text, const json& o, const json& t) {
         // The error message alone would also fit other unknown escapes, such as the \q that
         // double_quoted_text() adds. Asking for \' in the text keeps a document without it from
         // being excused here.
         return text.find("\\'") != std::string_view::npos && refused_with(o, t, "found unknown escape character");
     }},
    {"a tag right before ',' in a flow collection: libyaml ends the tag there, the core's library reads the ',' "
     "into the tag; the reader refuses it",
     [](std::string_view, const json& o, const json& t) {
         return refused_with(o, t, "did not find expected whitespace between a tag and ','");
     }},
};

// Makes documents from one random engine. A document depends on the seed and on all the draws
// before it, so adding, dropping or reordering a pick() call changes what a known seed produces
// from that point on, and a seed noted from an earlier failure no longer leads to the same text.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::string document() {
        switch (pick(9)) {
            case 0: return long_flow_list();
            case 1: return block_document();
            case 2: return flow_document();
            case 3: return anchored_collections();
            case 4: return merge_keys();
            case 5: return one_line_json();
            case 6: return commented_flow();
            case 7: return equal_keys();
            // One draw in nine lands here. Of these, one in twenty gets 500 to 2,999 proxies, the
            // others 1 to 40.
            default: return subscription(pick(20) == 0 ? 500 + pick(2'500) : 1 + pick(40));
        }
    }

private:
    // A number from 0 to n - 1, both included. n must be at least 1: with 0 the subtraction would
    // wrap round to the largest size_t. Callers that may want nothing pass their maximum plus one,
    // as random_text() does.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    template <typename T, std::size_t N>
    const T& one_of(const T (&list)[N]) {
        return list[pick(N)];
    }

    // Plain scalars as providers write them, and forms the core types beyond the core schema.
    std::string plain() {
        // Not all of these can stand as plain scalars: "@x" and "`x" start with reserved
        // characters, and "[x" and "{a" open a collection that nothing closes. They yield
        // documents to be refused, while "a#b" and "a:b" hold indicators that are ordinary text
        // where they stand.
        static const char* const kPlain[] = {"a",
                                             "HK 01",
                                             "x 'y",
                                             "Rock 'n Roll",
                                             "12 \"inch",
                                             "a:b",
                                             "a#b",
                                             "http://h/x#f",
                                             "a'b'c",
                                             "it's",
                                             "1_000",
                                             "0777",
                                             "03377916",
                                             "5e214470",
                                             "2001-12-14",
                                             "2001-12-14 21:59:43.10",
                                             "0b101",
                                             "-0o17",
                                             "0x1F",
                                             "~",
                                             "null",
                                             "true",
                                             "False",
                                             "yes",
                                             "off",
                                             ".5",
                                             "1e3",
                                             "-.inf",
                                             ".NaN",
                                             "08",
                                             "+12",
                                             "-",
                                             "a-b",
                                             "\xE9\xA6\x99\xE6\xB8\xAF 01",
                                             "v1.2.3",
                                             "127.0.0.1:4788",
                                             "12:30",
                                             "1.",
                                             "._5",
                                             "0o8",
                                             "99999999999999999999",
                                             "<<x",
                                             "a\"b\"",
                                             "@x",
                                             "`x",
                                             "%x",
                                             "a ,b",
                                             "[x",
                                             "x]",
                                             "{a"};
        return one_of(kPlain);
    }

    std::string random_text(std::size_t max) {
        // Mostly characters with a meaning in YAML, so the text is meant for quotes or a comment.
        // It holds no line break, so a comment made from it ends where its caller ends the line.
        static const char kChars[] = "abcXYZ019 '\"\\:#,-[]{}!&*?|>%@`\t";
        std::string s;
        // The length runs from 0 to max. sizeof counts the terminating zero of the array, which
        // the - 1 keeps from being drawn.
        for (std::size_t n = pick(max + 1); n > 0; --n) s += kChars[pick(sizeof kChars - 1)];
        return s;
    }

    std::string single_quoted(std::string_view text) {
        std::string out = "'";
        // Inside single quotes YAML knows one escape, the doubled quote: it's becomes 'it''s'.
        // Backslashes and line indicators stay as they are.
        for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }

    std::string double_quoted_text() {
        // The last four are no escapes but characters that end or split a scalar elsewhere and
        // must stay text inside double quotes.
        static const char* const kEscapes[] = {"\\\"",        "\\\\", "\\n", "\\t", "\\x41", "\\u00e9",
                                               "\\U0001F600", "\\/",  "\\ ", "\\N", "\\_",   "\\L",
                                               "\\0",         "'",    "''",  "#",   ","};
        std::string out = "\"";
        // Up to five pieces, each an entry of the list or up to three random characters. Random
        // text can end in a backslash that joins with the next piece, and one followed by ' gives
        // the escape named in kListed.
        for (std::size_t n = pick(6); n > 0; --n) out += pick(2) ? one_of(kEscapes) : random_text(3);
        // Now and then an escape that is none.
        if (pick(40) == 0) out += "\\q";
        std::string body = out.substr(1);
        for (std::size_t i = 0; i < body.size(); ++i) {
            // Puts a backslash before a bare quote, which would otherwise end the scalar early.
            // The i++ steps onto the quote just moved and the loop's ++i past it, so it is not met
            // twice: in a"b the quote at 1 moves to 2, and the scan goes on at b.
            if (body[i] == '"' && (i == 0 || body[i - 1] != '\\')) body.insert(i++, "\\");
        }
        return "\"" + body + "\"";
    }

    std::string scalar() {
        // Two in ten are single-quoted, two double-quoted, one tagged and the remaining five
        // plain.
        switch (pick(10)) {
            case 0:
            case 1: return single_quoted(random_text(12));
            case 2:
            case 3: return double_quoted_text();
            case 4: return tagged();
            default: return plain();
        }
    }

    // Texts each core type takes, and a few none does.
    std::string typed_text() {
        static const char* const kTexts[] = {"1",    "0777",     "0o17",   "0x1f",
                                             "+1",   "1_000",    "-0b101", "18446744073709551615",
                                             "1e3",  ".inf",     "-.Inf",  ".nan",
                                             "3",    "true",     "False",  "~",
                                             "null", "",         "<<",     "2001-12-14",
                                             "0123", "aGVsbG8=", "abc",    "2001-12-14 21:59:43.10"};
        return quoted_now_and_then(one_of(kTexts));
    }

    std::string quoted_now_and_then(std::string text) {
        // One text in four is quoted, half of those as a JSON string, which is also a
        // double-quoted YAML scalar. Quoting matters for the type: 0777 in quotes is a string
        // unless its tag says otherwise. An empty text stays empty, so that a tag with nothing
        // after it is generated too.
        if (!text.empty() && pick(4) == 0) return pick(2) ? single_quoted(text) : json(text).dump();
        return text;
    }

    // A scalar under a tag: a core type's tag on a text it takes; a tag that makes a string of
    // any text (!!str, a local one, a verbatim one) or the non-specific "!"; now and then a
    // text that does not fit its tag. A key gets a text: a bare tag would take its ':' in.
    std::string tagged(bool key = false) {
        // Pairs of a tag and a text, so that the type comes from the tag and not from the look of
        // the text: "3" under !!float is a float, though it reads as an integer without the tag.
        static const char* const kFitting[][2] = {{"!!int", "0777"},        {"!!int", "0x1f"},
                                                  {"!!int", "-0b101"},      {"!!int", "1_000"},
                                                  {"!!float", "3"},         {"!!float", "1e3"},
                                                  {"!!float", "-.Inf"},     {"!!float", "0o17"},
                                                  {"!!bool", "False"},      {"!!null", "~"},
                                                  {"!!null", ""},           {"!!timestamp", "2001-12-14 21:59:43.10"},
                                                  {"!!binary", "aGVsbG8="}, {"!!int", "18446744073709551615"}};
        static const char* const kAnyText[] = {
            "!!str", "!!merge", "!!seq", "!foo", "!", "!<tag:yaml.org,2002:str>", "!<tag:example.com,2000:x>"};
        static const char* const kCoreTags[] = {"!!int", "!!float", "!!bool", "!!null", "!!timestamp", "!!binary"};
        std::string tag;
        std::string text;
        // Three draws in eight give a fitting pair, one puts a core tag on a text that may not
        // fit, and four use a tag from kAnyText.
        switch (pick(8)) {
            case 0:
            case 1:
            case 2: {
                const auto& fitting = one_of(kFitting);
                tag = fitting[0];
                text = quoted_now_and_then(fitting[1]);
                break;
            }
            case 3:
                tag = one_of(kCoreTags);
                text = typed_text();
                break;
            default:
                tag = one_of(kAnyText);
                text = pick(4) == 0 ? plain() : typed_text();
                break;
        }
        if (text.empty() && key) text = "k";
        // With no text the tag stands alone, without a space after it. Put into a flow list it is
        // followed directly by the separator, as in "!!null, ", which is how the listed difference
        // about a tag before ',' comes up.
        return tag + (text.empty() ? "" : " " + text);
    }

    // A scalar safe inside a flow collection, or (now and then) one that is not.
    std::string flow_scalar() {
        std::string s = scalar();
        // A comma or bracket in a bare scalar would split the item or close the collection, so in
        // 19 cases of 20 such a scalar is quoted. It is quoted whole, its tag included: !foo [x
        // becomes the string '!foo [x'. Scalars that already start with a quote are left alone, as
        // quoting them again would change what they test.
        if (pick(20) != 0 && s.find_first_of(",[]{}#") != std::string::npos && s[0] != '\'' && s[0] != '"') {
            return single_quoted(s);
        }
        return s;
    }

    std::string long_flow_list() {
        // One list in twenty has 2,000 to 21,999 items, the others 1 to 200.
        const std::size_t n = pick(20) == 0 ? 2'000 + pick(20'000) : 1 + pick(200);
        // The second form puts each item on a line of its own, indented so that the list goes on
        // below its key or dash.
        const std::string separator = pick(2) ? ", " : ",\n  ";
        std::string out = pick(2) ? "x: [" : "- \"a\"\n- [";
        for (std::size_t i = 0; i < n; ++i) out += (i ? separator : "") + flow_scalar();
        out += "]";
        // The bracket and the open quote in this comment must be skipped: read as content, they
        // would start a scalar or a collection that does not end.
        if (pick(3) == 0) out += "  # after, [it] 'x";
        return out + "\n";
    }

    std::string commented_flow() {
        std::string out = "list: [";
        for (std::size_t i = 0, n = 1 + pick(30); i < n; ++i) {
            out += (i ? "," : "") + flow_scalar();
            // The space before '#' is what makes it a comment. The line break ends it, and the
            // space after that keeps the next line indented deeper than "list", as a flow
            // collection inside a block mapping needs. The comma then comes first on the new line.
            if (pick(3) == 0) out += " # a, 'comment' [x] " + plain() + "\n ";
        }
        // A further key after the list shows whether reading went on at the right place once the
        // last comment ended.
        out += "] # " + random_text(10) + "\nafter: " + scalar() + "\n";
        return out;
    }

    std::string block_document() {
        std::string out;
        for (std::size_t i = 0, n = 1 + pick(8); i < n; ++i) {
            // One key in six is tagged and may come up twice in a document, which tests duplicate
            // keys. The others carry their index and so are distinct.
            out += (pick(6) == 0 ? tagged(true) : "k" + std::to_string(i)) + ": " + scalar();
            if (pick(4) == 0) out += " # " + random_text(8);
            out += "\n";
            if (pick(3) == 0) {
                // The nested list gets a key of another letter, so s0 cannot clash with k0 of the
                // same round.
                out += "s" + std::to_string(i) + ":\n";
                for (std::size_t j = 0, m = 1 + pick(4); j < m; ++j) out += "  - " + scalar() + "\n";
            }
        }
        return out;
    }

    std::string flow_document() {
        std::string out = "{";
        for (std::size_t i = 0, n = 1 + pick(10); i < n; ++i) {
            out += (i ? ", " : "") + std::string("k") + std::to_string(i) + ": ";
            // One value in three is a list of two items, which puts a ']' before the ',' or '}' of
            // the outer mapping.
            out += pick(3) == 0 ? "[" + flow_scalar() + ", " + flow_scalar() + "]" : flow_scalar();
        }
        return out + "}\n";
    }

    std::string anchored_collections() {
        // The list is used before sequences, mappings and scalars alike, so a tag often does not
        // suit its node, as with !!seq before {k: ...}.
        static const char* const kProperties[] = {"&a ", "!!seq ", "!foo ", "&a !t ", "!!map ", "! ", "&a !!str "};
        std::string out = "first: " + std::string(one_of(kProperties)) + "[" + flow_scalar() + ", " + flow_scalar() +
                          "]\nsecond: " + one_of(kProperties) + "{k: " + flow_scalar() + "}\n";
        // An alias to an anchor that was not set is an error, hence the condition. When both
        // collections carry &a, the alias means the later one. The "tagged" line comes after the
        // copy, so an anchor there cannot change what *a refers to.
        if (out.find("&a") != std::string::npos) out += "copy: *a\n";
        if (pick(2) == 0) out += "tagged: " + std::string(one_of(kProperties)) + scalar() + "\n";
        return out;
    }

    std::string merge_keys() {
        // The two bases share the key a and have one key each of their own, b and c. The merged
        // result thus shows both which bases were merged and whose a was kept.
        std::string out = "base: &b {a: " + flow_scalar() + ", b: 1}\nother: &o {c: 2, a: 3}\n";
        // Keys that merge ("! <<", "!!merge '<<'") and keys that do not ("!!str <<").
        static const char* const kMergeKeys[] = {"<<", "! <<", "!!merge <<", "!!merge '<<'", "!!str <<", "!foo <<"};
        const std::string key = one_of(kMergeKeys);
        // The four shapes are a merge beside an own key of the same name, a merge of a list of
        // bases in block style, a quoted '<<' without a tag, and two keys in one mapping that may
        // both be merge keys.
        switch (pick(4)) {
            case 0: return out + "m: {" + key + ": *b, a: own}\n";
            case 1: return out + "m:\n  " + key + ": [*b, *o]\n  d: 4\n";
            case 2: return out + "m: {'<<': *b}\n";
            default: return out + "m:\n  <<: *o\n  " + key + ": *b\n";
        }
    }

    json random_json(int depth) {
        // Past depth 2 only the three scalar cases are left, which bounds the nesting.
        // one_line_json() starts at depth 1, so collections can stand at depths 1 and 2 and depth
        // 3 holds scalars.
        switch (depth > 2 ? pick(3) : pick(5)) {
            case 0: return random_text(10);
            case 1: return static_cast<int>(pick(100000)) - 500;
            case 2: return pick(2) == 0;
            case 3: {
                json a = json::array();
                for (std::size_t n = pick(6); n > 0; --n) a.push_back(random_json(depth + 1));
                return a;
            }
            default: {
                json o = json::object();
                // Assigning to a name already drawn replaces its value, so an object may have
                // fewer members than n but has no duplicate keys.
                for (std::size_t n = pick(6); n > 0; --n) o["k" + std::to_string(pick(1000))] = random_json(depth + 1);
                return o;
            }
        }
    }

    std::string one_line_json() {
        json proxies = json::array();
        for (std::size_t n = 1 + pick(pick(20) == 0 ? 2'000 : 20); n > 0; --n) proxies.push_back(random_json(1));
        std::string text = json{{"proxies", proxies}, {"mode", "rule"}}.dump();
        // Without this step a value follows its key's colon directly, as in "mode":"rule", which
        // YAML takes only because the key is quoted. Both spacings are generated.
        if (pick(2) == 0) {
            // The spacing of a pretty printer, on one line.
            std::string spaced;
            bool in_string = false;
            for (std::size_t i = 0; i < text.size(); ++i) {
                const char c = text[i];
                spaced += c;
                if (c == '"' && (i == 0 || text[i - 1] != '\\')) in_string = !in_string;
                if (!in_string && (c == ':' || c == ',')) spaced += ' ';
            }
            text = spaced;
        }
        // Half of the documents start with the UTF-8 byte order mark, which marks the encoding and
        // must not become part of the first token.
        return (pick(2) == 0 ? "\xEF\xBB\xBF" : "") + text + "\n";
    }

    std::string equal_keys() {
        // Most pairs are one value in two spellings. {1: a, '1': b} is the counterexample: an
        // integer and a string, hence two distinct keys.
        static const char* const kPairs[] = {"{1: a, 0x1: b}",   "{~: a, null: b}",   "{1: a, '1': b}",
                                             "{a: 1, \"a\": 2}", "{1.0: a, 1.00: b}", "{true: a, True: b}"};
        return std::string("m: ") + one_of(kPairs) + "\n";
    }

    std::string password() {
        // Holds quotes, '#', ':' and a space, which a bare scalar could not carry at every
        // position, so subscription() quotes the result before use.
        static const char kChars[] = "abcdefXYZ0123456789'\"\\#:,!&*%@ -_";
        std::string p;
        for (std::size_t n = 4 + pick(20); n > 0; --n) p += kChars[pick(sizeof kChars - 1)];
        return p;
    }

    std::string subscription(std::size_t proxies) {
        std::string out = "mixed-port: 7890\nproxies:\n";
        for (std::size_t i = 0; i < proxies; ++i) {
            const std::string pw = password();
            std::string quoted = pick(2) ? single_quoted(pw) : json(pw).dump();
            // Replaces the password in one proxy of four with a text that looks like another type,
            // which !!str must keep a string. The tag keeps its space even when the text is empty,
            // so in the flow form a comma does not touch it.
            if (pick(4) == 0) quoted = "!!str " + typed_text();
            if (pick(2)) {
                out += fmt::format(
                    "  - {{name: \"n{}\", type: ss, server: 10.0.{}.{}, port: {}, cipher: aes-128-gcm, "
                    "password: {}, udp: true}}\n",
                    i, i / 250, i % 250, 1000 + i, quoted);
            } else {
                out += fmt::format(
                    "  - name: n{}\n    type: trojan\n    server: h{}.example\n    port: 443\n"
                    "    password: {}\n    sni: h{}.example\n",
                    i, i, quoted, i);
            }
        }
        out += "proxy-groups:\n  - {name: G, type: select, proxies: [";
        // The group names the first 50 proxies at most. There is at least one proxy, so the list
        // is not empty.
        for (std::size_t i = 0; i < std::min<std::size_t>(proxies, 50); ++i)
            out += (i ? ", n" : "n") + std::to_string(i);
        return out + "]}\nrules:\n  - MATCH,G\n";
    }

    std::mt19937_64 rng_;
};

// A seed that finds a fault joins the list, as a regression row.
std::vector<std::uint64_t> chosen_seeds() { return test::seeds_of_run("VELQ_YAML_SEED", 46, {}); }

// Writes all documents of the seed to files, has the core's library read them in one call, then
// compares the two readings by index. Each document ends as refused by both, equal, listed or a
// failure.
void read_generated_documents(std::uint64_t seed) {
    SCOPED_TRACE(fmt::format("seed {} (VELQ_YAML_SEED={} repeats it)", seed, seed));
    Generator generate(seed);
    testing::ScratchDir dir;
    std::vector<std::string> texts;
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < kDocuments; ++i) {
        texts.push_back(generate.document());
        files.push_back(dir / fmt::format("doc-{}.yaml", i));
        testing::write_file(files.back(), texts.back());
    }
    const std::vector<json> theirs = testing::read_with_core_library(files);
    // The comparison indexes theirs by document, so a short answer has to stop this seed here.
    // ASSERT_EQ returns from the function, which is why it must return void.
    ASSERT_EQ(theirs.size(), files.size());

    std::size_t equal = 0;
    std::size_t refused = 0;
    std::vector<std::size_t> listed(std::size(kListed), 0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const json mine = ours(texts[i]);
        // Brings the oracle's answer into the form ours() returns, so that one comparison of JSON
        // values settles the document.
        json their = theirs[i].contains("error") ? json{{"error", theirs[i]["error"]}}
                                                 : json{{"value", normalized(theirs[i]["value"])}};
        // Two refusals agree whatever their messages say.
        if (mine.contains("error") && their.contains("error")) {
            ++refused;
            continue;
        }
        if (mine == their) {
            ++equal;
            continue;
        }
        bool known = false;
        // Stops at the first entry that applies, so a document is counted under one reason only.
        for (std::size_t k = 0; k < std::size(kListed) && !known; ++k) {
            if (kListed[k].applies(texts[i], mine, their)) {
                ++listed[k];
                known = true;
            }
        }
        if (known) continue;
        // Large documents are cut to keep the report readable; the seed in the trace brings back
        // the whole text.
        const std::string text = texts[i].size() > 2'000 ? texts[i].substr(0, 2'000) + "…" : texts[i];
        const std::string a = mine.dump();
        const std::string b = their.dump();
        ADD_FAILURE() << "document " << i << " of seed " << seed << ":\n"
                      << text << "\nreader:    " << a.substr(0, 1'500) << "\ncore's:    " << b.substr(0, 1'500);
    }
    std::printf("seed %llu: %zu documents, %zu equal, %zu refused by both", static_cast<unsigned long long>(seed),
                texts.size(), equal, refused);
    for (std::size_t k = 0; k < std::size(kListed); ++k)
        std::printf(", %zu listed (%.40s…)", listed[k], kListed[k].reason);
    std::printf("\n");
    // Without this the test would pass even if nearly all documents were refused by both sides and
    // hardly any value was compared. With 2,400 documents, more than 1,200 must be equal.
    EXPECT_GT(equal, texts.size() / 2);
}

TEST(CoreYamlFidelity, GeneratedDocumentsReadAsTheCoreReadsThem) {
    for (const auto seed : chosen_seeds()) read_generated_documents(seed);
}

// The same kinds of documents, read by our reader as a subscription is read (one document) and
// written back: in block style, in block
// style with nested collections in flow style, and all in flow style (as config.yaml may be
// written); as they are (as a cached subscription is rewritten) and with merge keys expanded (as
// config.yaml is written). The core's library must read each written text as it reads the
// document: the same value, or a refusal of both, and the same tags where no merge key moved
// them. Our reader reads the written text back as the same tree.
void write_generated_documents(std::uint64_t seed) {
    SCOPED_TRACE(fmt::format("seed {} (VELQ_YAML_SEED={} repeats it)", seed, seed));
    Generator generate(seed);
    testing::ScratchDir dir;
    // One text our writer made. The oracle reads the sources first and the written texts after
    // them, so entry k here has its reading at texts.size() + k.
    struct Written {
        std::size_t document;  // index of the source text
        std::string text;
        // Set for a text written from the tree with merge keys expanded; the comparison of tags is
        // then left out.
        bool merged;
    };
    std::vector<std::string> texts;
    std::vector<Written> written;
    std::vector<fs::path> files;
    auto add = [&](const std::string& text) {
        files.push_back(dir / fmt::format("doc-{}.yaml", files.size()));
        testing::write_file(files.back(), text);
    };
    constexpr std::size_t kDepths[] = {yaml::kBlockDepth, 1, 0};
    // The writer takes each node alike whatever the size of its document: the largest generated
    // documents, which take the core's library most of its time, are left to the reader's test.
    constexpr std::size_t kLargest = 64 * 1024;
    // Only accepted documents advance the count. Those our reader refuses are drawn again, as
    // there is no tree to write.
    for (std::size_t accepted = 0; accepted < kDocuments;) {
        std::string text = generate.document();
        // A document above the limit takes the same path as a refusal, so one test below skips
        // both. A text of exactly 64 KiB is still used.
        auto doc = text.size() <= kLargest ? yaml::parse_single_document(text) : std::unexpected(std::string());
        if (!doc) continue;
        ++accepted;
        texts.push_back(std::move(text));
        // Texts are kept by index, not by reference, since the vector moves its strings when it
        // grows.
        const std::size_t index = texts.size() - 1;
        // Goes round the three styles by the count of accepted documents, which gives each style
        // 800 of the 2,400. The tree with merge keys expanded is written in the same style as its
        // document.
        const std::size_t depth = kDepths[accepted % std::size(kDepths)];
        // Writes a tree and at once checks that our own reader gets the same tree back. This needs
        // no core library, and a failure here does not keep the text from the comparison further
        // down.
        auto write = [&](const Value& tree, bool merged) {
            written.push_back({index, yaml::emit(tree, depth), merged});
            auto back = yaml::parse(written.back().text);
            EXPECT_TRUE(back && *back == tree)
                << "accepted document " << index << " of seed " << seed << ":\n"
                << texts[index] << "\nwritten as:\n"
                << written.back().text << "\nread back: " << (back ? yaml::emit(*back) : back.error());
        };
        write(*doc, false);
        // Expansion changes the tree it is given, so it works on a copy and *doc remains to
        // compare with. A second text is written only if the expansion succeeded and changed
        // something, so a document yields one or two texts.
        Value merged = *doc;
        if (yaml::expand_merge_keys(merged) && !(merged == *doc)) write(merged, true);
    }
    // Sources first, then written texts: the lookups below depend on this order.
    for (const std::string& text : texts) add(text);
    for (const Written& w : written) add(w.text);
    const std::vector<json> theirs = testing::read_with_core_library(files);
    ASSERT_EQ(theirs.size(), files.size());

    std::size_t refused = 0;
    for (std::size_t k = 0; k < written.size(); ++k) {
        const Written& w = written[k];
        const json& source = theirs[w.document];
        const json& read = theirs[texts.size() + k];
        if (source.contains("error") && read.contains("error")) {
            ++refused;
            continue;
        }
        // A missing member reads as null. If just one side was refused, null meets a value and the
        // document fails. Both readings come from the oracle, so they are compared as they are,
        // without normalized().
        if (source.value("value", json()) == read.value("value", json()) &&
            (w.merged || source.value("tags", json()) == read.value("tags", json()))) {
            continue;
        }
        const std::string& text = texts[w.document];
        ADD_FAILURE() << "accepted document " << w.document << " of seed " << seed
                      << (w.merged ? ", merge keys expanded" : "") << ":\n"
                      << (text.size() > 2'000 ? text.substr(0, 2'000) + "…" : text) << "\nwritten as:\n"
                      << (w.text.size() > 2'000 ? w.text.substr(0, 2'000) + "…" : w.text)
                      << "\ncore's reading of the document: " << source.dump().substr(0, 1'500)
                      << "\ncore's reading of what was written: " << read.dump().substr(0, 1'500);
    }
    std::printf("seed %llu: %zu documents read and written as %zu texts, %zu refused by the core both times\n",
                static_cast<unsigned long long>(seed), texts.size(), written.size(), refused);
    // Guards against a run that proves little: at least half of the written texts must not have
    // ended in a refusal on both sides.
    EXPECT_LT(refused, written.size() / 2);
}

TEST(CoreYamlFidelity, WrittenDocumentsMeanWhatTheyMeant) {
    for (const auto seed : chosen_seeds()) write_generated_documents(seed);
}

}  // namespace
}  // namespace velq::subscription
