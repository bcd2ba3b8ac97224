/*
 * Checks how a core configuration is loaded and how Country.mmdb gets into a data folder. The
 * loading tests write small files and compare the parsed document or the error, whose opening
 * words tell an unreadable file from broken YAML and from a missing key. The database tests share
 * a fixture that points the program at a scratch resource folder and captures the log, because a
 * failed copy shows up only there and as a missing file.
 */
#include "clash/files/core_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/core_fixture.hpp"

namespace velq::clash {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

TEST(LoadCoreConfig, RequiredKeys) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> error;  // none: accepted
    };
    // Only the presence of a key counts, so empty and null values pass. One missing key is
    // reported at a time: with external-controller and secret both absent, the error names
    // external-controller. A list, a scalar and an empty file have no keys, so they fail at port,
    // the first one looked for.
    const std::vector<Case> cases = {
        {"all four keys, one empty",
         "port: 4780\nsocks-port: 4781\nexternal-controller: 127.0.0.1:4788\nsecret:\nmode: rule\n", std::nullopt},
        {"null values pass", "port: ~\nsocks-port: null\nexternal-controller: ''\nsecret: ''\n", std::nullopt},
        {"tagged document", "!custom\nport: 1\nsocks-port: 2\nexternal-controller: x\nsecret: y\n", std::nullopt},
        {"controller and secret missing", "port: 4780\nsocks-port: 4781\n", "config.yaml missing external-controller"},
        {"secret missing", "port: 1\nsocks-port: 2\nexternal-controller: x\n", "config.yaml missing secret"},
        {"a list", "- port\n- socks-port\n", "config.yaml missing port"},
        {"empty file", "", "config.yaml missing port"},
        {"a scalar", "port\n", "config.yaml missing port"},
        {"mixed-port only", "mixed-port: 7890\n", "config.yaml missing port"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is called profile.yaml while the expected errors say config.yaml: that name is
        // fixed text and does not follow the path.
        const auto path = dir / "profile.yaml";
        write_file(path, c.text);
        auto loaded = load_core_config(path.string());
        if (!c.error) {
            ASSERT_TRUE(loaded) << loaded.error();
            // For the tagged document this also shows that the tag does not hide the map beneath
            // it.
            EXPECT_TRUE(loaded->is_map());
            EXPECT_NE(loaded->get("port"), nullptr);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), *c.error);
        }
    }
}

TEST(LoadCoreConfig, UnreadableAndInvalidFiles) {
    ScratchDir dir;
    auto missing = load_core_config((dir / "absent.yaml").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "config.yaml not readable: No such file or directory");

    // The byte 0xff cannot occur in UTF-8, so the text is refused as unreadable before its YAML is
    // judged.
    write_file(dir / "bad-utf8.yaml", "port: 1\nsecret: \"\xff\"\n");
    auto bad_utf8 = load_core_config((dir / "bad-utf8.yaml").string());
    ASSERT_FALSE(bad_utf8);
    EXPECT_THAT(bad_utf8.error(), StartsWith("config.yaml not readable: "));

    auto folder = load_core_config(dir.path().string());
    ASSERT_FALSE(folder);
    EXPECT_THAT(folder.error(), StartsWith("config.yaml not readable: "));

    // The list is not closed. The bytes themselves are fine, so the failure comes from the parser
    // and carries the other prefix.
    write_file(dir / "broken.yaml", "port: [1, 2\nsecret: x\n");
    auto broken = load_core_config((dir / "broken.yaml").string());
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error(), StartsWith("invalid config.yaml: "));
}

TEST(LoadCoreConfig, KeepsTheDocumentInItsOrder) {
    ScratchDir dir;
    // This order is neither alphabetical nor the one the keys are checked in, so a loader that
    // sorted or rebuilt the map would fail.
    write_file(dir / "config.yaml", "secret: s\nport: 1\nexternal-controller: c\nsocks-port: 2\n");
    auto loaded = load_core_config((dir / "config.yaml").string());
    ASSERT_TRUE(loaded);
    std::vector<std::string> keys;
    for (const auto& entry : loaded->entries()) keys.push_back(entry.key.scalar_text());
    EXPECT_EQ(keys, (std::vector<std::string>{"secret", "port", "external-controller", "socks-port"}));
}

