// The Linux stand-in of the Windows LAN proxy options and policy, and the UTF-16 conversions.

#include "platform/lan_proxy.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <unistd.h>
#include <gtest/gtest.h>

#include "../support/scoped_env.hpp"
#include "../support/scratch.hpp"

namespace velq::platform {
namespace {

namespace fs = std::filesystem;
namespace opt = lan_option;

// Each test gets its own scratch directory, and the environment variable points the code under
// test at a "store" folder inside it, so no test sees what another one wrote.
class LanProxyStore : public ::testing::Test {
protected:
    // Only builds the path. The folder does not exist until write() or the code under test makes
    // it, which lets a test check that reading leaves it absent.
    fs::path store() const { return dir_ / "store"; }
    // The folder is made first because an ofstream does not create missing directories. The
    // temporary stream closes at the end of its statement, so the text is on disk before the next
    // call.
    void write(const char* name, const std::string& text) {
        fs::create_directories(store());
        std::ofstream(store() / name) << text;
    }
    // A file that cannot be opened reads as an empty string, not as an error.
    std::string read(const char* name) {
        std::ifstream in(store() / name);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    test::ScratchDir dir_;
    // Must stay declared after dir_: members are initialized in declaration order, and store()
    // reads dir_ here.
    test::ScopedEnv env_{"VELQUARRINE_PROXY_STORE", store().string()};
};

TEST_F(LanProxyStore, FreshStoreIsDirectWithNothingSet) {
    const std::uint32_t ids[] = {opt::kFlagsUi, opt::kProxyServer, opt::kProxyBypass, opt::kAutoConfigUrl};
    auto values = lan_proxy_settings().query_options(ids);
    ASSERT_TRUE(values) << values.error().error.text;
    ASSERT_EQ(values->size(), 4u);
    EXPECT_EQ((*values)[0], (LanProxyOption{opt::kFlagsUi, kProxyTypeDirect, std::nullopt}));
    // Starts at 1 because entry 0 holds the flags, already compared whole above; the other three
    // are string options and must have no text.
    for (int i = 1; i < 4; ++i) EXPECT_FALSE((*values)[i].text) << i;
    EXPECT_FALSE(fs::exists(store())) << "reading must not create the store";
}

TEST_F(LanProxyStore, WrittenOptionsReadBackAndOnlyTheNamedOnesChange) {
    auto& s = lan_proxy_settings();
    const LanProxyOption first[] = {LanProxyOption::flags(0x3),
                                    LanProxyOption::string(opt::kProxyServer, "127.0.0.1:4780"),
                                    LanProxyOption::string(opt::kAutoConfigUrl, "http://wpad/x.pac")};
    ASSERT_TRUE(s.set_options(first));
    // Names only the flags and the bypass list, the latter with no text. The server and the script
    // address from the first write must therefore survive, while the flags go from 0x3 to 0x5.
    const LanProxyOption second[] = {LanProxyOption::flags(0x5), {opt::kProxyBypass, 0, std::nullopt}};
    ASSERT_TRUE(s.set_options(second));

    // Answers come back in the order of these ids, so the indexes below depend on it. Both flag
    // ids are asked for, and one write of the flags must show through each.
    const std::uint32_t ids[] = {opt::kFlagsUi, opt::kFlags, opt::kProxyServer, opt::kProxyBypass, opt::kAutoConfigUrl};
    auto values = s.query_options(ids);
    ASSERT_TRUE(values);
    EXPECT_EQ((*values)[0].dword, 0x5u);
    EXPECT_EQ((*values)[1].dword, 0x5u);
    EXPECT_EQ((*values)[2].text, "127.0.0.1:4780");
    EXPECT_FALSE((*values)[3].text);
    EXPECT_EQ((*values)[4].text, "http://wpad/x.pac");
    // Replaced through a staging file, which is gone afterwards.
    EXPECT_FALSE(fs::exists(store() / "lan-proxy.json.tmp"));
    EXPECT_EQ(nlohmann::json::parse(read("lan-proxy.json"))["server"], "127.0.0.1:4780");
}

TEST_F(LanProxyStore, UnknownOptionAndDamagedStoreFailWithWindowsCodes) {
    auto& s = lan_proxy_settings();
    // The valid id comes first so that the reported option_index has to be 1, the place of the
    // unknown id 99, and not merely a default of 0.
    const std::uint32_t ids[] = {opt::kFlagsUi, 99};
    auto unknown = s.query_options(ids);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().error.code, 87u);
    EXPECT_EQ(unknown.error().option_index, 1u);
    EXPECT_EQ(unknown.error().error.text, "The parameter is incorrect. (os error 87)");

