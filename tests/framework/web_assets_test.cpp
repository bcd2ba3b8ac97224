/*
 * Pins down web asset serving from the bottom up: SipHash and SHA-256 values, the perfect hash
 * that places keys in slots, brotli decoding, then path lookup, content types and policy hashes.
 * Serving is tried twice. First it runs on small tables that FixtureTable builds in memory, with
 * streams from stored_brotli that can be cut short to play damage. Then it runs on the table
 * embedded in the program, which the BuiltTable tests compare with the files under web/dist. That
 * second half reads the directory from disk, so it needs the same web build that the embedded
 * table was made from.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/assets/csp.hpp"
#include "framework/codec/base64_rc4.hpp"
#include "framework/assets/perfect_hash.hpp"
#include "framework/assets/serve.hpp"
#include "framework/assets/siphash.hpp"
#include "lib/embedded_assets.hpp"

namespace velq::assets {
namespace {

namespace fs = std::filesystem;

// Takes ints so that values above 0x7f can be listed without a narrowing error; push_back also
// keeps zero bytes, which a string literal would end at.
std::string bytes_of(std::initializer_list<int> bs) {
    std::string s;
    for (int b : bs) s.push_back(static_cast<char>(b));
    return s;
}

// Gives the bytes 0, 1, .. n-1, the message form used by the SipHash vectors. Above 256 the values
// would wrap round; the longest used here is 63.
std::string range_bytes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// Key 00 01 .. 0f of the reference vectors, as two little-endian words.
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

// Writes the low word first and each word from its lowest byte up, whatever the host's byte order,
// because the reference vectors list bytes and not words. For the empty message the first word has
// to be 0xe6a825ba047f81a3 to come out as a3 81 7f 04 ba 25 a8 e6.
std::string le_bytes(Hash128 h) {
    std::string s;
    for (std::uint64_t w : {h.first, h.second}) {
        for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(w >> (8 * i)));
    }
    return s;
}

// The two lengths are the extremes of the final block, which holds the leftover bytes and the
// length byte: the empty message leaves nothing over, while 15 bytes are one whole block and seven
// left over, so that block is full.
TEST(SipHash, ReferenceVectorsOfSipHash24) {
    EXPECT_EQ(siphash64(2, 4, kRefK0, kRefK1, ""), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash64(2, 4, kRefK0, kRefK1, range_bytes(15)), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(le_bytes(siphash128(2, 4, kRefK0, kRefK1, "")),
              bytes_of(
                  {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93}));
    EXPECT_EQ(le_bytes(siphash128(2, 4, kRefK0, kRefK1, range_bytes(15))),
              bytes_of(
                  {0x54, 0x93, 0xe9, 0x99, 0x33, 0xb0, 0xa8, 0x11, 0x7e, 0x08, 0xec, 0x0f, 0x97, 0xcf, 0xc3, 0xd9}));
}

// Vectors of SipHash-1-3 (128-bit) computed by a separate implementation written from the
// algorithm's definition; the lengths cover empty, partial, whole and multi-block messages.
TEST(SipHash, SipHash13In128BitForm) {
    struct Case {
        int len;
        Hash128 want;
    };
    // The lengths sit around the 8-byte block. Length 7 fills the final block together with the
    // length byte, 8 makes one whole block and then a final block holding only the length, 9
    // leaves one byte over, and 63 is seven whole blocks and seven bytes.
    const Case cases[] = {
        {0, {0xbea58827b2bc7ee7ULL, 0x013030dd6adb62fdULL}},  {1, {0xa8edd36004376ffcULL, 0x63f02f2bcc73055eULL}},
        {7, {0xc3e0aaf223b98410ULL, 0x77ab4808c82e2fa6ULL}},  {8, {0xb4dae3d5e1fe12aaULL, 0x99c7f935ab164f72ULL}},
        {9, {0x9439f32c04b8dd81ULL, 0x427c1394000e72f4ULL}},  {15, {0x6c52bdb205557ec1ULL, 0x09017e1eeccd2129ULL}},
        {16, {0xeb8e511557d9a8d0ULL, 0x93179e3df8b013b5ULL}}, {63, {0x6f42fe4ee300584cULL, 0xad6052a70a6b9f07ULL}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(siphash13_128(kRefK0, kRefK1, range_bytes(c.len)), c.want) << "length " << c.len;
    }
    // The table's keying: first key 0, second key the table's hash key.
    EXPECT_EQ(siphash13_128(0, 0xe207de9eb6020399ULL, "/index.html"),
              (Hash128{0x67e90f015ba0187fULL, 0x8e34b778be836062ULL}));
}

TEST(Sha256, KnownDigests) {
    auto hex = [](const std::string& raw) {
        std::string s;
        char buf[3];
        // The loop variable is unsigned because a negative char would be widened with its sign:
        // 0xe3 would print as ffffffe3, and the three-byte buffer would keep only "ff".
        for (unsigned char c : raw) {
            std::snprintf(buf, sizeof buf, "%02x", c);
            s += buf;
        }
        return s;
    };
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the length no longer fits the first padding block.
    EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks of 64, so the padding has to form a block of its
    // own after a long run of full ones.
    EXPECT_EQ(hex(sha256(std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, Base64AndPolicyForm) {
    // The prefixes of "foobar" run through each remainder of the length by three, and so through
    // two, one and no padding signs. The bytes fb ff split into the six-bit values 62, 63 and 60,
    // which gives "+/8=" and shows the standard alphabet rather than the URL one.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {bytes_of({0xfb, 0xff}), "+/8="},
        {"Clash \xE7\x8C\xAB", "Q2xhc2gg54yr"},
        {"\xFF\xFE", "//4="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(codec::base64_encode(in), out) << in;
    const std::string h = csp_sha256("abc");
    EXPECT_EQ(h, "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // A 32-byte digest takes 44 characters in base64; "sha256-" adds 7 and the two single quotes,
    // which are part of the value, add 2.
    EXPECT_EQ(h.size(), 53u);
}

TEST(InlineScripts, OnlyScriptsWithoutSource) {
    struct Case {
        std::string html;
        std::vector<std::string> want;
    };
    // The text between the tags must come back untouched, line breaks and spaces included, because
    // the policy hash is taken over exactly that text. Tag and attribute names match in any case
    // and only as whole names, so "scripts" is no script and "data-src" is no source. A script
    // that is never closed yields nothing.
    const Case cases[] = {
        {"<script>a()</script>", {"a()"}},
        {"<SCRIPT type=\"text/javascript\">\n b \n</Script >", {"\n b \n"}},
        {"<script type=\"module\" crossorigin src=\"/assets/x.js\"></script>", {}},
        {"<script SRC=x.js></script><script>c</script>", {"c"}},
        // "src" inside another attribute's value does not count.
        {"<script data-x=\"src=1\">d</script>", {"d"}},
        {"<script data-src=\"y\">e</script>", {"e"}},
        {"<scripts>no</scripts><script>f</script>", {"f"}},
        {"<script>unterminated", {}},
        {"<p>nothing</p>", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.want) << c.html;
}

TEST(PerfectHash, EveryKeyInItsOwnSlot) {
    for (std::size_t n : {1u, 2u, 5u, 6u, 149u, 1000u}) {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".svg");
        auto layout = build_perfect_hash(keys, 42);
        ASSERT_TRUE(layout) << layout.error();
        // One displacement serves about five keys, rounded up: 5 keys need 1, 6 need 2 and 149
        // need 30. The sizes in the loop sit on both sides of that step.
        EXPECT_EQ(layout->displacements.size(), (n + 4) / 5);
        ASSERT_EQ(layout->slots.size(), n);
        std::vector<bool> seen(n, false);
        for (std::size_t slot = 0; slot < n; ++slot) {
            // slots maps a slot to the index of its key in the input. With n slots, indices below
            // n and none seen twice, the layout is a permutation, so no key is lost. The range
            // check has to stop the test before seen is indexed.
            const std::size_t k = layout->slots[slot];
            ASSERT_LT(k, n);
            EXPECT_FALSE(seen[k]);
            seen[k] = true;
            EXPECT_EQ(perfect_hash_slot(keys[k], layout->hash_key, layout->displacements, n), slot);
        }
        // The same keys and seed must give the same layout, so that building the table again from
        // unchanged files changes nothing.
        auto again = build_perfect_hash(keys, 42);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->hash_key, layout->hash_key);
        EXPECT_EQ(again->slots, layout->slots);
    }
}

TEST(PerfectHash, DuplicatesRefusedAndEmptyTableFindsNothing) {
    // Equal keys hash alike under any hash key, so no layout could part them; the builder has to
    // report the key instead of searching on.
    const std::vector<std::string> dup = {"/a", "/b", "/a"};
    auto bad = build_perfect_hash(dup, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "duplicate key: /a");

    auto empty = build_perfect_hash({}, 1);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->displacements.empty());
    // With no entries there is no slot to compute, so the lookup must answer with nothing and not
    // with slot 0.
    EXPECT_EQ(perfect_hash_slot("/index.html", empty->hash_key, empty->displacements, 0), std::nullopt);
}

// A brotli stream of stored (uncompressed) meta-blocks, built by hand so the fixtures need no
// encoder: window bits 16, one uncompressed block, then an empty last block.
std::string stored_brotli(std::string_view plain) {
    // Accepts at most 65536 bytes, since the length field has 16 bits. For "hello" the header
    // takes 21 bits and is padded to the bytes 40 00 10, then come the five characters and the
    // closing byte 03, nine bytes in all. An empty text is the single byte 06.
    std::string out;
    std::uint32_t acc = 0;
    int nbits = 0;
    // Brotli packs values from the lowest bit up, so the first bit put becomes bit 0 of the byte;
    // bits left over wait in acc for the next call.
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            acc |= ((v >> i) & 1u) << nbits;
            if (++nbits == 8) {
                out.push_back(static_cast<char>(acc));
                acc = 0;
                nbits = 0;
            }
        }
    };
    auto flush = [&] {
        if (nbits) out.push_back(static_cast<char>(acc));
        acc = 0;
        nbits = 0;
    };
    put(0, 1);  // window bits 16
    // An empty text gets no block of its own: the field stores the length less one, which cannot
    // express zero.
    if (!plain.empty()) {
        put(0, 1);                                              // not last
        put(0, 2);                                              // four nibbles of length
        put(static_cast<std::uint32_t>(plain.size() - 1), 16);  // length - 1
        put(1, 1);                                              // uncompressed
        // Stored bytes must begin on a byte boundary, so the rest of the header's last byte is
        // filled with zero bits before the text is appended.
        flush();
        out.append(plain);
    }
    put(1, 1);  // last
    put(1, 1);  // and empty
    flush();
    return out;
}

// A table built at test time from plain files; keys listed in `corrupt` get a damaged stream.
struct FixtureTable {
    std::vector<std::string> keys;
    std::vector<std::string> streams;
    std::vector<Displacement> displacements;
    std::vector<PerfectHashMap<std::string_view>::Entry> entries;
    std::vector<CspHash> global = {{CspHashKind::Script, "'sha256-x'"}};
    WebAssetTable table;

    FixtureTable(const std::map<std::string, std::string>& files, const std::vector<std::string>& corrupt = {}) {
        for (const auto& [k, v] : files) {
            keys.push_back(k);
            std::string s = stored_brotli(v);
            // Half a stream always ends too early: "app()" makes nine bytes, of which four remain,
            // the header and one character out of five.
            if (std::find(corrupt.begin(), corrupt.end(), k) != corrupt.end()) s.resize(s.size() / 2);
            streams.push_back(std::move(s));
        }
        auto layout = build_perfect_hash(keys, 7);
        EXPECT_TRUE(layout);
        displacements = layout->displacements;
        // Entries must lie in slot order, because a lookup goes straight to the computed slot;
        // slots[i] names the key that belongs at position i.
        for (std::size_t slot : layout->slots) entries.push_back({keys[slot], streams[slot]});
        table.assets = {layout->hash_key, displacements, entries};
        table.global_hashes = global;
        // Carries the hash key of the assets but no entries, the same shape that the built table
        // is checked for below.
        table.page_hashes = {layout->hash_key, {}, {}};
    }
};

TEST(BrotliDecode, StoredStreamsAndDamage) {
    std::string out;
    // The buffer is shared by the rounds, so each decode must replace what the last one left. The
    // 40000 bytes need both bytes of the length field.
    for (std::string plain : {std::string(), std::string("x"), std::string(40000, 'q')}) {
        ASSERT_TRUE(brotli_decode(stored_brotli(plain), out)) << plain.size();
        EXPECT_EQ(out, plain);
    }
    const std::string good = stored_brotli("hello");
    // Only the closing empty block is missing here; all five characters are present, and the
    // stream still has to be refused.
    EXPECT_FALSE(brotli_decode(good.substr(0, good.size() - 1), out));  // truncated
    EXPECT_FALSE(brotli_decode(good + "x", out));                       // trailing bytes
    EXPECT_FALSE(brotli_decode("", out));
}

TEST(Serve, PathRules) {
    FixtureTable fx({
        {"/index.html", "<start/>"},
        {"/about.html", "<about/>"},
        {"/docs/index.html", "<docs/>"},
        {"/assets/app.js", "app()"},
        {"/assets/a b.svg", "<svg/>"},
        {"/Mixed.css", "b{}"},
    });
    struct Case {
        std::string path;
        std::string key;  // the key that answers
        std::string mime;
    };
    // A path is tried as it stands, then with ".html", then with "/index.html", and last comes the
    // start page: "/docs" is found at the third try. One closing slash is dropped, so
    // "/assets/app.js/" finds the script, but "/assets/app.js//" keeps a slash and falls through.
    // Percent escapes are decoded before the lookup, and a lone "%" stays as it is.
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/assets/app.js", "/assets/app.js", "text/javascript"},
        {"/assets/app.js/", "/assets/app.js", "text/javascript"},
        {"/assets/a%20b.svg", "/assets/a b.svg", "image/svg+xml"},
        {"/assets%2Fapp.js", "/assets/app.js", "text/javascript"},
        {"/Mixed.css", "/Mixed.css", "text/css"},
        // Exact case only; the others fall back to the start page.
        {"/mixed.css", "/index.html", "text/html"},
        {"/INDEX.HTML", "/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},
        {"/assets/a b.svg%", "/index.html", "text/html"},
        {"/assets/app.js//", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        const Served s = serve(fx.table, c.path);
        ASSERT_EQ(s.status, ServeStatus::Ok) << c.path;
        EXPECT_EQ(s.key, c.key) << c.path;
        EXPECT_EQ(s.mime, c.mime) << c.path;
        const Fetched f = fetch(fx.table, c.key);
        EXPECT_EQ(s.body, f.bytes) << c.path;
    }
    EXPECT_EQ(serve(fx.table, "/").body, "<start/>");
    // "%2" lacks its second digit and stays literal in each candidate. The list also fixes the
    // order in which keys are tried.
    EXPECT_EQ(candidate_keys("/a%2"),
              (std::vector<std::string>{"/a%2", "/a%2.html", "/a%2/index.html", "/index.html"}));
}

TEST(Serve, CorruptStreamIsAFailureNotTheStartPage) {
    FixtureTable fx({{"/index.html", "<start/>"}, {"/assets/app.js", "app()"}, {"/page.html", "<p/>"}},
                    {"/assets/app.js", "/page.html"});
    const Fetched f = fetch(fx.table, "/assets/app.js");
    EXPECT_EQ(f.status, FetchStatus::Corrupt);
    EXPECT_TRUE(f.bytes.empty());
    // "/page" misses as it stands and then meets the damaged "/page.html". The search has to end
    // there: going on to the start page would hide the damage behind an Ok.
    for (std::string path : {"/assets/app.js", "/page"}) {
        const Served s = serve(fx.table, path);
        EXPECT_EQ(s.status, ServeStatus::Corrupt) << path;
        EXPECT_TRUE(s.body.empty());
    }
    // The two layers answer differently for an absent key: fetch looks up that key alone and
    // reports it missing, while serve goes on to the start page.
    EXPECT_EQ(fetch(fx.table, "/missing.js").status, FetchStatus::Missing);
    EXPECT_EQ(serve(fx.table, "/missing.js").status, ServeStatus::Ok);
}

TEST(Serve, NoStartPageMeansNotFound) {
    FixtureTable fx(std::map<std::string, std::string>{{"/assets/app.js", "app()"}});
    EXPECT_EQ(serve(fx.table, "/nothing").status, ServeStatus::NotFound);
    EXPECT_EQ(serve(fx.table, "").status, ServeStatus::NotFound);
    EXPECT_EQ(serve(fx.table, "/assets/app.js").status, ServeStatus::Ok);
}

TEST(Serve, ContentTypes) {
    // Extensions match in any case, unlike the keys themselves, and only within the last path
    // segment: the dot in "/dir.d/noext" belongs to the directory.
    const std::pair<std::string, std::string> cases[] = {
        {"/index.html", "text/html"},
        {"/a.JS", "text/javascript"},
        {"/a.mjs", "text/javascript"},
        {"/a.css", "text/css"},
        {"/f.svg", "image/svg+xml"},
        {"/i.png", "image/png"},
        {"/f.woff2", "font/woff2"},
        {"/d.json", "application/json"},
        {"/noext", "application/octet-stream"},
        {"/dir.d/noext", "application/octet-stream"},
        {"/x.unknown", "application/octet-stream"},
    };
    for (const auto& [key, mime] : cases) EXPECT_EQ(content_type(key), mime) << key;
}

// The table built from web/dist is the web build, file for file.
class BuiltTable : public ::testing::Test {
protected:
    // Builds the keys in the table's form, a leading slash and forward slashes on every platform.
    // Files are read in binary, since a translated line end would break the byte comparison. Each
    // call reads the directory afresh.
    static std::map<std::string, std::string> dist_files() {
        const fs::path dist = fs::path(VELQ_SOURCE_DIR) / "web" / "dist";
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(dist)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            files["/" + fs::relative(e.path(), dist).generic_string()] = ss.str();
        }
        return files;
    }
    const WebAssetTable& table = lib::WEB_ASSET_TABLE;
};

TEST_F(BuiltTable, EveryFileInItsSlotAndServedByteIdentical) {
    const auto files = dist_files();
    ASSERT_TRUE(files.contains("/index.html"));
    // Equal counts, together with each file being found under its own key below, rule out entries
    // in the table that have no file.
    ASSERT_EQ(table.assets.entries.size(), files.size());
    for (const auto& [key, plain] : files) {
        const auto slot = perfect_hash_slot(key, table.assets.hash_key, table.assets.displacements,
                                            table.assets.entries.size());
        ASSERT_TRUE(slot) << key;
        // The slot is computed from hashes alone, so a key that is not in the table can get one
        // too; only the stored key proves the match.
        EXPECT_EQ(table.assets.entries[*slot].key, key);
        const Served s = serve(table, key);
        ASSERT_EQ(s.status, ServeStatus::Ok) << key;
        EXPECT_EQ(s.key, key);
        // Compared as a plain condition so that a failure prints the key and not two whole files.
        EXPECT_TRUE(s.body == plain) << key << " differs from web/dist";
        EXPECT_EQ(s.mime, content_type(key));
    }
}

TEST_F(BuiltTable, KeysAreCaseExact) {
    for (const auto& e : table.assets.entries) {
        EXPECT_NE(table.assets.get(e.key), nullptr) << e.key;
        std::string upper(e.key);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A key without lower-case letters is its own upper-case form and would rightly be found,
        // so it is passed over.
        if (upper != e.key) {
            EXPECT_EQ(table.assets.get(upper), nullptr) << upper;
        }
    }
    EXPECT_EQ(table.assets.get("/INDEX.HTML"), nullptr);
}

TEST_F(BuiltTable, StartPageAndFallbacks) {
    const auto files = dist_files();
    const std::string& start = files.at("/index.html");
    for (std::string path : {"", "/", "/settings", "/INDEX.HTML", "/settings/"}) {
        const Served s = serve(table, path);
        ASSERT_EQ(s.status, ServeStatus::Ok) << path;
        EXPECT_EQ(s.key, "/index.html") << path;
        EXPECT_EQ(s.body, start) << path;
        EXPECT_EQ(s.mime, "text/html");
    }
    // The page references its one entry bundle; every other script is a chunk that a script
    // imports by name. All are served as scripts.
    std::size_t entries = 0;
    for (const auto& [key, plain] : files) {
        if (!key.ends_with(".js")) continue;
        EXPECT_EQ(serve(table, key).mime, "text/javascript") << key;
        // Matches the full key inside a src attribute, so the page must name its bundle by
        // absolute path, written with double quotes.
        if (start.find("src=\"" + key + "\"") != std::string::npos) {
            ++entries;
            continue;
        }
        // Chunks import each other by relative path, so only the part after the last slash is
        // looked for: "a.js" for "/assets/a.js". A script that names itself does not count as
        // imported.
        const std::string name = key.substr(key.rfind('/') + 1);
        bool imported = false;
        for (const auto& [other, text] : files) {
            imported = imported || (other != key && other.ends_with(".js") && text.find(name) != std::string::npos);
        }
        EXPECT_TRUE(imported) << key << " is neither the entry nor imported";
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(BuiltTable, PolicyHashesAreThoseOfTheInlineScripts) {
    const auto files = dist_files();
    const auto scripts = inline_scripts(files.at("/index.html"));
    ASSERT_EQ(scripts.size(), 2u);  // the theme and the start-up's first questions
    const auto hashes = csp_hashes(table, "/index.html");
    ASSERT_EQ(hashes.size(), scripts.size());
    // The hashes must come in the order of the scripts on the page. As there are no page hashes,
    // they all stem from the table's global ones.
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        EXPECT_EQ(hashes[i].kind, CspHashKind::Script);
        EXPECT_EQ(hashes[i].value, csp_sha256(scripts[i]));
    }
    EXPECT_EQ(table.page_hashes.get("/index.html"), nullptr);
    EXPECT_TRUE(table.page_hashes.entries.empty());
    EXPECT_EQ(table.page_hashes.hash_key, table.assets.hash_key);
}

}  // namespace
}  // namespace velq::assets
