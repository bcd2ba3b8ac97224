#pragma once
// Typed YAML documents, read as the core's Go library (yaml.v3) reads them: plain scalars typed
// by its resolve rules, tags as it takes them, mappings in document order, aliases expanded.
// Parsing is done by libyaml's event parser, which that library was ported from (kept out of
// this header); writing is our own block-style emitter, which quotes every string that would
// not read back as itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velq::yaml {

enum class Kind { Null, Bool, Int, Float, Timestamp, String, Sequence, Mapping };

// Type of a plain (unquoted, untagged) scalar as the core's library types it: the null and
// boolean words of the core schema, .inf and .nan words, dates and times ("2001-12-14",
// "2001-12-14 21:59:43.10"), integers in Go's forms with underscores dropped ("1_000", "0b101",
// "0777" octal, "-0x1F"; beyond 64 bits signed up to 64 bits unsigned), decimal floats that do
// not overflow ("03377916", "1e3"; "5e214470" is a string). Never Sequence/Mapping.
Kind resolve_plain(std::string_view text);

struct Entry;

// How the writer puts a string: `automatic` quotes it only when it would not read back as
// itself; `double_quoted` always quotes (a value other programs read, such as a secret);
// `plain` leaves it unquoted whenever a core-schema reader, and the core's wider one, take it
// back as the same string, even where the automatic choice would quote it for older readers
// (an address).
enum class Style { automatic, double_quoted, plain };

class Value {
public:
    Value() = default;  // null

