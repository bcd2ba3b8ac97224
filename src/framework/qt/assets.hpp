#pragma once
// What the application scheme serves: files looked up by key ("/index.html").

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velq::shell {

struct Asset {
    std::string bytes;
    // Empty: the scheme handler picks one from the served key's extension.
    std::string content_type;
};

struct ResolvedAsset {
    std::string key;
    Asset asset;
};

class AssetSource {
public:
    virtual ~AssetSource() = default;
    // `key` starts with "/" and is compared byte for byte. Called from the main thread.
    virtual std::optional<Asset> fetch(std::string_view key) const = 0;
    // What the application scheme answers for a request path (still percent-encoded);
    // nothing: the request fails. By default resolve_asset below; a source with its own
    // rules (for example one that refuses a damaged entry instead of falling back) overrides it.
    virtual std::optional<ResolvedAsset> resolve(std::string_view url_path) const;
};

// A one-page source used until the program provides its own assets.
std::shared_ptr<const AssetSource> builtin_assets();

// Maps a request path of the application scheme (the URL path, still percent-encoded) to an
// asset: one trailing "/" is dropped, escapes are decoded, the empty path is "/index.html";
// a missing key is retried as key + ".html", key + "/index.html", then "/index.html".
std::optional<ResolvedAsset> resolve_asset(const AssetSource& source, std::string_view url_path);

// Content type by file extension ("text/javascript" for .js/.mjs, "text/html" for .html, ...);
// "application/octet-stream" when unknown.
std::string content_type_for(std::string_view key);

}  // namespace velq::shell
