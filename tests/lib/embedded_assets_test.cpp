// The embedded interface as built: every file the start page loads, and every module, style
// sheet and image those files name (dynamic imports of views included), is in the table and is
// served with the content type the web view needs (a module script refused for its type would
// leave a view blank).
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>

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

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// Keys of the build's files named in `text`: the start page names "/assets/<file>", modules name
// their neighbours "./<file>" or "assets/<file>", style sheets "url(/assets/<file>)". A file is a
// run of name characters that starts with "<name>-<8 hash characters>.<type>". Scanned by hand:
// std::regex recurses once a character and overflows the stack on a bundle's long runs.
std::set<std::string> named_files(std::string_view text) {
    static constexpr std::array<std::string_view, 5> kTypes = {"js", "css", "svg", "woff2", "png"};
    auto is_hash_char = [](char c) { return c != '.' && is_name_char(c); };
    std::set<std::string> keys;
    std::size_t begin = 0;
    while (begin < text.size()) {
        if (!is_name_char(text[begin])) {
            ++begin;
            continue;
        }
        std::size_t end = begin;
        while (end < text.size() && is_name_char(text[end])) ++end;
        const std::string_view run = text.substr(begin, end - begin);
        // The last dot that fits gives the longest name, as a greedy pattern would.
        std::string_view file;
        for (std::size_t dot = run.find('.', 10); dot != std::string_view::npos; dot = run.find('.', dot + 1)) {
            const std::string_view hash = run.substr(dot - 8, 8);
            if (run[dot - 9] != '-' || !std::ranges::all_of(hash, is_hash_char)) continue;
            for (std::string_view type : kTypes) {
                if (run.substr(dot + 1).starts_with(type)) file = run.substr(0, dot + 1 + type.size());
            }
        }
        if (!file.empty()) keys.insert("/assets/" + std::string(file));
        begin = end;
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
