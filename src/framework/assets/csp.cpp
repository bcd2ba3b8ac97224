/*
 * Finds the inline scripts of a page and turns a script's text into the quoted hash that a content
 * policy lists. inline_scripts walks the page once from start tag to closing tag; tag_end finds
 * where the start tag stops and has_src_attribute decides whether the body counts. Hashing is a
 * separate step for the caller: csp_sha256 digests one text through sha256 and encodes the result.
 * Script text is copied byte for byte, because one changed space gives another hash and the
 * browser would then refuse the script. No state is kept between calls.
 */
#include "framework/assets/csp.hpp"

#include <array>
#include <cstdint>

#include "framework/codec/base64_rc4.hpp"
#include "framework/text.hpp"

namespace velq::assets {
namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie in 1 to 31, since n = 0 would shift by 32, which is undefined; the calls here use 2
// to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds 64 readable bytes into h. h carries the result of the earlier blocks, so blocks must be
// passed in message order.
void compress(std::array<std::uint32_t, 8>& h, const unsigned char* block) {
    std::array<std::uint32_t, 64> w;
    for (int i = 0; i < 16; ++i) {
        // Words are read high byte first whatever the machine's own order: bytes 61 62 63 80 give
        // 0x61626380.
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // These are copies, not references: h must keep its old value through the rounds because the
    // result is added to it at the end.
    auto [a, b, c, d, e, f, g, hh] = h;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const std::uint32_t ch = (e & f) ^ (~e & g);
        const std::uint32_t t1 = hh + s1 + ch + kRound[i] + w[i];
        const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + maj;
        // Shifting from hh down to a copies a value onward before it is overwritten; e in
        // particular needs d before d takes c.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

// The length test comes first because substr throws when pos lies beyond the end; a word that
// would run past the end is simply no match.
bool iequals_at(std::string_view s, std::size_t pos, std::string_view word) {
    return pos + word.size() <= s.size() && text::iequals(s.substr(pos, word.size()), word);
}

// Returns the first match at or after from; a from at or past the end yields npos.
std::size_t ifind(std::string_view s, std::string_view word, std::size_t from) {
    for (std::size_t i = from; i + word.size() <= s.size(); ++i) {
        if (iequals_at(s, i, word)) return i;
    }
    return std::string_view::npos;
}

// HTML's whitespace set, which unlike std::isspace leaves out the vertical tab.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// True when the attribute list of a start tag names "src".
bool has_src_attribute(std::string_view attrs) {
    std::size_t i = 0;
    while (i < attrs.size()) {
        while (i < attrs.size() && (is_space(attrs[i]) || attrs[i] == '/')) ++i;
        const std::size_t name_start = i;
        while (i < attrs.size() && !is_space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
        const std::string_view name = attrs.substr(name_start, i - name_start);
        // The whole name is compared, so "SRC" counts, with or without a value, but "data-src"
        // does not.
        if (name.size() == 3 && iequals_at(name, 0, "src")) return true;
        while (i < attrs.size() && is_space(attrs[i])) ++i;
        if (i < attrs.size() && attrs[i] == '=') {
            ++i;
            while (i < attrs.size() && is_space(attrs[i])) ++i;
            // A quoted value is skipped as a unit, so the text src inside title="a src=b" is not
            // taken for an attribute name.
            if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
                const char q = attrs[i++];
                while (i < attrs.size() && attrs[i] != q) ++i;
                ++i;
            } else {
                while (i < attrs.size() && !is_space(attrs[i])) ++i;
            }
        }
        if (i == name_start) ++i;
    }
    return false;
}

// End of a start tag: the first ">" outside a quoted attribute value.
std::size_t tag_end(std::string_view html, std::size_t from) {
    // Holds the quote character that opened the current value, or 0 outside one; in data-x="a>b"
    // the inner ">" is therefore passed over.
    char quote = 0;
    for (std::size_t i = from; i < html.size(); ++i) {
        const char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::string sha256(std::string_view data) {
    std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) compress(h, p + i);
    // Room for two blocks, zeroed so that the gap between the 0x80 marker and the length is
    // already correct padding.
    std::array<unsigned char, 128> tail{};
    const std::size_t rest = n - i;
    for (std::size_t j = 0; j < rest; ++j) tail[j] = p[i + j];
    tail[rest] = 0x80;
    // The marker and the 8-byte length must fit behind the rest: 55 left-over bytes make 64 and
    // need one block, 56 make 65 and need two.
    const std::size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
    // The length in bits goes into the last 8 bytes, high byte first; for a 3-byte input the final
    // byte is 24 and the other seven are 0.
    for (int j = 0; j < 8; ++j) tail[tail_len - 1 - j] = static_cast<unsigned char>(bits >> (8 * j));
    for (std::size_t j = 0; j < tail_len; j += 64) compress(h, tail.data() + j);
    std::string out(32, '\0');
    for (int j = 0; j < 8; ++j) {
        for (int k = 0; k < 4; ++k) out[4 * j + k] = static_cast<char>(h[j] >> (24 - 8 * k));
    }
    return out;
}

std::string csp_sha256(std::string_view text) { return "'sha256-" + codec::base64_encode(sha256(text)) + "'"; }

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = ifind(html, "<script", pos)) != std::string_view::npos) {
        // 7 is the length of "<script".
        const std::size_t after_name = pos + 7;
        // "<scripts>" or "<script-x>" is another element.
        if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
            html[after_name] != '/') {
            pos = after_name;
            continue;
        }
        const std::size_t end = tag_end(html, after_name);
        if (end == std::string_view::npos) break;
        const std::size_t close = ifind(html, "</script", end + 1);
        if (close == std::string_view::npos) break;
        // For "<script>x</script>" end is 7 and close is 9, so one byte is taken from offset 8. An
        // empty element yields an empty string.
        if (!has_src_attribute(html.substr(after_name, end - after_name))) {
            out.emplace_back(html.substr(end + 1, close - end - 1));
        }
        // Resuming behind "</script" keeps a "<script" written inside the body from being read as
        // a new element.
        pos = close + 8;
    }
    return out;
}

}  // namespace velq::assets
