#pragma once
// A parsed JSON document as the typed readers see it.
//
// Text parsed by `parse` keeps every object member in source order, repeated keys included, and
// the position where each value ends, so readers can refuse a repeated field and say where a
// failure lies. A node built from an already parsed value (see value.hpp) has unique keys and no
// positions.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velq::json {

// Line and column (1-based, in bytes) of the last character of a value; line 0 when unknown.
struct Pos {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct Member;

struct Node {
    // An integer is a number written without fraction or exponent that fits 64 bits; PosInt
    // holds 0 and above, NegInt below 0. Every other number is a Float.
    enum class Kind : std::uint8_t { Null, Bool, PosInt, NegInt, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t pos_int = 0;
    std::int64_t neg_int = 0;
    double number = 0;
    std::string text;
    std::vector<Node> items;
    std::vector<Member> members;
    Pos end;
};

struct Member {
    std::string key;
    Pos key_end;
    Node value;
};

// Nesting deeper than this many arrays and objects is refused.
inline constexpr int kMaxDepth = 128;

// Strict JSON text: one value, strings of valid UTF-8, at most kMaxDepth levels, and only space,
// tab, line feed and carriage return around the value (a byte order mark is refused). Errors
// read like "expected value at line 1 column 1".
std::expected<Node, std::string> parse(std::string_view text);

// Appends `text` as a JSON string: only the double quote, the backslash and control characters
// are escaped; other characters stay as they are, and invalid UTF-8 becomes U+FFFD.
void write_string(std::string& out, std::string_view text);

// Appends a number that reads back to the same double; "null" when it is not finite.
void write_double(std::string& out, double value);

}  // namespace velq::json
