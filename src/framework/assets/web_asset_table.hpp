#pragma once
// The web interface embedded in the executable: every file of the web build as one brotli
// stream, found by a perfect hash (CHD over SipHash-1-3), plus the content-policy hashes.
// The tables are constant data made at build time; only this header's types are shared.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velq::assets {

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

// The slot a key hashes to in a table of `entries` slots, or nothing when the displacement
// table is empty (a table with no entries).
std::optional<std::size_t> perfect_hash_slot(std::string_view key, std::uint64_t hash_key,
                                             std::span<const Displacement> displacements, std::size_t entries);

template <class V>
struct PerfectHashMap {
    struct Entry {
        std::string_view key;
        V value;
    };
    std::uint64_t hash_key = 0;
    std::span<const Displacement> displacements;
    std::span<const Entry> entries;  // in slot order

    // The value stored under exactly `key` (byte for byte), or null.
    const V* get(std::string_view key) const {
        auto slot = perfect_hash_slot(key, hash_key, displacements, entries.size());
        if (!slot) return nullptr;
        const Entry& e = entries[*slot];
        return e.key == key ? &e.value : nullptr;
    }
};

enum class CspHashKind { Script, Style };

struct CspHash {
    CspHashKind kind = CspHashKind::Script;
    std::string_view value;  // 'sha256-<base64>' with the quotes
};

struct WebAssetTable {
    PerfectHashMap<std::string_view> assets;               // key -> brotli stream
    std::span<const CspHash> global_hashes;                // hold for every page
    PerfectHashMap<std::span<const CspHash>> page_hashes;  // page key -> its own hashes
};

}  // namespace velq::assets