    static Value null();
    static Value boolean(bool b);
    static Value integer(std::int64_t n);
    static Value floating(double d);
    static Value string(std::string s, Style style = Style::automatic);
    // A scalar typed as the plain text would be (resolve_plain); it remembers that it was
    // plain (see from_plain).
    static Value plain(std::string text);
    // A string that stood plain, though its text alone would be typed otherwise (a scalar under
    // a tag that makes it a string, as "!foo 123").
    static Value plain_string(std::string text);
    static Value sequence(std::vector<Value> items = {});
    static Value mapping(std::vector<Entry> entries = {});

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_int() const { return kind_ == Kind::Int; }
    bool is_float() const { return kind_ == Kind::Float; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_seq() const { return kind_ == Kind::Sequence; }
    bool is_map() const { return kind_ == Kind::Mapping; }
    bool is_scalar() const { return !is_seq() && !is_map(); }

    bool is_timestamp() const { return kind_ == Kind::Timestamp; }
    // A string under the tag !!binary, whose text is base64.
    bool is_binary() const { return kind_ == Kind::String && (tag_ == "!!binary"); }

    // Typed reads; empty when the value has another type. A !!binary string reads as its bytes.
    std::optional<std::string> as_string() const;
    std::optional<bool> as_bool() const;
    // Empty also for an integer outside the 64-bit range.
    std::optional<std::int64_t> as_int() const;
    // Floats, and integers converted.
    std::optional<double> as_float() const;

    // The text of a scalar as it stands in the document (for a string: the string itself; for a
    // timestamp: its text); empty for collections.
    const std::string& scalar_text() const { return text_; }
    // How a string asked to be written; never compared, never set by parse.
    Style style() const { return style_; }
    // A scalar that stood plain (unquoted) in its document, or was made by `plain`: the writer
    // puts it back unquoted where the text allows, so that a reader with other typing rules
    // types it as the document did. Only a plain `<<` key is a merge key. Never compared.
    bool from_plain() const { return from_plain_; }
    // The node's tag as the document wrote it ("!!binary", "!foo", "!<tag:example.com,1:x>"),
    // empty when it had none; the writer puts it back. Never compared.
    const std::string& tag() const { return tag_; }
    void set_tag(std::string tag) { tag_ = std::move(tag); }

    // Mapping member whose key is the string `key` (first one); null pointer when absent or
    // when this is not a mapping.
    const Value* get(std::string_view key) const;
    Value* get(std::string_view key);

    // Sequence items / mapping entries in document order (empty for other kinds).
    const std::vector<Value>& items() const { return items_; }
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Value>& items() { return items_; }
    std::vector<Entry>& entries() { return entries_; }
    // Number of items or entries; 0 for scalars.
    std::size_t size() const;

    // Replaces the value of the string key `key` in place, or appends it. A null value turns
    // into an empty mapping first; any other non-mapping is a programming error.
    Value& set(std::string_view key, Value value);
    // Removes every member with the string key `key`; answers whether one was there.
    bool erase(std::string_view key);
    // Appends to a sequence. A null value turns into an empty sequence first.
    void push_back(Value value);

    // Same kind, same scalar text (any null equals any null), equal children in the same order.
    friend bool operator==(const Value& a, const Value& b);

private:
    Kind kind_ = Kind::Null;
    Style style_ = Style::automatic;
    bool from_plain_ = false;
    std::string text_;
    std::string tag_;
    std::vector<Value> items_;
    std::vector<Entry> entries_;
};

struct Entry {
    Value key;
    Value value;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// Parses the first document of `text`; what follows that document is not read. An empty
// stream is a null value. Aliases are expanded. Errors: a YAML syntax error, a %YAML directive
// other than 1.1, a tag right before ',' in a flow collection ("[!!str, z]", which the core's
// library reads with the ',' in the tag), a mapping that repeats a key (by its text, or as a typed value), a scalar
// that does not fit its tag (!!int, !!float, !!bool, !!null, !!timestamp; !!binary that is not
// base64), an alias to a node that contains it, nesting deeper than 1,024, aliases that
// together copy more than 32 MiB of nodes and text ("aliases expand to more than 32 MiB"), and
// more than 1,000,000 nodes built, copies included ("document has more than 1000000 nodes").
// As in the core's library, the non-specific tag "!" leaves a plain scalar typed as if it had
// none, any other tag on a scalar (local, !!binary, unknown) makes it a string of its text,
// and a tag on a collection is kept but does not change it. Every node keeps its tag as
// written (`tag`). Errors read "line L, column C: reason".
std::expected<Value, std::string> parse(std::string_view text);

// parse, and a text holding a second document (or anything unreadable after the first) is an
// error.
std::expected<Value, std::string> parse_single_document(std::string_view text);

// Replaces every merge key (a plain "<<" with no tag but "!", or "<<" under the tag !!merge,
// with a mapping or a list of mappings as its value; a quoted or otherwise tagged "<<" is an
// ordinary key) by the entries it brings, as a reader that applies merge keys would see them:
// the mapping's own keys win, then the earlier merged mapping. Nested mappings are expanded first. Error: "a
// merge key needs a mapping or a list of mappings"; the value may then be partly expanded.
std::expected<void, std::string> expand_merge_keys(Value& value);

// One step into a document: a mapping's scalar key or a sequence index.
using PathStep = std::variant<std::string, std::size_t>;
using Path = std::vector<PathStep>;

// Where the first document writes a null as a word ("~", "null", "Null", "NULL") rather
// than leaving the value empty: a Value cannot tell `key:` from `key: ~`. The root's path is
// empty; nodes under a key that is no scalar are left out. No value when the text holds no
// document at all (only comments or blank lines); errors are the parser's text.
std::expected<std::optional<std::vector<Path>>, std::string> null_word_paths(std::string_view text);

// Block-style YAML text of `value`, ending with a line break. Mapping order is kept, no anchor
// or alias is written. The core's library reads each scalar back as the same type and value.
// A scalar that stood plain is written plain where its text allows and reads back as it was
// typed, so the core's library ("1_000", "0b101", "2001-12-14") types it as it typed the
// document; "<<" is written plain only as a merge key. Every other string that it, or a
// core-schema reader, would read back as something else (a string under !!str whose text is
// "1", "true" or "~") is double-quoted (with escapes for line breaks and non-printable characters). Tags other than
// the core schema's are written back, and under such a tag a scalar keeps its exact text.
// Bytes that are not UTF-8 are written as U+FFFD. Collections nested `block_depth` levels deep
// or deeper (the root's children are one deep) are written on one line in flow style, so that
// a deep document is not written indented a line per node; 0 writes the whole document so.
// Real configurations nest fewer than ten.
inline constexpr std::size_t kBlockDepth = 10;
std::string emit(const Value& value, std::size_t block_depth = kBlockDepth);

// `text` as one double-quoted scalar, with the escapes emit uses.
std::string double_quoted(std::string_view text);

}  // namespace velq::yaml
