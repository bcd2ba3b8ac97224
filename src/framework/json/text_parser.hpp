/*
 * Reads JSON by recursive descent in one forward pass. parse_text starts document, which calls
 * value; value chooses a reader by the first character, and array and object call value again for
 * what they contain. They all move the same cursor, i_, and a reader that succeeds leaves it just
 * past what it consumed, which is why end positions are taken at i_ - 1. The first error throws
 * ParseError from whatever depth it occurs at, and parse_text turns that into the error result.
 */
#pragma once
// The strict JSON text reader behind `parse` (node.hpp) and `parse_value` (value.hpp): one
// grammar and one set of error texts, building either form through a `Build` policy, so a
// caller that wants a plain value never pays for the positions of the other.
//
// Build provides `Out` and static functions: null, boolean, pos_int, neg_int, floating and
// string (each with the value and the position of its last character), array and object (an
// empty container), push(array, item), member(object, key, key end, value) and end(container,
// position of its closing bracket).

#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "framework/json/node.hpp"
#include "framework/text.hpp"

namespace velq::json::detail {

// Carries the finished message, position included, from fail_at to parse_text; it does not leave
// this header's entry point as an exception.
struct ParseError {
    std::string message;
};

template <class Build>
class Parser {
public:
    // The parser keeps only a view, so the text must outlive it. One parser reads one document, as
    // the cursor is never set back to the start.
    explicit Parser(std::string_view text) : s_(text) {}

    using Out = typename Build::Out;

    Out document() {
        Out root = value(0);
        skip_ws();
        // One value must be the whole text: "true x" fails here at column 6, on the x.
        if (i_ < s_.size()) fail_here("trailing characters");
        return root;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    // Only skip_ws advances the line. That is enough because a raw line feed inside a string is
    // refused as a control character, so no other token can span lines.
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;

    // Position of the character at index `at` (on the current line).
    Pos pos_of(std::size_t at) const { return Pos{line_, static_cast<std::uint32_t>(at - line_start_ + 1)}; }

    [[noreturn]] void fail_at(std::string_view what, Pos p) const {
        throw ParseError{fmt::format("{} at line {} column {}", what, p.line, p.column)};
    }
    // At the character being looked at.
    [[noreturn]] void fail_here(std::string_view what) const { fail_at(what, pos_of(i_)); }
    // At the end of input: the column of the last character read.
    [[noreturn]] void fail_eof(std::string_view what) const {
        // The size minus the line start is already the 1-based column of the last byte: 2 for
        // "[1". It is 0 for empty input or right after a line feed.
        fail_at(what, Pos{line_, static_cast<std::uint32_t>(s_.size() - line_start_)});
    }

    void skip_ws() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                ++line_;
                line_start_ = i_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++i_;
        }
    }

    // The depth is the number of containers already open around this value; document passes 0.
    Out value(int depth) {
        skip_ws();
        if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
        switch (s_[i_]) {
            case 'n': literal("null"); return Build::null(pos_of(i_ - 1));
            case 't': literal("true"); return Build::boolean(true, pos_of(i_ - 1));
            case 'f': literal("false"); return Build::boolean(false, pos_of(i_ - 1));
            case '"': {
                // The string is read in its own statement because the order in which arguments are
                // evaluated is unspecified, and pos_of must see the cursor after the closing
                // quote.
                std::string text = string();
                return Build::string(std::move(text), pos_of(i_ - 1));
            }
            case '[': return array(depth + 1);
            case '{': return object(depth + 1);
            default:
                if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number();
                fail_here("expected value");
        }
    }

    // Checks the word alone and not what follows it: "nullx" reads as null, and the caller then
    // refuses the x.
    void literal(std::string_view word) {
        for (char expected : word) {
            if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
            if (s_[i_] != expected) fail_here("expected ident");
            ++i_;
        }
    }