// The members are built in the order written and destroyed in reverse, so the resource folder and
// the variable naming it also outlast the fixture and its threads.
class GeoIpTest : public ::testing::Test {
protected:
    // The variable is set before the fixture's threads start.
    ScratchDir resources;
    testing::ScopedEnv resource_env{"VELQUARRINE_RESOURCE_DIR", resources.path().string()};
    testing::CoreFixture f{velq::clash::testing::fake_proxy()};
    testing::LogCapture logs{kLogTarget};
};

TEST_F(GeoIpTest, CopiesOnlyWhenMissing) {
    // The variable names the outer folder, and the database is looked for in the "resources"
    // folder inside it, hence the doubled name.
    write_file(resources / "resources" / "Country.mmdb", "MMDB-BYTES");
    const auto data = f.dir() / "clash-configs";
    std::filesystem::create_directories(data);

    install_geoip_db(f.app(), data.string());
    EXPECT_EQ(read_file(data / "Country.mmdb"), "MMDB-BYTES");
    EXPECT_FALSE(std::filesystem::exists(data / "Country.install.tmp"));

    // An existing file, even empty, is never replaced.
    write_file(data / "Country.mmdb", "");
    write_file(resources / "resources" / "Country.mmdb", "NEWER");
    install_geoip_db(f.app(), data.string());
    EXPECT_EQ(read_file(data / "Country.mmdb"), "");
    // A file that is already there is not a failure, so neither call may log anything.
    EXPECT_EQ(logs.text(), "");
}

TEST_F(GeoIpTest, FailuresOnlyWarn) {
    write_file(resources / "resources" / "Country.mmdb", "MMDB-BYTES");
    const auto absent = f.dir() / "no-such-folder";
    install_geoip_db(f.app(), absent.string());
    // The copy must not create the missing folder; it only warns and returns.
    EXPECT_FALSE(std::filesystem::exists(absent));
    EXPECT_THAT(logs.text(), StartsWith("warning copy Country.mmdb: "));

    std::filesystem::remove(resources / "resources" / "Country.mmdb");
    const auto data = f.dir() / "data";
    std::filesystem::create_directories(data);
    install_geoip_db(f.app(), data.string());
    EXPECT_FALSE(std::filesystem::exists(data / "Country.mmdb"));
    EXPECT_THAT(logs.text(), HasSubstr("warning copy Country.mmdb: "));
}

TEST_F(GeoIpTest, ABundleWithoutTheDatabaseIsReportedOnceAFailedWriteEveryTime) {
    // Each core start and each validation asks again, into the same folder or another.
    const auto data = f.dir() / "data";
    const auto other = f.dir() / "other";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(other);
    for (const auto& folder : {data, other, data}) install_geoip_db(f.app(), folder.string());
    // Three calls into two folders give one line: the missing bundle file is reported once for the
    // program, not once per folder.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"warning copy Country.mmdb: No such file or directory"});
    EXPECT_FALSE(std::filesystem::exists(data / "Country.mmdb"));

    // The folder it goes into may be fixed later, so its failures are not silenced.
    write_file(resources / "resources" / "Country.mmdb", "MMDB-BYTES");
    const auto absent = f.dir() / "no-such-folder";
    install_geoip_db(f.app(), absent.string());
    install_geoip_db(f.app(), absent.string());
    // One line from the missing database above and one for each of the two failed writes make 3.
    EXPECT_EQ(logs.lines().size(), 3u) << logs.text();
    // Having reported the database missing does not stop later attempts: now that the bundle has
    // it, the copy goes through.
    install_geoip_db(f.app(), data.string());
    EXPECT_EQ(read_file(data / "Country.mmdb"), "MMDB-BYTES");
}

}  // namespace
}  // namespace velq::clash
