#pragma once
// SipHash with a chosen number of compression and finalisation rounds, in its 64-bit and
// 128-bit output forms. The embedded asset table hashes its keys with SipHash-1-3 (128-bit).

#include <cstdint>
#include <string_view>

namespace velq::assets {

struct Hash128 {
    std::uint64_t first = 0;   // the 128-bit form's first output word
    std::uint64_t second = 0;  // its second output word
    friend bool operator==(const Hash128&, const Hash128&) = default;
};

// Keys k0, k1 are the two little-endian halves of the 128-bit key.
std::uint64_t siphash64(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);
Hash128 siphash128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    return siphash128(1, 3, k0, k1, data);
}

}  // namespace velq::assets
