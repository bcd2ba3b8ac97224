#include <cstdint>

#include <fmt/format.h>

#include "framework/text.hpp"
#include "framework/yaml/detail.hpp"
#include "framework/yaml/yaml.hpp"

namespace velq::yaml {
namespace {

// Implicit keys longer than this are written in the explicit "? key" form.
constexpr std::size_t kMaxImplicitKey = 1000;

// Decodes one scalar value of valid UTF-8 at `i`, advancing `i`.
char32_t next_char(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

// Characters that may stand unescaped in a scalar: printable, and not a line break of any
// YAML version (readers of YAML 1.1 break lines at U+0085, U+2028 and U+2029).
bool printable(char32_t c) {
    if (c < 0x20) return false;
    if (c < 0x7F) return true;
    if (c <= 0xA0) return c == 0xA0;
    if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
    return true;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words) {
        if (s == w) return true;
    }
    return false;
}

// Forms that some YAML readers (1.1 schema) type as something else: yes/no/on/off words,
// and anything that starts like a number (sexagesimal, underscores, binary, versions).
bool looks_typed_elsewhere(std::string_view s) {
    if (one_of(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF",
                   "="})) {
        return true;
    }
    std::string_view t = s;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    if (t.empty()) return false;
    if (t[0] >= '0' && t[0] <= '9') return true;
    return t[0] == '.' && t.size() > 1;
}

// Whether `s` (valid UTF-8) stands as one plain scalar on a line of block style and reads back
// as the same text, however a reader then types it. `leading_dash` allows a first "-" that is
// no sequence entry ("-1", "-_0x1F"), as a scalar that stood plain may have one.
bool plain_syntax_ok(std::string_view s, bool leading_dash = false) {
    if (s.empty()) return false;
    static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
    const bool dash_ok = leading_dash && s.size() > 1 && s[0] == '-' && s[1] != ' ' && s[1] != '-';
    if (!dash_ok && kIndicators.find(s.front()) != std::string_view::npos) return false;
    if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
    if (s.starts_with("...")) return false;
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
        return false;
    }
    for (std::size_t i = 0; i < s.size();) {
        if (!printable(next_char(s, i))) return false;
    }
    return true;
}

// Whether the string `s` (valid UTF-8) can be written plain and read back as this string, by a
// core-schema reader and by the core's own, wider one; `for_core_schema` drops the caution
// about other readers of older schemas.
bool plain_safe(std::string_view s, bool for_core_schema = false) {
    if (!plain_syntax_ok(s)) return false;
    if (detail::wider_reader_may_type(s)) return false;
    if (!for_core_schema && looks_typed_elsewhere(s)) return false;
    return true;
}

void append_double_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = next_char(s, i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case 0x00: out += "\\0"; continue;
            case 0x07: out += "\\a"; continue;
            case 0x08: out += "\\b"; continue;
            case 0x09: out += "\\t"; continue;
            case 0x0A: out += "\\n"; continue;
            case 0x0B: out += "\\v"; continue;
            case 0x0C: out += "\\f"; continue;
            case 0x0D: out += "\\r"; continue;
            case 0x1B: out += "\\e"; continue;
            case 0x2028: out += "\\L"; continue;
            case 0x2029: out += "\\P"; continue;
            default: break;
        }
        if (printable(c)) {
            out.append(s.substr(start, i - start));
        } else if (c < 0x80) {
            out += fmt::format("\\x{:02X}", static_cast<std::uint32_t>(c));
        } else {
            out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c));
        }
    }
    out += '"';
}

