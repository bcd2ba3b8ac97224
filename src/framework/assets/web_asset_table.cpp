/*
 * Maps a key to its slot by hashing it once, choosing a displacement pair and mixing that in. An
 * unknown key gets a slot too, so PerfectHashMap::get must compare the stored key.
 */
#include "framework/assets/web_asset_table.hpp"

#include "framework/assets/siphash.hpp"

namespace velq::assets {

std::optional<std::size_t> perfect_hash_slot(std::string_view key, std::uint64_t hash_key,
                                             std::span<const Displacement> displacements, std::size_t entries) {
    if (displacements.empty() || entries == 0) return std::nullopt;
    // Hash arguments and split must match try_layout.
    const Hash128 h = siphash13_128(0, hash_key, key);
    const auto g = static_cast<std::uint32_t>(h.first >> 32);
    const auto f1 = static_cast<std::uint32_t>(h.first);
    const auto f2 = static_cast<std::uint32_t>(h.second);
    const Displacement& d = displacements[g % displacements.size()];
    // Unsigned 32-bit arithmetic wraps, which is the intended modulo 2^32.
    const std::uint32_t mixed = d.d2 + f1 * d.d1 + f2;
    return mixed % entries;
}

}  // namespace velq::assets
