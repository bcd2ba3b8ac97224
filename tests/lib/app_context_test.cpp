/*
 * Checks the data the program carries built in: the context made from the web asset table, the
 * default window icon, the version and the configuration document. Most expected values are
 * written out here, so a change to the product's identity or window size has to be made in these
 * tests too. The version is the exception: it is read from version.json in the source tree at run
 * time and compared with the compiled constants. The parser tests feed good and bad text to the
 * configuration, user agent and version readers and expect refusals as empty results.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_info/app_version.hpp"
#include "lib/app_context.hpp"
#include "user_agent/user_agent.hpp"

namespace velq::lib {
namespace {

using namespace app_info;

// If the file can't be opened, the text stays empty and parse throws, so the calling test fails
// instead of comparing against nothing.
std::string version_file_version() {
    std::ifstream in(std::filesystem::path(VELQ_SOURCE_DIR) / "version.json");
    std::ostringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str()).at("version").get<std::string>();
}

TEST(AppContext, WindowIdentityAndPlugins) {
    auto ctx = build_app_context(WEB_ASSET_TABLE);
    // An assertion, not an expectation: the lines below dereference the context.
    ASSERT_TRUE(ctx) << ctx.error();
    const AppConfig& c = ctx->config;
    EXPECT_EQ(c.product_name, "Velquarrine");
    EXPECT_EQ(c.version, APP_VERSION);
    EXPECT_FALSE(c.identifier.empty());

    ASSERT_EQ(c.windows.size(), 1u);
    const WindowConfig& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Velquarrine");
    EXPECT_EQ(w.width, 900);
    EXPECT_EQ(w.height, 640);
    EXPECT_EQ(w.min_width, 560);
    EXPECT_EQ(w.min_height, 540);
    EXPECT_TRUE(w.decorations);
    EXPECT_FALSE(w.transparent);
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.user_agent);

    EXPECT_FALSE(c.security.csp);
    EXPECT_TRUE(c.bundle.active);
    EXPECT_EQ(c.bundle.targets, "all");
    EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/mihomo"});
    EXPECT_EQ(c.bundle.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.icns", "icons/icon.ico"}));
    ASSERT_EQ(c.plugins.size(), 1u);
    // Compared as parsed JSON, so spacing and key order don't matter.
    EXPECT_EQ(c.plugins.at("updater"), nlohmann::json::parse(R"({"endpoints": [], "pubkey": ""})"));
    // Compares addresses: the context must point at the caller's table, not at a copy.
    EXPECT_EQ(ctx->assets, &WEB_ASSET_TABLE);
}

TEST(AppContext, PackageInformation) {
    auto ctx = build_app_context(WEB_ASSET_TABLE);
    ASSERT_TRUE(ctx);
    const PackageInfo& p = ctx->package_info;
    EXPECT_EQ(p.name, "Velquarrine");
    EXPECT_EQ(p.authors, "Velquarrine");
    EXPECT_EQ(p.crate_name, "velquarrine-next");
    EXPECT_EQ(p.description, "Velquarrine \xE2\x80\x94 modern Clash Meta (mihomo) GUI for macOS and Windows");
    EXPECT_EQ(p.version, (SemVer{APP_VERSION_MAJOR, APP_VERSION_MINOR, APP_VERSION_PATCH, "", ""}));
}

TEST(AppContext, DefaultIconIsThirtyTwoSquareRgba) {
    const RgbaImage icon = default_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 * 32 pixels at 4 bytes each make 4096. The test stops here on any other size, because px
    // indexes the buffer unchecked.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Rows are stored one after another, so px(4, 16) starts at byte (16 * 32 + 4) * 4 = 2064.
    // Offsets 0, 2 and 3 from there are red, blue and alpha.
    auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
    EXPECT_EQ(px(0, 0)[3], 0);  // corner outside the rounded square
    EXPECT_EQ(px(31, 31)[3], 0);
    EXPECT_EQ(px(4, 16)[3], 255);  // inside, brand blue
    EXPECT_EQ(px(4, 16)[0], 0x69);
    EXPECT_EQ(px(4, 16)[2], 0xff);
    EXPECT_EQ(px(16, 22)[0], 255);  // on the white mark
}

// One version source: version.json feeds the C++ constant, the configuration document and
// the user agent.
TEST(AppVersion, OneSourceForEveryUse) {
    const std::string v = version_file_version();
    EXPECT_EQ(APP_VERSION, v);
    // Joining the three numbers must give the whole text, so version.json can't carry a
    // pre-release or build suffix.
    EXPECT_EQ(std::to_string(APP_VERSION_MAJOR) + "." + std::to_string(APP_VERSION_MINOR) + "." +
                  std::to_string(APP_VERSION_PATCH),
              v);
    const auto doc = nlohmann::json::parse(APP_CONFIG_JSON);
    EXPECT_EQ(doc.at("version"), v);
    // Parsing skips trailing whitespace, so the final newline needs its own check.
    EXPECT_TRUE(APP_CONFIG_JSON.ends_with("}\n"));
    EXPECT_EQ(user_agent::USER_AGENT(), "Velquarrine-Desktop/" + v);
}

TEST(AppVersion, UserAgentFromConfigDocument) {
    EXPECT_EQ(user_agent::user_agent_from_config(R"({"version": "1.2.3"})"), "Velquarrine-Desktop/1.2.3");
    // In order: broken JSON, not an object, no version, and a version that is a number or null.
    for (const char* bad : {"{", "[]", "{}", R"({"version": 3})", R"({"version": null})"}) {
        EXPECT_FALSE(user_agent::user_agent_from_config(bad)) << bad;
    }
}

TEST(AppConfigDocument, MissingOrWrongFieldsAreErrors) {
    auto doc = nlohmann::json::parse(APP_CONFIG_JSON);
    // Shows that the document still parses after dump(), so each refusal below comes from the one
    // change made to its copy.
    ASSERT_TRUE(parse_app_config(doc.dump()));
    auto without_title = doc;
    without_title["app"]["windows"][0].erase("title");
    EXPECT_FALSE(parse_app_config(without_title.dump()));
    auto wrong_width = doc;
    wrong_width["app"]["windows"][0]["width"] = "wide";
    EXPECT_FALSE(parse_app_config(wrong_width.dump()));
    auto with_csp = doc;
    with_csp["app"]["security"]["csp"] = "default-src 'self'";
    auto parsed = parse_app_config(with_csp.dump());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->security.csp, "default-src 'self'");
    EXPECT_FALSE(parse_app_config("not json"));
}

TEST(SemVer, ParsesAndRefuses) {
    EXPECT_EQ(parse_semver("3.0.10"), (SemVer{3, 0, 10, "", ""}));
    EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5"), (SemVer{1, 2, 3, "rc.1", "build.5"}));
    // Only the first hyphen separates the pre-release part; later ones belong to it.
    EXPECT_EQ(parse_semver("0.0.0-alpha-1"), (SemVer{0, 0, 0, "alpha-1", ""}));
    // Leading zeros are refused in the numbers and in a numeric pre-release part, as are empty
    // parts after a hyphen, a plus or a dot.
    for (const char* bad : {"", "3.0", "3.0.10.1", "03.0.10", "3.0.x", "3.0.10-", "3.0.10+", "3.0.10-01", "3..10",
                            "v3.0.10", "3.0.10-a..b"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

}  // namespace
}  // namespace velq::lib
