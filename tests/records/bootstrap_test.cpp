/*
 * Checks the start-up configuration along its two ways in, an already parsed JSON value and raw
 * snapshot text, and then its storage on disk. Both readers feed the same serializer, so the
 * tables compare plain strings. They differ on repeated fields, which the value path accepts and
 * the text path refuses with a line and column. The disk tests each work in their own folder and
 * check exact bytes, replacement, and what happens when a file is missing, malformed or can't be
 * written.
 */
#include "records/bootstrap.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "framework/json/value.hpp"

namespace velq::records {
namespace {

// Parsing comes first, so by the time the record is read a repeated key has already been reduced
// to its last value. Parse errors and read errors get different prefixes.
std::string from_value(const std::string& text) {
    auto value = json::parse_value(text);
    if (!value) return "parse:" + value.error();
    auto config = read_bootstrap_config(*value);
    if (!config) return "err:" + config.error();
    return serialize_bootstrap_config(*config);
}

// Hands the raw text straight to the reader, which can therefore still see repeated fields and
// give positions in its errors.
std::string from_text(const std::string& text) {
    auto config = bootstrap_config_from_text(text);
    if (!config) return "err:" + config.error();
    return serialize_bootstrap_config(*config);
}

// All four parts are written even when unset, as null, so a default configuration is never just
// `{}`.
constexpr const char* kEmpty = R"({"bootstrap":null,"login":null,"nav":null,"levelDesc":null})";

constexpr const char* kFull =
    R"({"bootstrap":{"width":1280,"height":800},"login":{"bgImg":"https://img.test/bg.png","bgDesc":"Hi \"you\""},)"
    R"("nav":[{"desc":"Home","color":"#123","link":"https://a.test/"},{"desc":"Docs","color":"","link":"/d"}],)"
    R"("levelDesc":{"1":"basic","0":"free"}})";
// Differs from the input only in `levelDesc`, where "1","0" becomes "0","1" because the table is
// kept sorted by key.
constexpr const char* kFullOut =
    R"({"bootstrap":{"width":1280,"height":800},"login":{"bgImg":"https://img.test/bg.png","bgDesc":"Hi \"you\""},)"
    R"("nav":[{"desc":"Home","color":"#123","link":"https://a.test/"},{"desc":"Docs","color":"","link":"/d"}],)"
    R"("levelDesc":{"0":"free","1":"basic"}})";

// At the top level every part is optional, so `{}`, `[]` and a short array are all accepted, yet a
// bare null is not. Inner records need all of their fields, in object or array form.
TEST(BootstrapConfigRecord, ReadFromReplyValue) {
    // An empty `nav` or `levelDesc` stays empty and isn't turned into null. Sizes are unsigned
    // 32-bit: 4294967295 fits, 4294967296 and -1 don't, and 1e3 is refused as a floating point
    // number. In the case with two `login` keys the first lacks `bgDesc`, which would be an error,
    // but only the last one is read.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", kEmpty},
        {"[]", kEmpty},
        {kFull, kFullOut},
        {R"({"theme":{"dark":true},"nav":[]})", R"({"bootstrap":null,"login":null,"nav":[],"levelDesc":null})"},
        {R"({"nav":null,"levelDesc":{}})", R"({"bootstrap":null,"login":null,"nav":null,"levelDesc":{}})"},
        {R"({"bootstrap":{"width":1,"height":2}})",
         R"({"bootstrap":{"width":1,"height":2},"login":null,"nav":null,"levelDesc":null})"},
        {R"({"bootstrap":[0,4294967295]})",
         R"({"bootstrap":{"width":0,"height":4294967295},"login":null,"nav":null,"levelDesc":null})"},
        {R"([[1,2],["i","d"],[["a","b","c"]],{"k":"v"}])",
         R"({"bootstrap":{"width":1,"height":2},"login":{"bgImg":"i","bgDesc":"d"},"nav":[{"desc":"a","color":"b","link":"c"}],"levelDesc":{"k":"v"}})"},
        {R"([null,["i","d"]])", R"({"bootstrap":null,"login":{"bgImg":"i","bgDesc":"d"},"nav":null,"levelDesc":null})"},
        {R"({"login":{"bgImg":"a"},"login":{"bgImg":"b","bgDesc":"c"}})",
         R"({"bootstrap":null,"login":{"bgImg":"b","bgDesc":"c"},"nav":null,"levelDesc":null})"},
        {R"({"bootstrap":{"width":1280.5,"height":1}})", "err:invalid type: floating point `1280.5`, expected u32"},
        {R"({"bootstrap":{"width":-1,"height":1}})", "err:invalid value: integer `-1`, expected u32"},
        {R"({"bootstrap":{"width":1e3,"height":1}})", "err:invalid type: floating point `1000.0`, expected u32"},
        {R"({"bootstrap":{"width":4294967296,"height":1}})", "err:invalid value: integer `4294967296`, expected u32"},
        {R"({"bootstrap":{"width":1}})", "err:missing field `height`"},
        {R"({"bootstrap":[1]})", "err:invalid length 1, expected struct BootstrapDimensions with 2 elements"},
        {R"({"bootstrap":[1,2,3]})", "err:invalid length 3, expected fewer elements in array"},
        {R"({"login":{"bgImg":"a"}})", "err:missing field `bgDesc`"},
        {R"({"login":{"bgImg":null,"bgDesc":"d"}})", "err:invalid type: null, expected a string"},
        {R"({"nav":[["a","b"]]})", "err:invalid length 2, expected struct NavLink with 3 elements"},
        {R"({"nav":[["a","b","c","d"]]})", "err:invalid length 4, expected fewer elements in array"},
        {R"({"nav":{}})", "err:invalid type: map, expected a sequence"},
        {R"({"levelDesc":{"1":"a","2":3}})", "err:invalid type: integer `3`, expected a string"},
        {R"({"levelDesc":[]})", "err:invalid type: sequence, expected a map"},
        {R"([null,null,null,null,null])", "err:invalid length 5, expected fewer elements in array"},
        {R"("config")", "err:invalid type: string \"config\", expected struct BootstrapConfig"},
        {R"(null)", "err:invalid type: null, expected struct BootstrapConfig"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(from_value(in), out) << in;
}

TEST(BootstrapConfigRecord, ReadFromSnapshotText) {
    const std::pair<std::string, std::string> cases[] = {
        {kFull, kFullOut},
        {std::string(" \r\n\t") + kFull + "\r\n ", kFullOut},
        {R"({"login":{"bgImg":"a","bgDesc":"b"},"login":{"bgImg":"c","bgDesc":"d"}})",
         "err:duplicate field `login` at line 1 column 43"},
        {R"({"login":{"bgImg":"a","bgImg":"c","bgDesc":"d"}})", "err:duplicate field `bgImg` at line 1 column 29"},
        {R"({"nav":[{"desc":"a","desc":"a","color":"b","link":"c"}]})",
         "err:duplicate field `desc` at line 1 column 26"},
        {R"({"bootstrap":{"width":1,"width":1,"height":2}})", "err:duplicate field `width` at line 1 column 31"},
        // A repeated unknown key, or a repeated key inside the level table, is not a repeated field.
        {R"({"x":1,"x":2,"levelDesc":{"a":"1","a":"2"}})",
         R"({"bootstrap":null,"login":null,"nav":null,"levelDesc":{"a":"2"}})"},
        {std::string(kFull) + "x",
         "err:trailing characters at line 1 column " + std::to_string(std::string_view(kFull).size() + 1)},
        {std::string(kFull) + "\n{}", "err:trailing characters at line 2 column 1"},
        {std::string("\xEF\xBB\xBF") + kFull, "err:expected value at line 1 column 1"},
        {"", "err:EOF while parsing a value at line 1 column 0"},
        {"{\"login\":{\n  \"bgImg\": 5}}", "err:invalid type: integer `5`, expected a string at line 2 column 12"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(from_text(in), out) << in;
}

// The value form sorts keys at each level, so `height` precedes `width` and `levelDesc` precedes
// `login`. The text writer keeps the record's own order, which means the two outputs can't be
// compared byte for byte.
TEST(BootstrapConfigRecord, ValueFormSortsKeys) {
    auto config = bootstrap_config_from_text(kFull);
    ASSERT_TRUE(config);
    EXPECT_EQ(
        json::dump(bootstrap_config_to_value(*config)),
        R"({"bootstrap":{"height":800,"width":1280},"levelDesc":{"0":"free","1":"basic"},)"
        R"("login":{"bgDesc":"Hi \"you\"","bgImg":"https://img.test/bg.png"},)"
        R"("nav":[{"color":"#123","desc":"Home","link":"https://a.test/"},{"color":"","desc":"Docs","link":"/d"}]})");
    EXPECT_EQ(json::dump(bootstrap_config_to_value(BootstrapConfig{})),
              R"({"bootstrap":null,"levelDesc":null,"login":null,"nav":null})");
}

TEST(BootstrapConfigRecord, WrittenTextReadsBackEqual) {
    // Collects the hard cases for writing: control characters, a tab, a backslash, quotes inside a
    // map key, an empty map value, and an empty `nav`, which must not come back as unset.
    BootstrapConfig odd;
    odd.login = LoginPageConfig{"\xE8\x83\x8C\xE6\x99\xAF\n", "tab\there \\ \x1f"};
    odd.nav = std::vector<NavLink>{};
    odd.level_desc = std::map<std::string, std::string>{{"\"q\"", ""}};
    for (const BootstrapConfig& c : {BootstrapConfig{}, odd, *bootstrap_config_from_text(kFull)}) {
        const std::string text = serialize_bootstrap_config(c);
        auto back = bootstrap_config_from_text(text);
        // ASSERT is needed here because the next line dereferences `back`.
        ASSERT_TRUE(back) << text << " : " << back.error();
        EXPECT_EQ(*back, c) << text;
    }
}

// Gives each test its own path under the temporary folder. Setup clears what an earlier run may
// have left but doesn't create the folder, so a test that writes files directly must create it
// first.
class BootstrapSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        // Unique per process: other checkouts may run the same tests at the same time.
        dir_ = std::filesystem::temp_directory_path() /
               ("velq-snapshot-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Binary mode keeps line endings as they are, so comparisons see the real bytes. A file that
    // can't be opened reads as an empty string.
    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write_file(const std::filesystem::path& p, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the next call reads it.
        std::ofstream(p, std::ios::binary) << text;
    }

    std::filesystem::path dir_;
};

TEST_F(BootstrapSnapshot, SaveThenLoadRoundTrips) {
    const auto path = dir_ / "mirvek-configs" / "panel-config.json";
    auto config = bootstrap_config_from_text(kFull);
    ASSERT_TRUE(config);

    ASSERT_TRUE(save_bootstrap_snapshot(path, *config));  // creates the missing folders
    EXPECT_EQ(read_file(path), kFullOut);                 // exactly these bytes, no line break
    EXPECT_EQ(load_bootstrap_snapshot(path), config);

    // Replacing keeps only the new content and leaves no staging file behind.
    ASSERT_TRUE(save_bootstrap_snapshot(path, BootstrapConfig{}));
    EXPECT_EQ(read_file(path), kEmpty);
    // Counts the folder's entries after the second save; a leftover temporary file would make it
    // 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

// A snapshot that can't be read gives nullopt and not an error, whether it is absent or malformed.
TEST_F(BootstrapSnapshot, MissingOrInvalidSnapshotGivesNone) {
    const auto path = dir_ / "panel-config.json";
    EXPECT_EQ(load_bootstrap_snapshot(path), std::nullopt);

    std::filesystem::create_directories(dir_);
    // Each text breaks one rule: trailing characters, a repeated field (even with both values
    // null), a leading byte order mark, and no content at all.
    for (const std::string& bad : {std::string(kEmpty) + "x", std::string(R"({"login":null,"login":null})"),
                                   std::string("\xEF\xBB\xBF") + kEmpty, std::string("")}) {
        write_file(path, bad);
        EXPECT_EQ(load_bootstrap_snapshot(path), std::nullopt) << bad;
    }
    // A valid file with all parts null still counts as loaded: the result holds a default
    // configuration, which callers can tell from nullopt.
    write_file(path, kEmpty);
    EXPECT_EQ(load_bootstrap_snapshot(path), BootstrapConfig{});
}

TEST_F(BootstrapSnapshot, UnwritableFolderReportsAndKeepsOldFile) {
    std::filesystem::create_directories(dir_);
    // A regular file stands where a folder is needed, so creating the path fails for any user.
    // Removing write permission wouldn't do that for root.
    const auto blocker = dir_ / "not-a-folder";
    write_file(blocker, "x");
    auto result = save_bootstrap_snapshot(blocker / "panel-config.json", BootstrapConfig{});
    ASSERT_FALSE(result);
    // The message has to name the path that got in the way; the exact wording is left open.
    EXPECT_NE(result.error().find("not-a-folder"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(blocker), "x");
}

}  // namespace
}  // namespace velq::records
