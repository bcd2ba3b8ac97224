/*
 * Answers a request path from the embedded table. serve asks candidate_keys for the keys to try,
 * passes them to fetch in order, and stops at the first one present; fetch unpacks the stream with
 * brotli_decode, and content_type then names the type from the key that matched. csp_hashes is a
 * separate lookup for a page's policy. The table is only read, and bodies are fresh copies.
 */
#include "framework/assets/serve.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "framework/text.hpp"

namespace velq::assets {
namespace {

constexpr std::string_view kStartPage = "/index.html";

}  // namespace

// Replaces the contents of out. After a failed decode out may hold partial output, which the
// caller must discard.
bool brotli_decode(std::string_view stream, std::string& out) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return false;
    out.clear();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    std::size_t avail_in = stream.size();
    std::array<std::uint8_t, 64 * 1024> buf;
    for (;;) {
        std::uint8_t* next_out = buf.data();
        std::size_t avail_out = buf.size();
        // The call advances next_in and lowers avail_in, so the next pass continues where this one
        // stopped.
        const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                                    &next_out, nullptr);
        // Appended before the result is examined, because the call that reports success can
        // deliver the last bytes too.
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS: return avail_in == 0;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input was given
            case BROTLI_DECODER_RESULT_ERROR:
            default: return false;
        }
    }
}

Fetched fetch(const WebAssetTable& table, std::string_view key) {
    Fetched f;
    const std::string_view* stream = table.assets.get(key);
    if (!stream) return f;
    if (brotli_decode(*stream, f.bytes)) {
        f.status = FetchStatus::Found;
    } else {
        f.status = FetchStatus::Corrupt;
        f.bytes.clear();
    }
    return f;
}

// Slashes are trimmed before decoding, so an escaped slash at either end is not trimmed.
// "/docs/a%20b/" becomes "/docs/a b".
std::string request_key(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty()) return std::string(kStartPage);
    return "/" + text::percent_decode(path);
}

// "/docs" gives "/docs", "/docs.html", "/docs/index.html" and "/index.html". For "/" the start
// page is both first and last.
std::vector<std::string> candidate_keys(std::string_view path) {
    std::string key = request_key(path);
    std::vector<std::string> keys;
    keys.push_back(key);
    keys.push_back(key + ".html");
    keys.push_back(key + "/index.html");
    keys.emplace_back(kStartPage);
    return keys;
}

Served serve(const WebAssetTable& table, std::string_view path) {
    Served s;
    for (std::string& key : candidate_keys(path)) {
        Fetched f = fetch(table, key);
        // Missing alone moves on to the next key; a corrupt entry ends the search.
        if (f.status == FetchStatus::Missing) continue;
        // Moved before the status check so that a corrupt answer also names its key. From here on
        // s.key must be used, as key has been moved from.
        s.key = std::move(key);
        if (f.status == FetchStatus::Corrupt) {
            s.status = ServeStatus::Corrupt;
            return s;
        }
        s.status = ServeStatus::Ok;
        s.body = std::move(f.bytes);
        s.mime = content_type(s.key);
        return s;
    }
    return s;
}

std::string_view content_type(std::string_view key) {
    struct Type {
        std::string_view ext;
        std::string_view mime;
    };
    static constexpr Type kTypes[] = {
        {"html", "text/html"},       {"htm", "text/html"},     {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"css", "text/css"},      {"json", "application/json"},
        {"map", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},   {"gif", "image/gif"},
        {"webp", "image/webp"},      {"avif", "image/avif"},   {"ico", "image/x-icon"},
        {"woff", "font/woff"},       {"woff2", "font/woff2"},  {"ttf", "font/ttf"},
        {"otf", "font/otf"},         {"txt", "text/plain"},    {"wasm", "application/wasm"},
        {"xml", "application/xml"},
    };
    // The dot is sought in the last path segment, so "/v1.2/readme" has no extension and
    // "/a/app.min.js" has "js".
    const auto slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string ext = text::ascii_lower(name.substr(dot + 1));
    for (const Type& t : kTypes) {
        if (t.ext == ext) return t.mime;
    }
    return "application/octet-stream";
}

// page_key must be the exact table key, such as "/index.html", not the request path. The returned
// values are views, so the text behind the table must outlive them.
std::vector<CspHash> csp_hashes(const WebAssetTable& table, std::string_view page_key) {
    std::vector<CspHash> out(table.global_hashes.begin(), table.global_hashes.end());
    if (const auto* own = table.page_hashes.get(page_key)) out.insert(out.end(), own->begin(), own->end());
    return out;
}

}  // namespace velq::assets
