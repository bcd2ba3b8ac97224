/*
 * Searches for a table layout in which n keys fill n slots without a collision. build_perfect_hash
 * rejects duplicates, then draws hash keys from a seeded generator and hands them to try_layout
 * until one works. The hash split and slot formula must stay identical to perfect_hash_slot, or
 * lookups would go to the wrong slots.
 */
#include "framework/assets/perfect_hash.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include "framework/assets/siphash.hpp"

namespace velq::assets {
namespace {

constexpr std::size_t kKeysPerBucket = 5;
// Limits the number of hash keys tried, not the number of keys in the table.
constexpr int kMaxHashKeys = 10000;

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

struct KeyHash {
    std::uint32_t g, f1, f2;
};

// One attempt with a fixed hash key; empty when some bucket finds no displacement.
std::optional<PerfectHashLayout> try_layout(std::span<const std::string> keys, std::uint64_t hash_key) {
    const std::size_t n = keys.size();
    // Rounds up: 11 keys give 3 buckets.
    const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;

    std::vector<KeyHash> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        const Hash128 h = siphash13_128(0, hash_key, keys[i]);
        hashes[i] = {static_cast<std::uint32_t>(h.first >> 32), static_cast<std::uint32_t>(h.first),
                     static_cast<std::uint32_t>(h.second)};
        buckets[hashes[i].g % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    // Large buckets go first, while many slots are free, because all their members must fit at
    // once. The stable sort keeps ties in bucket order, so the layout is reproducible.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    PerfectHashLayout layout;
    layout.hash_key = hash_key;
    layout.displacements.resize(bucket_count);
    layout.slots.assign(n, kFree);
    std::vector<std::uint64_t> tried(n, 0);  // generation mark: slot taken within this trial
    std::uint64_t generation = 0;
    std::vector<std::size_t> placed;

    for (std::size_t b : order) {
        const auto& members = buckets[b];
        // An empty bucket keeps the pair 0, 0.
        if (members.empty()) continue;
        bool done = false;
        for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
                ++generation;
                placed.clear();
                bool ok = true;
                for (std::size_t k : members) {
                    // The sum wraps at 32 bits before the modulo. With d1 = 1, d2 = 1, f1 =
                    // 0xffffffff, f2 = 5 and n = 7 it is 5, slot 5; a 64-bit sum would give slot
                    // 2.
                    const std::uint32_t mixed = d2 + hashes[k].f1 * d1 + hashes[k].f2;
                    const std::size_t slot = mixed % n;
                    // The slot belongs to an earlier bucket or to another member in this trial.
                    // Marks from failed trials carry older numbers, so nothing needs clearing.
                    if (layout.slots[slot] != kFree || tried[slot] == generation) {
                        ok = false;
                        break;
                    }
                    tried[slot] = generation;
                    placed.push_back(slot);
                }
                if (!ok) continue;
                // Slots are written once the whole bucket fits, so a failed trial leaves no trace.
                for (std::size_t j = 0; j < members.size(); ++j) layout.slots[placed[j]] = members[j];
                layout.displacements[b] = {d1, d2};
                done = true;
            }
        }
        // Buckets already placed are not moved again; the caller starts over with another hash
        // key.
        if (!done) return std::nullopt;
    }
    return layout;
}

}  // namespace

std::expected<PerfectHashLayout, std::string> build_perfect_hash(std::span<const std::string> keys,
                                                                 std::uint64_t seed) {
    // Equal keys hash alike under any hash key, so the search could not separate them.
    std::set<std::string_view> seen;
    for (const auto& k : keys) {
        if (!seen.insert(k).second) return std::unexpected("duplicate key: " + k);
    }
    if (keys.empty()) return PerfectHashLayout{};
    std::uint64_t state = seed;
    for (int attempt = 0; attempt < kMaxHashKeys; ++attempt) {
        if (auto layout = try_layout(keys, splitmix64(state))) return std::move(*layout);
    }
    return std::unexpected("no perfect hash found for " + std::to_string(keys.size()) + " keys");
}

}  // namespace velq::assets
