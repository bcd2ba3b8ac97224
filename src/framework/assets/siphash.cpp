/*
 * Computes SipHash over four 64-bit words. A State is set up from the key, absorb feeds it the
 * message, and further rounds finish it before word folds it into an output. The two widths differ
 * in their setup and finishing constants, so the first word of the 128-bit form is not the 64-bit
 * hash.
 */
#include "framework/assets/siphash.hpp"

#include <cstddef>

namespace velq::assets {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;

    State(std::uint64_t k0, std::uint64_t k1, bool wide)
        : v0(k0 ^ 0x736f6d6570736575ULL),
          v1(k1 ^ 0x646f72616e646f6dULL),
          v2(k0 ^ 0x6c7967656e657261ULL),
          v3(k1 ^ 0x7465646279746573ULL) {
        if (wide) v1 ^= 0xee;
    }

    // The order of these steps is part of the algorithm: later lines read words that earlier ones
    // have just changed.
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    void rounds(int n) {
        for (int i = 0; i < n; ++i) round();
    }

    // m enters v3 before the rounds and v0 after them.
    void compress(std::uint64_t m, int c_rounds) {
        v3 ^= m;
        rounds(c_rounds);
        v0 ^= m;
    }

    std::uint64_t word() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// n is at most 8, and 0 gives 0. Bytes 01 02 give 0x0201 on any machine.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
    return m;
}

// Absorbs the message and its final length-tagged block.
void absorb(State& s, int c_rounds, std::string_view data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    const std::size_t full = n - n % 8;
    for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(p + i, 8), c_rounds);
    // The top byte holds the length modulo 256, below it up to 7 left-over bytes. Ten bytes leave
    // two here with 10 on top; a length divisible by 8 still adds this block.
    const std::uint64_t last = load_le(p + full, n % 8) | (std::uint64_t{n & 0xff} << 56);
    s.compress(last, c_rounds);
}

}  // namespace

std::uint64_t siphash64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    State s(k0, k1, false);
    absorb(s, c_rounds, data);
    s.v2 ^= 0xff;
    s.rounds(d_rounds);
    return s.word();
}

Hash128 siphash128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    State s(k0, k1, true);
    absorb(s, c_rounds, data);
    s.v2 ^= 0xee;
    s.rounds(d_rounds);
    Hash128 out;
    out.first = s.word();
    // The second word continues from the state that gave the first, so first must be read before
    // this line.
    s.v1 ^= 0xdd;
    s.rounds(d_rounds);
    out.second = s.word();
    return out;
}

}  // namespace velq::assets
