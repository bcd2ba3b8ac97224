#pragma once
// Build-time side of the asset table's perfect hash: picks a hash key and displacement pairs
// (CHD: hash, bucket, displace) so that every key lands in a slot of its own under
// `perfect_hash_slot`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "framework/assets/web_asset_table.hpp"

namespace velq::assets {

struct PerfectHashLayout {
    std::uint64_t hash_key = 0;
    std::vector<Displacement> displacements;  // ceil(keys / 5) pairs; none for no keys
    std::vector<std::size_t> slots;           // slots[i]: index into the keys of the key in slot i
};

// Deterministic for the same keys and seed. Fails on duplicate keys.
std::expected<PerfectHashLayout, std::string> build_perfect_hash(std::span<const std::string> keys, std::uint64_t seed);

}  // namespace velq::assets
