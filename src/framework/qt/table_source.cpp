/*
 * Adapts an embedded asset table to the AssetSource interface: each call goes to the assets
 * functions, and a successful answer is repacked as owned strings.
 */
#include "framework/qt/table_source.hpp"

#include "framework/assets/serve.hpp"

namespace velq::shell {
namespace {

class TableAssets final : public AssetSource {
public:
    explicit TableAssets(const assets::WebAssetTable& table) : table_(table) {}

    std::optional<Asset> fetch(std::string_view key) const override {
        assets::Fetched fetched = assets::fetch(table_, key);
        // Every status but Found becomes nullopt, so a caller cannot tell a missing key from an
        // entry that failed.
        if (fetched.status != assets::FetchStatus::Found) return std::nullopt;
        return Asset{std::move(fetched.bytes), std::string(assets::content_type(key))};
    }

    std::optional<ResolvedAsset> resolve(std::string_view url_path) const override {
        assets::Served served = assets::serve(table_, url_path);
        if (served.status != assets::ServeStatus::Ok) return std::nullopt;
        // The key comes from the table's answer, not from url_path, because serve decides which
        // entry a path leads to.
        return ResolvedAsset{std::move(served.key), Asset{std::move(served.body), std::string(served.mime)}};
    }

private:
    const assets::WebAssetTable& table_;
};

}  // namespace

std::shared_ptr<const AssetSource> table_assets(const assets::WebAssetTable& table) {
    return std::make_shared<const TableAssets>(table);
}

}  // namespace velq::shell
