#pragma once
// Reading and serving the embedded web interface: decompression, the application scheme's
// path rules and content types. Independent of any GUI toolkit.

#include <string>
#include <string_view>
#include <vector>

#include "framework/assets/web_asset_table.hpp"

namespace velq::assets {

enum class FetchStatus {
    Found,
    Missing,  // no entry has exactly this key
    Corrupt,  // the entry exists but its stream does not decode
};

struct Fetched {
    FetchStatus status = FetchStatus::Missing;
    std::string bytes;  // the plain file when Found
};

// Looks `key` up and decompresses its stream into a new buffer (no cache).
Fetched fetch(const WebAssetTable& table, std::string_view key);

// Brotli-decodes one whole stream; false when it is malformed, truncated or followed by
// trailing bytes.
bool brotli_decode(std::string_view stream, std::string& out);

// The key a request path asks for first: one trailing "/" removed, percent escapes decoded,
// "/" in front; the empty path (and "/") gives "/index.html". `path` is the URL's path
// without query or fragment, with or without its leading "/".
std::string request_key(std::string_view path);

// The keys tried in order for a path: the key itself, then key + ".html",
// key + "/index.html" and "/index.html".
std::vector<std::string> candidate_keys(std::string_view path);

enum class ServeStatus {
    Ok,
    NotFound,  // not even the start page is in the table
    Corrupt,   // the first key present does not decode: answered as a failure, never as
               // the start page, so a damaged script is not handed out as HTML
};

struct Served {
    ServeStatus status = ServeStatus::NotFound;
    std::string key;        // the key that answered (or failed to decode)
    std::string body;       // the plain bytes when Ok
    std::string_view mime;  // content type for `key` when Ok
};

// What the application scheme answers for a request path.
Served serve(const WebAssetTable& table, std::string_view path);

// Content type by the key's extension (letter case ignored); "application/octet-stream"
// for anything unknown.
std::string_view content_type(std::string_view key);

// The content-policy hashes of a page: the global ones, then the page's own.
std::vector<CspHash> csp_hashes(const WebAssetTable& table, std::string_view page_key);

}  // namespace velq::assets
