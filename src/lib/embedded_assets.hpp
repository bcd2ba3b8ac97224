#pragma once
// The web interface's build output, generated at build time from web/dist.

#include "framework/assets/web_asset_table.hpp"

namespace velq::lib {

extern const assets::WebAssetTable WEB_ASSET_TABLE;

}  // namespace velq::lib
