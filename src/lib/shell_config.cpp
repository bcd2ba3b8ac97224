// The framework's view of the embedded configuration: the windows and the web interface as
// the application scheme serves them. Shared by the program and its view process.
#include <cmath>
#include <memory>

#include "app_info/app_config.hpp"
#include "app_info/app_version.hpp"
#include "framework/assets/serve.hpp"
#include "lib/embedded_assets.hpp"
#include "lib/lib.hpp"

namespace velq::lib {

namespace {

// std::lround rounds halves away from zero, so 719.5 becomes 720 where a plain cast would cut it
// to 719.
int rounded(double v) { return static_cast<int>(std::lround(v)); }

// Serves the assets of one table, which it holds by reference and does not copy: the table has to
// outlive every shared_ptr that embedded_asset_source hands out.
class EmbeddedAssets final : public shell::AssetSource {
public:
    explicit EmbeddedAssets(const assets::WebAssetTable& table) : table_(table) {}

    // Looks up an exact asset key and derives the content type from it. Any status other than
    // Found, a damaged entry as well as a missing one, comes out as nullopt.
    std::optional<shell::Asset> fetch(std::string_view key) const override {
        auto found = assets::fetch(table_, key);
        if (found.status != assets::FetchStatus::Found) return std::nullopt;
        return shell::Asset{std::move(found.bytes), std::string(assets::content_type(key))};
    }

    // Takes a URL path instead of a key: assets::serve picks the key, which is returned with the
    // body so that the caller knows which asset answered.
    std::optional<shell::ResolvedAsset> resolve(std::string_view url_path) const override {
        auto served = assets::serve(table_, url_path);
        if (served.status != assets::ServeStatus::Ok) return std::nullopt;
        return shell::ResolvedAsset{std::move(served.key),
                                    shell::Asset{std::move(served.body), std::string(served.mime)}};
    }

private:
    const assets::WebAssetTable& table_;
};

}  // namespace

shell::AppConfig shell_config(const AppConfig& config) {
    shell::AppConfig out;
    out.identifier = config.identifier;
    out.product_name = config.product_name;
    out.version = config.version;
    out.desktop_id = std::string(app_info::DESKTOP_APP_ID);
    for (const auto& w : config.windows) {
        shell::WindowConfig window;
        window.label = w.label;
        window.title = w.title;
        window.url = w.url;
        window.width = rounded(w.width);
        window.height = rounded(w.height);
        // An absent minimum is passed on as 0.
        window.min_width = rounded(w.min_width.value_or(0));
        window.min_height = rounded(w.min_height.value_or(0));
        window.resizable = w.resizable;
        window.decorations = w.decorations;
        window.visible = w.visible;
        window.user_agent = w.user_agent.value_or("");
        out.windows.push_back(std::move(window));
    }
    return out;
}

std::shared_ptr<const shell::AssetSource> embedded_asset_source(const assets::WebAssetTable& table) {
    return std::make_shared<EmbeddedAssets>(table);
}

}  // namespace velq::lib