    Out number() {
        const std::size_t start = i_;
        auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
        auto need_digit = [&] {
            if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
            if (!digit()) fail_here("invalid number");
        };
        const bool negative = s_[i_] == '-';
        if (negative) ++i_;
        need_digit();
        if (s_[i_] == '0') {
            ++i_;
            // A leading zero must stand alone, so "01" is refused while "0", "0.5" and "0e1" go
            // on.
            if (digit()) fail_here("invalid number");
        } else {
            while (digit()) ++i_;
        }
        const std::size_t int_end = i_;
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            need_digit();
            while (digit()) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            need_digit();
            while (digit()) ++i_;
        }
        const Pos end = pos_of(i_ - 1);
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        if (!is_float) {
            std::uint64_t magnitude = 0;
            const char* digits = first + (negative ? 1 : 0);
            auto [ptr, ec] = std::from_chars(digits, s_.data() + int_end, magnitude);
            if (ec == std::errc{} && ptr == s_.data() + int_end) {
                constexpr std::uint64_t kNegLimit = std::uint64_t{1} << 63;
                // "-0" is an integer without a negative value, so it is stored as the positive
                // integer 0 and loses its sign; "-0.0" takes the float path and keeps it.
                if (!negative || magnitude == 0) return Build::pos_int(magnitude, end);
                if (magnitude <= kNegLimit) {
                    // The magnitude 2^63 does not fit a signed 64-bit integer, so it cannot be
                    // converted and then negated; the text -9223372036854775808 maps directly to
                    // the minimum.
                    return Build::neg_int(magnitude == kNegLimit ? std::numeric_limits<std::int64_t>::min()
                                                                 : -static_cast<std::int64_t>(magnitude),
                                          end);
                }
            }
            // Too large for 64 bits: kept as a float, like any number with a fraction.
        }
        double number = 0;
        auto [ptr, ec] = std::from_chars(first, last, number);
        if (ec == std::errc::result_out_of_range) {
            // from_chars reports too large and too small with the same error, so the two are told
            // apart here. 1e400 is refused, while 1e-400 becomes zero and -1e-400 becomes negative
            // zero.
            if (overflows(start, int_end)) fail_at("number out of range", end);
            number = negative ? -0.0 : 0.0;
        } else if (ec != std::errc{} || ptr != last) {
            fail_at("invalid number", end);
        }
        return Build::floating(number, end);
    }

    // Whether the out-of-range number at [start, i_) is too large rather than too small: the
    // decimal exponent of its leading significant digit is then positive.
    bool overflows(std::size_t start, std::size_t int_end) const {
        std::size_t k = s_[start] == '-' ? start + 1 : start;
        while (k < int_end && s_[k] == '0') ++k;
        long long scale = static_cast<long long>(int_end - k);  // significant integer digits
        k = int_end;
        // Zeros after the point matter only when the integer part is all zeros. For 0.001e400 the
        // scale starts at 0, drops to -2, and with the exponent gives 398, which is too large;
        // 1e-400 gives 1 - 400 = -399, which is too small.
        if (scale == 0 && k < i_ && s_[k] == '.') {
            ++k;
            while (k < i_ && s_[k] == '0') {
                --scale;
                ++k;
            }
        }
        while (k < i_ && s_[k] != 'e' && s_[k] != 'E') ++k;
        // Digits stop being added once the exponent reaches a million, which keeps it below ten
        // million, so even an absurdly long exponent cannot overflow.
        long long exp = 0;
        if (k < i_) {
            ++k;
            const bool negative = s_[k] == '-';
            if (s_[k] == '+' || s_[k] == '-') ++k;
            while (k < i_ && exp < 1000000) exp = exp * 10 + (s_[k++] - '0');
            if (negative) exp = -exp;
        }
        return scale + exp > 0;
    }

    std::string string() {
        ++i_;  // opening quote
        std::string out;
        for (;;) {
            // Plain ASCII is copied in whole runs; the scan stops at a quote, backslash, control
            // character or non-ASCII byte, each of which is handled below before the next run
            // starts.
            const std::size_t run = i_;
            while (i_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++i_;
            }
            out.append(s_.data() + run, i_ - run);
            if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                const std::size_t len = text::utf8_sequence_length(s_, i_);
                // A length of 0 means the bytes here are not valid UTF-8. The reader refuses them,
                // whereas write_string replaces them.
                if (len == 0) fail_here("invalid unicode code point");
                out.append(s_.data() + i_, len);
                i_ += len;
                continue;
            }
            escape(out);
        }
    }

    void escape(std::string& out) {
        ++i_;  // backslash
        if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
        const char c = s_[i_++];
        switch (c) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': break;
            // The cursor has already moved past the character, so it steps back to make the error
            // point at the bad escape letter.
            default: --i_; fail_here("invalid escape");
        }
        std::uint32_t cp = hex4();
        // hex4 leaves the cursor after the fourth digit, so the error is placed on that last
        // digit.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at("lone trailing surrogate in hex escape", pos_of(i_ - 1));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                fail_at("lone leading surrogate in hex escape", pos_of(i_ - 1));
            }
            i_ += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_at("lone leading surrogate in hex escape", pos_of(i_ - 1));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, cp);
    }

    // Takes exactly four digits of either case. The cursor moves only after a digit is accepted,
    // so an error points at the character that is not one.
    std::uint32_t hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
            const char c = s_[i_];
            const int d = text::hex_value(c);
            if (d < 0) fail_here("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++i_;
        }
        return v;
    }

    // Runs before the opening bracket is consumed, so the error points at that bracket. 128 nested
    // containers pass and the next one fails, which also bounds the recursion of value, array and
    // object on the stack.
    void check_depth(int depth) const {
        if (depth > kMaxDepth) fail_here("recursion limit exceeded");
    }

    Out array(int depth) {
        check_depth(depth);
        ++i_;
        Out n = Build::array();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') {
            // The old index goes to pos_of, giving the bracket's own position, and the increment
            // then leaves the cursor after it.
            Build::end(n, pos_of(i_++));
            return n;
        }
        for (;;) {
            Build::push(n, value(depth));
            skip_ws();
            if (i_ >= s_.size()) fail_eof("EOF while parsing a list");
            if (s_[i_] == ']') {
                Build::end(n, pos_of(i_++));
                return n;
            }
            if (s_[i_] != ',') fail_here("expected `,` or `]`");
            ++i_;
            skip_ws();
            // Caught here to name the real mistake: "[1,]" fails at column 4, where value would
            // only say that it expected a value.
            if (i_ < s_.size() && s_[i_] == ']') fail_here("trailing comma");
        }
    }

    Out object(int depth) {
        check_depth(depth);
        ++i_;
        Out n = Build::object();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            Build::end(n, pos_of(i_++));
            return n;
        }
        for (;;) {
            // Serves both the first key and the one after a comma, as each arrives here with
            // blanks skipped and the text possibly at its end.
            if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
            if (s_[i_] != '"') fail_here("key must be a string");
            std::string key = string();
            // Saved now because reading the colon and the value moves the cursor on, perhaps to
            // another line.
            const Pos key_end = pos_of(i_ - 1);
            skip_ws();
            if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
            if (s_[i_] != ':') fail_here("expected `:`");
            ++i_;
            Build::member(n, std::move(key), key_end, value(depth));
            skip_ws();
            if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
            if (s_[i_] == '}') {
                Build::end(n, pos_of(i_++));
                return n;
            }
            if (s_[i_] != ',') fail_here("expected `,` or `}`");
            ++i_;
            skip_ws();
            if (i_ < s_.size() && s_[i_] == '}') fail_here("trailing comma");
        }
    }
};

// Only ParseError becomes an error result; other exceptions, such as a failed allocation, pass
// through to the caller.
template <class Build>
std::expected<typename Build::Out, std::string> parse_text(std::string_view text) {
    try {
        return Parser<Build>(text).document();
    } catch (ParseError& e) {
        return std::unexpected(std::move(e.message));
    }
}

}  // namespace velq::json::detail
