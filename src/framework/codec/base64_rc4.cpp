/*
 * Converts bytes to and from base64 text and runs RC4 over a byte string. Both base64 directions
 * work through a 24-bit group that holds three bytes or four 6-bit symbols, so the encoder's
 * shifts mirror the decoder's. The RC4 routine builds its table anew in each call, so no keystream
 * position carries over between calls.
 */
#include "framework/codec/base64_rc4.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace velq::codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Answers 0 to 63, or -1 for a character outside the alphabet; '=' also gives -1, so the decoder
// handles padding before it calls this.
int symbol_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) {
    // Empty text passes, skips the loop and decodes to an empty string rather than nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[at + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding only in the last group, only in its last two places, only at its end.
                if (!last || k < 2) return std::nullopt;
                ++padding;
                values[k] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;
            values[k] = symbol_value(c);
            if (values[k] < 0) return std::nullopt;
        }
        const std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) |
                                    (static_cast<std::uint32_t>(values[1]) << 12) |
                                    (static_cast<std::uint32_t>(values[2]) << 6) |
                                    static_cast<std::uint32_t>(values[3]);
        // Canonical form: the bits the padding leaves unused must be zero.
        if (padding == 1 && (group & 0xFF) != 0) return std::nullopt;
        // "TQ==" gives 19 << 18 | 16 << 12 = 0x4D0000 and decodes to the byte 0x4D; "TR==" gives
        // 0x4D1000, whose leftover bits are not zero, and is refused.
        if (padding == 2 && (group & 0xFFFF) != 0) return std::nullopt;
        out.push_back(static_cast<char>((group >> 16) & 0xFF));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    // Adding to at avoids the unsigned wrap that size() - 3 would have on inputs shorter than
    // three bytes.
    for (; at + 3 <= bytes.size(); at += 3) {
        const std::uint32_t group = (static_cast<unsigned char>(bytes[at]) << 16) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 2]);
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back(kAlphabet[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - at;
    if (rest > 0) {
        // The absent bytes stay zero, which gives the zero unused bits base64_decode_strict
        // insists on.
        std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
        if (rest == 2) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::string rc4(std::string_view key, std::string_view bytes) {
    // Without this return, i % key.size() below would divide by zero.
    if (key.empty()) return std::string(bytes);
    std::array<std::uint8_t, 256> s{};
    for (int i = 0; i < 256; ++i) s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    std::uint8_t j = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        // The key repeats to cover the 256 steps and j wraps modulo 256; key bytes past the 256th
        // have no effect.
        j = static_cast<std::uint8_t>(j + s[i] + static_cast<std::uint8_t>(key[i % key.size()]));
        std::swap(s[i], s[j]);
    }
    std::string out(bytes);
    // An eight-bit i wraps from 255 to 0, so long inputs stay inside the table.
    std::uint8_t i = 0;
    j = 0;
    for (char& c : out) {
        i = static_cast<std::uint8_t>(i + 1);
        j = static_cast<std::uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        c = static_cast<char>(static_cast<std::uint8_t>(c) ^ s[static_cast<std::uint8_t>(s[i] + s[j])]);
    }
    return out;
}

}  // namespace velq::codec
