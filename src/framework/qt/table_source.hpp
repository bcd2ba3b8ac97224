#pragma once
// The embedded web interface as what the application scheme serves: the table's own path
// rules and content types; an entry whose stream does not decode fails its request instead
// of falling back to the start page.

#include <memory>

#include "framework/assets/web_asset_table.hpp"
#include "framework/qt/assets.hpp"

namespace velq::shell {

// `table` must outlive the application (the generated tables are constants).
std::shared_ptr<const AssetSource> table_assets(const assets::WebAssetTable& table);

}  // namespace velq::shell
