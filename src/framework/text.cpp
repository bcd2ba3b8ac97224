/*
 * Reads, checks and cuts UTF-8 held in byte strings, and parses small ASCII forms such as percent
 * escapes, ports and command-line arguments. The rules for well-formed UTF-8 sit in next_sequence:
 * lossy decoding and validation act on its negative results, while trimming and cutting go through
 * decode_valid, which turns such a result into a step of one byte. Nothing is kept between calls.
 * The functions that return a string_view point into the caller's buffer, which must outlive the
 * result.
 */
#include "framework/text.hpp"

#include <cstdint>
#include <cstring>

namespace velq::text {
namespace {

// Index of the first byte at or after `i` that is not ASCII (or the end): eight bytes a step,
// since most text these functions see (controller answers, logs) is ASCII.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
        // memcpy allows any alignment of s.data() + i. The mask is the same for every byte, so
        // byte order does not matter.
        std::memcpy(&word, s.data() + i, 8);
        // Stops without moving i: the byte loop below then finds which of the eight bytes is not
        // ASCII.
        if (word & kHighBits) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// Length of the well-formed sequence starting at s[i], or the length of the maximal
// invalid subpart (at least 1) as a negative number.
int next_sequence(std::string_view s, std::size_t i, char32_t* out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *out = b0;
        return 1;
    }
    int len;
    char32_t cp;
    // The range allowed for the second byte alone; later bytes always take 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they end
    // in the -1 branch, as does a stray continuation byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, which is overlong;
        // after 0xED one above 0x9F would give a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        // After 0xF0 a second byte below 0x90 would be overlong (under 0x10000); after 0xF4 one
        // above 0x8F would pass U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        if (i + k >= s.size()) return -k;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // k bytes were good so far and the one at i + k is not part of them. E2 82 41 gives -2, so
        // the caller reads 41 afresh as "A".
        if (b < l || b > h) return -k;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    *out = cp;
    return len;
}

// Decodes the scalar at s[i] of valid UTF-8; returns its length.
int decode_valid(std::string_view s, std::size_t i, char32_t* out) {
    int n = next_sequence(s, i, out);
    if (n < 0) {  // not expected for valid input; treat the byte as opaque
        *out = 0xFFFD;
        return 1;
    }
    return n;
}

// Start of the scalar that ends at s[end-1].
std::size_t previous_start(std::string_view s, std::size_t end) {
    // Needs end > 0, or the subtraction wraps. The loop steps back over at most three continuation
    // bytes, as no sequence is longer than four.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

}  // namespace

// The range of c picks the length, and c is not checked, so the caller must pass a scalar value.
// U+FFFD becomes EF BF BD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Valid runs are copied whole; only an invalid subpart is replaced.
    std::size_t run = 0;
    std::size_t i = skip_ascii(bytes, 0);
    while (i < bytes.size()) {
        char32_t cp;
        const int n = next_sequence(bytes, i, &cp);
        if (n > 0) {
            i = skip_ascii(bytes, i + static_cast<std::size_t>(n));
            continue;
        }
        // Flushes the good bytes since the last replacement. For 61 FF 62 this appends 61, then EF
        // BF BD, and the 62 is left for the append after the loop.
        out.append(bytes.substr(run, i - run));
        append_utf8(out, 0xFFFD);
        i += static_cast<std::size_t>(-n);
        run = i;
        i = skip_ascii(bytes, i);
    }
    // When the input ends in an invalid part, run equals the size, for which substr gives an empty
    // view and does not throw.
    out.append(bytes.substr(run));
    return out;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
    char32_t cp;
    const int n = next_sequence(bytes, i, &cp);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size();) {
        char32_t cp;
        const int n = next_sequence(bytes, i, &cp);
        if (n < 0) return false;
        i = skip_ascii(bytes, i + static_cast<std::size_t>(n));
    }
    return true;
}

bool is_whitespace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c;
        int n = decode_valid(s, begin, &c);
        if (!is_whitespace(c)) break;
        begin += static_cast<std::size_t>(n);
    }
    // For text that is all white space begin has already reached the size, so this loop does not
    // run and the result is empty.
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = previous_start(s, end);
        char32_t c;
        decode_valid(s, start, &c);
        if (!is_whitespace(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

// Moves by whole sequences, so the cut does not fall inside a character of valid input.
std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < s.size(); ++taken) {
        char32_t c;
        i += static_cast<std::size_t>(decode_valid(s, i, &c));
    }
    return s.substr(0, i);
}

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    // A valid sequence has exactly one byte that is not of the form 10xxxxxx, so counting those
    // counts scalars: C3 A9 counts as one.
    for (unsigned char b : s) count += (b & 0xC0) != 0x80;
    return count;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // Folding ASCII keeps the length, so texts of different sizes cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%4" at the end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Together with the loop's own step this passes the whole escape. Output is not
                // decoded again: "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next one and the 32-bit
        // product cannot overflow, however long the input.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string quote_windows_arg(std::string_view arg) {
    // An empty argument must be quoted, or it would vanish from the command line. Backslashes
    // alone need no quotes.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes are special to the parser just when a quote follows: one before a quote
            // becomes three, two for itself and one to escape the quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

}  // namespace velq::text
