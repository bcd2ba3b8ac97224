// The embedded interface as built: every file the start page loads, and every module, style
// sheet and image those files name (dynamic imports of views included), is in the table and is
// served with the content type the web view needs (a module script refused for its type would
// leave a view blank).
#include <deque>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "framework/assets/serve.hpp"
#include "lib/embedded_assets.hpp"

namespace velq::lib {
namespace {

std::string fetched(const std::string& key) {
    const assets::Fetched f = assets::fetch(WEB_ASSET_TABLE, key);
    EXPECT_EQ(f.status, assets::FetchStatus::Found) << key;
    return f.bytes;
}

// Keys of the build's files named in `text`: the start page names "/assets/<file>", modules name
// their neighbours "./<file>" or "assets/<file>", style sheets "url(/assets/<file>)".
std::set<std::string> named_files(const std::string& text) {
    static const std::regex kName(R"((?:^|[^A-Za-z0-9_.-])([A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.(?:js|css|svg|woff2|png)))");
    std::set<std::string> keys;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kName); it != std::sregex_iterator(); ++it) {
        keys.insert("/assets/" + (*it)[1].str());
    }
    return keys;
}

TEST(EmbeddedInterface, EverythingThePageCanLoadIsServedWithItsType) {
    const std::string page = fetched("/index.html");
    const std::map<std::string, std::string> types = {{".js", "text/javascript"},
                                                      {".css", "text/css"},
                                                      {".svg", "image/svg+xml"},
                                                      {".woff2", "font/woff2"},
                                                      {".png", "image/png"}};
    std::set<std::string> seen;
    std::deque<std::string> todo;
    for (const std::string& key : named_files(page)) todo.push_back(key);
    std::map<std::string, int> by_type;
    while (!todo.empty()) {
        const std::string key = todo.front();
        todo.pop_front();
        if (!seen.insert(key).second) continue;
        SCOPED_TRACE(key);
        const assets::Served served = assets::serve(WEB_ASSET_TABLE, key);
        ASSERT_EQ(served.status, assets::ServeStatus::Ok);
        // Served as itself, not as the start page by the fallback.
        ASSERT_EQ(served.key, key);
        const std::string ext = key.substr(key.rfind('.'));
        EXPECT_EQ(served.mime, types.at(ext));
        ++by_type[ext];
        if (ext == ".js" || ext == ".css") {
            for (const std::string& next : named_files(served.body)) todo.push_back(next);
        }
    }
    // The entry and at least the views' modules, the style sheet, the font and the flag images.
    EXPECT_GT(by_type[".js"], 6);
    EXPECT_GE(by_type[".css"], 1);
    EXPECT_GE(by_type[".woff2"], 1);
    EXPECT_GE(by_type[".svg"], 20);
}

TEST(EmbeddedInterface, TheStartPageStyleSheetHoldsNoFlags) {
    const std::string page = fetched("/index.html");
    std::string sheet_key;
    for (const std::string& key : named_files(page)) {
        if (key.ends_with(".css")) sheet_key = key;
    }
    ASSERT_FALSE(sheet_key.empty()) << page;
    const std::string sheet = fetched(sheet_key);
    // Flags are image files that the node picker names, never rules the sign-in page must parse.
    EXPECT_EQ(sheet.find(".fi-"), std::string::npos);
    EXPECT_EQ(sheet.find("data:image/svg+xml"), std::string::npos);
}

}  // namespace
}  // namespace velq::lib