    write("lan-proxy.json", "{not json");
    const std::uint32_t flags[] = {opt::kFlagsUi};
    auto damaged = s.query_options(flags);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().error.code, 13u);
    // A damaged store is not overwritten by a write either: its content is kept for inspection.
    const LanProxyOption off[] = {LanProxyOption::flags(1)};
    // The write must fail as the read did, and the check after it compares the file's text to show
    // that nothing was replaced.
    EXPECT_FALSE(s.set_options(off));
    EXPECT_EQ(read("lan-proxy.json"), "{not json");
}

// Code 2 covers three kinds of absence: no policy file, a known key without the value, and an
// unknown key. A stored 0 is a successful answer and must stay distinct from them.
TEST_F(LanProxyStore, PolicyValueReadLikeTheRegistry) {
    auto& s = lan_proxy_settings();
    const std::string key = "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    auto missing = s.read_machine_policy_dword(key, "ProxySettingsPerUser");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, 2u);

    // The whole registry path is one JSON member name, with its backslashes escaped by dump(), and
    // is not split into nested objects. "Other" holds text so that reading it as a number fails on
    // its type.
    write("proxy-policy.json", nlohmann::json{{key, {{"ProxySettingsPerUser", 0}, {"Other", "text"}}}}.dump());
    auto zero = s.read_machine_policy_dword(key, "ProxySettingsPerUser");
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, 0u);
    auto other_value = s.read_machine_policy_dword(key, "Absent");
    ASSERT_FALSE(other_value);
    EXPECT_EQ(other_value.error().code, 2u);
    auto wrong_type = s.read_machine_policy_dword(key, "Other");
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().text, "Data of this type is not supported. (os error 1630)");
    auto other_key = s.read_machine_policy_dword("Software\\Elsewhere", "ProxySettingsPerUser");
    ASSERT_FALSE(other_key);
    EXPECT_EQ(other_key.error().code, 2u);
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
    // A valid pair such as D83D DE00 becomes one four-byte character, while each unpaired half
    // becomes EF BF BD. The reversed pair DC00 D83D therefore gives two replacements. The literal
    // before "b" is split because a hex escape would otherwise take the b as another digit.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"127.0.0.1:4780", "127.0.0.1:4780"},
        {u"caf\u00e9 \u4ee3\u7406", "caf\xC3\xA9 \xE4\xBB\xA3\xE7\x90\x86"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string{u'a', char16_t(0xD800), u'b'},
         "a\xEF\xBF\xBD"
         "b"},
        {std::u16string{char16_t(0xDC00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [wide, utf8] : cases) {
        EXPECT_EQ(utf16_to_utf8_lossy(wide), utf8);
    }
    // The other way, valid text survives the round trip and broken bytes are replaced.
    EXPECT_EQ(utf8_to_utf16("caf\xC3\xA9 \xF0\x9F\x98\x80"), (std::u16string{u"caf\u00e9 \U0001F600"}));
    // C3 announces a second byte but "(" is not one, so only C3 is replaced and "(" is kept. ED A0
    // 80 would encode the surrogate D800, which UTF-8 forbids, and all three bytes together give
    // one replacement.
    EXPECT_EQ(utf8_to_utf16("a\xC3(b\xED\xA0\x80"), (std::u16string{u'a', 0xFFFD, u'(', u'b', 0xFFFD}));
    // A four-byte character cut off after two bytes also gives a single replacement.
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F"), (std::u16string{0xFFFD}));
}

}  // namespace
}  // namespace velq::platform
