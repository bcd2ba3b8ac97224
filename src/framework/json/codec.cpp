/*
 * Holds the parts of the typed JSON readers that need no templates: failure wording, scalar
 * conversions and the name lookup behind enumerations. A reader that refuses a node passes through
 * one of the fail helpers, which all end in fail, so the message and position are stored together
 * and false travels up to the entry point. The position stays separate from the message until
 * Failure::text joins them.
 */
#include "framework/json/codec.hpp"

#include <cmath>

#include <fmt/format.h>

namespace velq::json {
namespace {

// A text as failure messages quote it: in double quotes, with backslash escapes.
std::string quote_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20 || c == 0x7F) out.append(fmt::format("\\u{{{:x}}}", c));
                else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    // A whole number formats without a point, so 5.0 would read like an integer in the message; it
    // becomes "5.0", while "1e+20" already shows its kind and stays.
    if (s.find_first_of(".e") == std::string::npos) s.append(".0");
    return s;
}

}  // namespace

std::string Failure::text() const {
    // Lines count from 1, so 0 marks a node that came from a parsed value and has no place in a
    // text to report.
    if (at.line == 0) return message;
    return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Kind::PosInt: return fmt::format("integer `{}`", n.pos_int);
        case Node::Kind::NegInt: return fmt::format("integer `{}`", n.neg_int);
        case Node::Kind::Float: return fmt::format("floating point `{}`", float_text(n.number));
        case Node::Kind::String: return "string " + quote_text(n.text);
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

bool fail(Failure& f, std::string message, Pos at) {
    f.message = std::move(message);
    f.at = at;
    return false;
}

bool fail_type(Failure& f, const Node& got, std::string_view expected) {
    // The reported position is the last character of the offending value, because a node records
    // only where it ends.
    return fail(f, fmt::format("invalid type: {}, expected {}", describe(got), expected), got.end);
}

bool fail_value(Failure& f, const Node& got, std::string_view expected) {
    return fail(f, fmt::format("invalid value: {}, expected {}", describe(got), expected), got.end);
}

bool fail_length(Failure& f, std::size_t length, std::string_view expected, Pos at) {
    return fail(f, fmt::format("invalid length {}, expected {}", length, expected), at);
}

bool fail_missing(Failure& f, std::string_view key, Pos at) {
    return fail(f, fmt::format("missing field `{}`", key), at);
}

bool fail_duplicate(Failure& f, std::string_view key, Pos at) {
    return fail(f, fmt::format("duplicate field `{}`", key), at);
}

bool fail_variant(Failure& f, std::string_view got, std::span<const std::string_view> names, Pos at) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) list.append(", ");
        list.append(fmt::format("`{}`", names[i]));
    }
    // An empty list would leave "expected one of" with nothing after it, so this case has its own
    // wording.
    if (names.empty()) return fail(f, fmt::format("unknown variant `{}`, there are no variants", got), at);
    return fail(f, fmt::format("unknown variant `{}`, expected one of {}", got, list), at);
}

std::string positional_expectation(std::string_view name, std::size_t fields) {
    return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

bool Codec<bool>::read(const Node& n, bool& out, Failure& f) {
    // The kind is checked before out is written, so a refused node leaves the caller's value as it
    // was.
    if (n.kind != Node::Kind::Bool) return fail_type(f, n, expected());
    out = n.boolean;
    return true;
}

Value Codec<bool>::to_value(bool v) { return Value(v); }

bool Codec<std::string>::read(const Node& n, std::string& out, Failure& f) {
    if (n.kind != Node::Kind::String) return fail_type(f, n, expected());
    out = n.text;
    return true;
}

Value Codec<std::string>::to_value(const std::string& v) { return Value(v); }

bool Codec<double>::read(const Node& n, double& out, Failure& f) {
    switch (n.kind) {
        // Integers above 2^53 may be rounded: 9007199254740993 is stored as 9007199254740992.
        case Node::Kind::PosInt: out = static_cast<double>(n.pos_int); return true;
        case Node::Kind::NegInt: out = static_cast<double>(n.neg_int); return true;
        case Node::Kind::Float: out = n.number; return true;
        default: return fail_type(f, n, expected());
    }
}

// JSON has no infinities or NaN, so these become null here just as write_double writes them in
// text.
Value Codec<double>::to_value(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

bool Codec<Value>::read(const Node& n, Value& out, Failure&) {
    out = from_node(n);
    return true;
}

void Codec<Value>::write(std::string& out, const Value& v) { out.append(dump(v)); }

Value Codec<Value>::to_value(const Value& v) { return v; }

bool variant_from_str(std::string_view name, std::span<const std::string_view> names, std::size_t& index, Failure& f,
                      Pos at) {
    // The index found is the enumeration's numeric value, since Codec casts it straight back;
    // reordering the names therefore changes what a text means. When nothing matches, index is
    // left untouched.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            index = i;
            return true;
        }
    }
    return fail_variant(f, name, names, at);
}

bool read_variant(const Node& n, std::span<const std::string_view> names, std::size_t& index, Failure& f) {
    if (n.kind == Node::Kind::String) return variant_from_str(n.text, names, index, f, n.end);
    if (n.kind == Node::Kind::Object) {
        if (n.members.size() != 1) return fail_value(f, n, "map with a single key");
        const Member& m = n.members.front();
        // The key is checked before its value, so {"x":5} with an unknown x reports the variant,
        // at the end of the key, and not the number.
        if (!variant_from_str(m.key, names, index, f, m.key_end)) return false;
        if (m.value.kind != Node::Kind::Null) return fail_type(f, m.value, "unit");
        return true;
    }
    return fail_type(f, n, "string or map");
}

}  // namespace velq::json