// The tag to write before a node, in a form a reader takes back; empty when the node has none
// or its tag only restates what the written scalar or collection already says.
std::string written_tag(const Value& v) {
    // Nearly every node has no tag: nothing to copy or compare.
    if (v.tag().empty()) return {};
    constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";
    std::string tag = v.tag();
    if (tag.starts_with("!<") && tag.ends_with(">")) tag = tag.substr(2, tag.size() - 3);
    if (tag.starts_with(kCorePrefix)) tag = "!!" + tag.substr(kCorePrefix.size());
    if (one_of(tag, {"", "!", "!!str", "!!int", "!!float", "!!bool", "!!null", "!!seq", "!!map", "!!merge"})) {
        return {};
    }
    // A shorthand tag ("!foo", "!!binary") as it stood; anything else in the verbatim form,
    // with what a URI cannot hold escaped ('#' too, which the core's library does not take).
    static constexpr std::string_view kShorthand =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-;/?:@&=+$_.~*'()%";
    const std::size_t handle = tag.starts_with("!!") ? 2 : tag.starts_with("!") ? 1 : 0;
    if (handle > 0 && tag.size() > handle && tag.find_first_not_of(kShorthand, handle) == std::string::npos) {
        return tag;
    }
    static constexpr std::string_view kUri =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-;/?:@&=+$,_.!~*'()[]%";
    std::string out = "!<";
    for (char c : tag) {
        if (kUri.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    out += '>';
    return out;
}

// Whether a scalar that stood plain can be written plain again: its text reads back as the same
// type and value (a string that stood plain under !!str or !!merge, "1", "true" or "~", does
// not), and "<<" keeps its meaning, a merge key or not.
bool plain_reads_back(const Value& v) {
    const std::string& text = v.scalar_text();
    if (text == "<<") return detail::is_merge_key(v);
    if (!v.from_plain() || !text::is_valid_utf8(text) || !plain_syntax_ok(text, true)) return false;
    return resolve_plain(text) == v.kind();
}

// A scalar under a tag of its own is kept as its exact text, which such a tag's reader gets;
// an empty null is the tag alone.
std::string tagged_scalar_text(const Value& v) {
    const std::string& text = v.scalar_text();
    if (text.empty() && (v.from_plain() || v.is_null())) return text;
    if (v.from_plain() && text::is_valid_utf8(text) && plain_syntax_ok(text, true)) return text;
    return double_quoted(text);
}

void append_double_quoted_text(std::string& out, std::string_view text);

// Appends the text of an untagged scalar: into the output directly, as nearly every scalar
// is written so and a copy of each would only be appended again.
void append_scalar_text(std::string& out, const Value& v) {
    const std::string& text = v.scalar_text();
    // What stood plain goes back plain: a reader with typing rules of its own then types it
    // as it typed the document ("1_000", "0b101" and "2001-12-14" are strings to the core
    // schema but numbers and times to the core).
    if (plain_reads_back(v)) {
        out += text;
        return;
    }
    switch (v.kind()) {
        case Kind::Null: out += one_of(text, {"~", "null", "Null", "NULL"}) ? std::string_view(text) : "null"; return;
        case Kind::Bool: out += text; return;
        case Kind::Int: out += text; return;
        case Kind::Float:
            if (detail::plain_float(text)) {
                out += text;
            } else {
                out += detail::canonical_float(v.as_float().value_or(0.0));
            }
            return;
        case Kind::Timestamp: out += text; return;
        default: break;
    }
    if (v.style() == Style::double_quoted) return append_double_quoted_text(out, text);
    if (text::is_valid_utf8(text) && plain_safe(text, v.style() == Style::plain)) {
        out += text;
        return;
    }
    append_double_quoted_text(out, text);
}

std::string scalar_text(const Value& v) {
    std::string out;
    append_scalar_text(out, v);
    return out;
}

bool is_empty_collection(const Value& v) { return !v.is_scalar() && v.size() == 0; }

// One-line text of a scalar or empty collection, after its tag.
std::string inline_text(const Value& v) {
    const std::string tag = written_tag(v);
    std::string body = v.is_seq() ? "[]" : v.is_map() ? "{}" : tag.empty() ? scalar_text(v) : tagged_scalar_text(v);
    if (tag.empty()) return body;
    return body.empty() ? tag : tag + ' ' + body;
}

// Appends inline_text(v).
void append_inline(std::string& out, const Value& v) {
    if (v.is_scalar() && v.tag().empty()) return append_scalar_text(out, v);
    out += inline_text(v);
}

// A tag with nothing after it, which cannot be followed by ':' on the same line.
bool is_bare_tag(const Value& v) { return v.is_scalar() && !written_tag(v).empty() && tagged_scalar_text(v).empty(); }

void indent_to(std::string& out, std::size_t n) { out.append(n, ' '); }

// A scalar inside a flow collection: as on a block line, but quoted where a flow indicator
// would end it (the core's library also ends a plain scalar at a '?' there), and a bare tag
// given an empty text so that no indicator joins the tag.
void append_flow_scalar(std::string& out, const Value& v) {
    const std::string tag = written_tag(v);
    if (!tag.empty()) out += tag + ' ';
    const std::string& text = v.scalar_text();
    if (v.is_string() && text.find_first_of(",[]{}?") != std::string::npos) {
        append_double_quoted_text(out, text);
    } else if (!tag.empty()) {
        const std::string body = tagged_scalar_text(v);
        out += body.empty() ? "\"\"" : body;
    } else {
        append_scalar_text(out, v);
    }
}

// A node on one line, in flow style: what block style would indent once a line per node.
void write_flow(std::string& out, const Value& v) {
    if (v.is_scalar()) return append_flow_scalar(out, v);
    if (const std::string tag = written_tag(v); !tag.empty()) out += tag + ' ';
    out += v.is_seq() ? '[' : '{';
    bool first = true;
    for (const Value& item : v.items()) {
        if (!first) out += ", ";
        first = false;
        write_flow(out, item);
    }
    for (const Entry& e : v.entries()) {
        if (!first) out += ", ";
        first = false;
        const std::size_t at = out.size();
        write_flow(out, e.key);
        // Past the length of an implicit key, the key is made explicit.
        if (out.size() - at > kMaxImplicitKey) out.insert(at, "? ");
        out += ": ";
        write_flow(out, e.value);
    }
    out += v.is_seq() ? ']' : '}';
}

void write_block(std::string& out, const Value& v, std::size_t indent, bool first_inline, std::size_t block_depth);

// The rest of a line after "key:" or "- ": an inline value, or a nested block; a collection
// nested `block_depth` deep or deeper goes on the line in flow style.
void write_after_indicator(std::string& out, const Value& v, std::size_t indent, std::size_t block_depth) {
    if (!v.is_scalar() && !is_empty_collection(v) && indent / 2 + 1 >= block_depth) {
        out += ' ';
        write_flow(out, v);
        out += '\n';
        return;
    }
    if (v.is_scalar() || is_empty_collection(v)) {
        out += ' ';
        append_inline(out, v);
        out += '\n';
        return;
    }
    if (const std::string tag = written_tag(v); !tag.empty()) {
        out += ' ';
        out += tag;
    }
    out += '\n';
    write_block(out, v, indent + 2, false, block_depth);
}

void write_entry(std::string& out, const Entry& e, std::size_t indent, bool first_inline, std::size_t block_depth) {
    if (!first_inline) indent_to(out, indent);
    if ((e.key.is_scalar() || is_empty_collection(e.key)) && !is_bare_tag(e.key)) {
        // Written in place, and taken back when too long for an implicit key.
        const std::size_t at = out.size();
        append_inline(out, e.key);
        if (out.size() - at <= kMaxImplicitKey) {
            out += ':';
            write_after_indicator(out, e.value, indent, block_depth);
            return;
        }
        out.resize(at);
    }
    out += '?';
    write_after_indicator(out, e.key, indent, block_depth);
    indent_to(out, indent);
    out += ':';
    write_after_indicator(out, e.value, indent, block_depth);
}

void write_block(std::string& out, const Value& v, std::size_t indent, bool first_inline, std::size_t block_depth) {
    if (v.is_map()) {
        bool first = true;
        for (const auto& e : v.entries()) {
            write_entry(out, e, indent, first && first_inline, block_depth);
            first = false;
        }
        return;
    }
    bool first = true;
    for (const auto& item : v.items()) {
        if (!(first && first_inline)) indent_to(out, indent);
        first = false;
        out += '-';
        if (item.is_scalar() || is_empty_collection(item) || !written_tag(item).empty() ||
            indent / 2 + 1 >= block_depth) {
            write_after_indicator(out, item, indent, block_depth);
        } else {
            out += ' ';
            write_block(out, item, indent + 2, true, block_depth);
        }
    }
}

}  // namespace

namespace {

void append_double_quoted_text(std::string& out, std::string_view text) {
    if (text::is_valid_utf8(text)) {
        append_double_quoted(out, text);
    } else {
        append_double_quoted(out, text::from_utf8_lossy(text));
    }
}

}  // namespace

std::string double_quoted(std::string_view text) {
    std::string out;
    append_double_quoted_text(out, text);
    return out;
}

std::string emit(const Value& value, std::size_t block_depth) {
    std::string out;
    if (block_depth == 0 && !value.is_scalar()) {
        write_flow(out, value);
        out += '\n';
        return out;
    }
    if (value.is_scalar() || is_empty_collection(value)) {
        out = inline_text(value);
        out += '\n';
        return out;
    }
    if (const std::string tag = written_tag(value); !tag.empty()) {
        out += tag;
        out += '\n';
    }
    write_block(out, value, 0, false, block_depth);
    return out;
}

}  // namespace velq::yaml
