#include "framework/json/node.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "framework/text.hpp"

namespace velq::json {
namespace {

struct ParseError {
    std::string message;
};

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Node document() {
        Node root = value(0);
        skip_ws();
        if (i_ < s_.size()) fail_here("trailing characters");
        return root;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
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

    Node value(int depth) {
        skip_ws();
        if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
        switch (s_[i_]) {
            case 'n': return literal("null", Node::Kind::Null, false);
            case 't': return literal("true", Node::Kind::Bool, true);
            case 'f': return literal("false", Node::Kind::Bool, false);
            case '"': {
                Node n;
                n.kind = Node::Kind::String;
                n.text = string();
                n.end = pos_of(i_ - 1);
                return n;
            }
            case '[': return array(depth + 1);
            case '{': return object(depth + 1);
            default:
                if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number();
                fail_here("expected value");
        }
    }

    Node literal(std::string_view word, Node::Kind kind, bool b) {
        for (char expected : word) {
            if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
            if (s_[i_] != expected) fail_here("expected ident");
            ++i_;
        }
        Node n;
        n.kind = kind;
        n.boolean = b;
        n.end = pos_of(i_ - 1);
        return n;
    }

    Node number() {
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
        Node n;
        n.end = pos_of(i_ - 1);
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        if (!is_float) {
            std::uint64_t magnitude = 0;
            const char* digits = first + (negative ? 1 : 0);
            auto [ptr, ec] = std::from_chars(digits, s_.data() + int_end, magnitude);
            if (ec == std::errc{} && ptr == s_.data() + int_end) {
                constexpr std::uint64_t kNegLimit = std::uint64_t{1} << 63;
                if (!negative || magnitude == 0) {
                    n.kind = Node::Kind::PosInt;
                    n.pos_int = magnitude;
                    return n;
                }
                if (magnitude <= kNegLimit) {
                    n.kind = Node::Kind::NegInt;
                    n.neg_int = magnitude == kNegLimit ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(magnitude);
                    return n;
                }
            }
            // Too large for 64 bits: kept as a float, like any number with a fraction.
        }
        n.kind = Node::Kind::Float;
        auto [ptr, ec] = std::from_chars(first, last, n.number);
        if (ec == std::errc::result_out_of_range) {
            if (overflows(start, int_end)) fail_at("number out of range", n.end);
            n.number = negative ? -0.0 : 0.0;
        } else if (ec != std::errc{} || ptr != last) {
            fail_at("invalid number", n.end);
        }
        return n;
    }

    // Whether the out-of-range number at [start, i_) is too large rather than too small: the
    // decimal exponent of its leading significant digit is then positive.
    bool overflows(std::size_t start, std::size_t int_end) const {
        std::size_t k = s_[start] == '-' ? start + 1 : start;
        while (k < int_end && s_[k] == '0') ++k;
        long long scale = static_cast<long long>(int_end - k);  // significant integer digits
        k = int_end;
        if (scale == 0 && k < i_ && s_[k] == '.') {
            ++k;
            while (k < i_ && s_[k] == '0') {
                --scale;
                ++k;
            }
        }
        while (k < i_ && s_[k] != 'e' && s_[k] != 'E') ++k;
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
            default: --i_; fail_here("invalid escape");
        }
        std::uint32_t cp = hex4();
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

    void check_depth(int depth) const {
        if (depth > kMaxDepth) fail_here("recursion limit exceeded");
    }

    Node array(int depth) {
        check_depth(depth);
        ++i_;
        Node n;
        n.kind = Node::Kind::Array;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') {
            n.end = pos_of(i_++);
            return n;
        }
        for (;;) {
            n.items.push_back(value(depth));
            skip_ws();
            if (i_ >= s_.size()) fail_eof("EOF while parsing a list");
            if (s_[i_] == ']') {
                n.end = pos_of(i_++);
                return n;
            }
            if (s_[i_] != ',') fail_here("expected `,` or `]`");
            ++i_;
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ']') fail_here("trailing comma");
        }
    }

    Node object(int depth) {
        check_depth(depth);
        ++i_;
        Node n;
        n.kind = Node::Kind::Object;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            n.end = pos_of(i_++);
            return n;
        }
        for (;;) {
            if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
            if (s_[i_] != '"') fail_here("key must be a string");
            Member m;
            m.key = string();
            m.key_end = pos_of(i_ - 1);
            skip_ws();
            if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
            if (s_[i_] != ':') fail_here("expected `:`");
            ++i_;
            m.value = value(depth);
            n.members.push_back(std::move(m));
            skip_ws();
            if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
            if (s_[i_] == '}') {
                n.end = pos_of(i_++);
                return n;
            }
            if (s_[i_] != ',') fail_here("expected `,` or `}`");
            ++i_;
            skip_ws();
            if (i_ < s_.size() && s_[i_] == '}') fail_here("trailing comma");
        }
    }
};

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
    try {
        return Parser(text).document();
    } catch (ParseError& e) {
        return std::unexpected(std::move(e.message));
    }
}

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const std::size_t len = text::utf8_sequence_length(text, i);
            if (len == 0) {
                out.append("\xEF\xBF\xBD");
                ++i;
            } else {
                out.append(text.data() + i, len);
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void write_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view s(buf, static_cast<std::size_t>(ptr - buf));
    out.append(s);
    // A bare integer would read back as an integer; keep the float visible.
    if (s.find_first_of(".eEn") == std::string_view::npos) out.append(".0");
}

}  // namespace velq::json
