/*
 * Turns a request path into an asset by asking a source for a short list of keys, and supplies a
 * one-page source that works without any files. A source answers exact keys through fetch; its
 * default resolve passes the source itself to resolve_asset, which tidies the path and calls fetch
 * once per candidate until one is found. The content type is looked up separately from the key's
 * extension.
 */
#include "framework/qt/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "framework/text.hpp"

namespace velq::shell {
namespace {

constexpr std::string_view kBuiltinPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Velquarrine</title>
<style>
body { font-family: sans-serif; display: flex; align-items: center; justify-content: center;
       height: 100vh; margin: 0; background: #f4f6fa; color: #1f2937; }
</style>
</head>
<body>
<div id="root"><h1>Velquarrine</h1><p>Starting&hellip;</p></div>
</body>
</html>
)";

class BuiltinAssets final : public AssetSource {
public:
    std::optional<Asset> fetch(std::string_view key) const override {
        if (key == "/index.html") return Asset{std::string(kBuiltinPage), "text/html; charset=utf-8"};
        return std::nullopt;
    }
};

}  // namespace

std::optional<ResolvedAsset> AssetSource::resolve(std::string_view url_path) const {
    return resolve_asset(*this, url_path);
}

// The function-local static is built on the first call, and C++ guarantees that this happens once
// even with several threads; later calls share the same object.
std::shared_ptr<const AssetSource> builtin_assets() {
    static const auto source = std::make_shared<const BuiltinAssets>();
    return source;
}

std::optional<ResolvedAsset> resolve_asset(const AssetSource& source, std::string_view url_path) {
    std::string_view path = url_path;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Slashes are trimmed before decoding, so an encoded slash at either end stays part of the
    // key. Both "" and "/" are empty by now and become "/index.html".
    std::string decoded = text::percent_decode(path);
    std::string key = decoded.empty() ? std::string("/index.html") : "/" + decoded;

    // For "/docs/" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
    // The exact key comes first so that a real file wins over the fallbacks.
    const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html", std::string("/index.html")};
    for (const auto& candidate : candidates) {
        if (auto asset = source.fetch(candidate)) return ResolvedAsset{candidate, std::move(*asset)};
    }
    // Reached only when the source lacks even "/index.html".
    return std::nullopt;
}

std::string content_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    // Only the part after the last slash is searched for a dot, so "/v1.2/readme" has no
    // extension, while "/app.min.JS" gives ".js".
    auto slash = key.rfind('/');
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string ext = text::ascii_lower(name.substr(dot));
        for (const auto& [suffix, type] : kTypes) {
            if (ext == suffix) return std::string(type);
        }
    }
    return "application/octet-stream";
}

}  // namespace velq::shell
