/*
 * Exercises the two configuration files in a scratch folder: the program's own JSON settings and
 * the controller secret read from the core's YAML. Saving is strict, with exact bytes, a staging
 * file that is renamed into place, and the system's message on failure. Loading is lenient:
 * whatever can't be used becomes an empty object, a default or a random secret. SettingsMemo sits
 * on top of loading and has to notice each change to the file, even one that leaves size and age
 * alone.
 */
#include "config/secret.hpp"
#include "config/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/scratch.hpp"

namespace velq::config {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A data folder of its own for each test.
class DataFolder : public ::testing::Test {
protected:
    // Has to be declared before dir, which is initialised from its path; members are built in
    // declaration order.
    test::ScratchDir scratch_{"velq-settings"};
    fs::path dir = scratch_.path();

    fs::path settings() const { return settings_json_path(dir); }
    // Lists the folder that holds the settings file, so leftover staging files show up. Directory
    // iteration has no fixed order, hence the sort.
    std::vector<std::string> folder_listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(settings().parent_path())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

using SettingsFile = DataFolder;

TEST_F(SettingsFile, SaveWritesExactBytesAndCreatesTheFolder) {
    EXPECT_EQ(settings(), dir / "mirvek-configs" / "configs.json");
    ASSERT_FALSE(fs::exists(dir / "mirvek-configs"));
    ASSERT_TRUE(save_settings_json(dir, json{{"holdProxy", true}}).has_value());
    // Two-space indent and no newline at the end.
    EXPECT_EQ(test::read_file(settings()), "{\n  \"holdProxy\": true\n}");
    EXPECT_EQ(folder_listing(), std::vector<std::string>{"configs.json"});  // no staging left
}

TEST_F(SettingsFile, WrittenFormSortsKeysAndKeepsUtf8) {
    struct Case {
        json value;
        std::string bytes;
    };
    // The keys go in as proxyMode, then autoConnect, and have to come out the other way round.
    json later = json::object();
    later["proxyMode"] = "global";
    later["autoConnect"] = false;
    const Case cases[] = {
        {later, "{\n  \"autoConnect\": false,\n  \"proxyMode\": \"global\"\n}"},
        {json::object(), "{}"},
        {json{{"currentProxy", "\xE9\xA6\x99\xE6\xB8\xAF 01"},
              {"Z", 1},
              {"a", json::array()},
              {"n", {{"q\"\n", nullptr}, {"b", 1.5}}}},
         "{\n  \"Z\": 1,\n  \"a\": [],\n  \"currentProxy\": \"\xE9\xA6\x99\xE6\xB8\xAF 01\",\n"
         "  \"n\": {\n    \"b\": 1.5,\n    \"q\\\"\\n\": null\n  }\n}"},
        {json{{"subscriptionUpdatedAt", 1717171717000}}, "{\n  \"subscriptionUpdatedAt\": 1717171717000\n}"},
        // Not an object: written as given.
        {json::array({1, "x"}), "[\n  1,\n  \"x\"\n]"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(save_settings_json(dir, c.value).has_value());
        EXPECT_EQ(test::read_file(settings()), c.bytes);
    }
}

TEST_F(SettingsFile, LoadAnswersAnEmptyObjectForAnythingButAnObject) {
    EXPECT_EQ(load_settings_json(dir), json::object());  // missing
    // Valid JSON of another type, an empty file, a cut-off object, text after a complete object
    // and a byte that is not UTF-8. One wrong byte discards the whole object, with no partial
    // result.
    const std::string bad[] = {"[1, 2]",       "\"holdProxy\"",    "true", "null", "3", "", "{",
                               "{\"a\": 1} x", "{\"a\": \"\xFF\"}"};
    for (const auto& text : bad) {
        test::write_file(settings(), text);
        EXPECT_EQ(load_settings_json(dir), json::object()) << text;
    }
    fs::remove(settings());
    // A folder at this path can't be read as a file, and loading has to treat that like a missing
    // one.
    fs::create_directory(settings());
    EXPECT_EQ(load_settings_json(dir), json::object());

    // The folder has to go first, because a save can't replace a folder with a file.
    fs::remove(settings());
    json saved = {{"proxyMode", "smart"}, {"unknownKey", {{"kept", true}}}, {"homeProxy", "JP"}};
    ASSERT_TRUE(save_settings_json(dir, saved).has_value());
    // Keys the program doesn't know, nested ones included, survive a save and a load.
    EXPECT_EQ(load_settings_json(dir), saved);
}

TEST_F(SettingsFile, SavingOntoAFolderReportsTheSystemErrorAndChangesNothing) {
    fs::create_directories(settings());
    // Makes the folder non-empty, so a save that cleared the way for itself would be noticed.
    test::write_file(settings() / "inside", "x");
    auto r = save_settings_json(dir, json{{"holdProxy", true}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::generic_category().message(EISDIR));
    EXPECT_TRUE(fs::is_directory(settings()));
    EXPECT_EQ(test::read_file(settings() / "inside"), "x");
    // The staging file has to be gone after a failed save as well as after a good one.
    EXPECT_EQ(folder_listing(), std::vector<std::string>{"configs.json"});
}

TEST_F(SettingsFile, FailedSaveLeavesTheOldFileIntact) {
    ASSERT_TRUE(save_settings_json(dir, json{{"autoConnect", true}}).has_value());
    const std::string before = test::read_file(settings());
    // The staging place is taken by a folder, so the write fails before the rename.
    fs::create_directories(settings().parent_path() / "configs.save.tmp");
    auto r = save_settings_json(dir, json{{"autoConnect", false}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::generic_category().message(EISDIR));
    EXPECT_EQ(test::read_file(settings()), before);
    // Cleaning up after the failure must not remove what was already in the staging place.
    EXPECT_TRUE(fs::is_directory(settings().parent_path() / "configs.save.tmp"));

    // The folder of the settings file cannot be made: its name is taken by a file.
    const fs::path other = dir / "other";
    test::write_file(other / "mirvek-configs", "file");
    auto made = save_settings_json(other, json::object());
    ASSERT_FALSE(made.has_value());
    // Only some text is required, as the exact message depends on which step of making the folder
    // fails.
    EXPECT_FALSE(made.error().empty());
    EXPECT_EQ(test::read_file(other / "mirvek-configs"), "file");
}

TEST_F(SettingsFile, StartupFlagsAreJsonBoolsOnly) {
    struct Case {
        std::string text;
        bool hold;
        bool auto_connect;
    };
    // Each flag is judged alone: a string in holdProxy turns that one off while autoConnect still
    // counts. Numbers, null, and flags inside an array or a nested object don't count, and a
    // cut-off file turns both off.
    const Case cases[] = {
        {"{\"holdProxy\": true}", true, false},
        {"{\"holdProxy\": \"true\", \"autoConnect\": true}", false, true},
        {"{\"holdProxy\": 1, \"autoConnect\": null}", false, false},
        {"[{\"holdProxy\": true}]", false, false},
        {"{\"holdProxy\": true,", false, false},
        {"{\"settings\": {\"holdProxy\": true}}", false, false},
    };
    auto flags = load_startup_flags(dir);  // no file
    EXPECT_FALSE(flags.hold_proxy);
    EXPECT_FALSE(flags.pending_auto_connect);
    for (const auto& c : cases) {
        test::write_file(settings(), c.text);
        flags = load_startup_flags(dir);
        EXPECT_EQ(flags.hold_proxy, c.hold) << c.text;
        EXPECT_EQ(flags.pending_auto_connect, c.auto_connect) << c.text;
    }
}

TEST_F(SettingsFile, TheWindowsReleaseDelayIsWholeSecondsUpToADayElseTheDefault) {
    struct Case {
        std::string text;
        long seconds;
    };
    // Both ends are allowed: 0, and 86400, which is 24 * 60 * 60. A value outside is not clamped
    // to the nearest end but replaced by the default, so 86401 gives 60.
    const Case cases[] = {
        {"{}", 60},
        {"{\"windowReleaseDelay\": 0}", 0},
        {"{\"windowReleaseDelay\": 300}", 300},
        {"{\"windowReleaseDelay\": 86400}", 86400},
        {"{\"windowReleaseDelay\": 86401}", 60},
        {"{\"windowReleaseDelay\": -1}", 60},
        {"{\"windowReleaseDelay\": 1.5}", 60},
        {"{\"windowReleaseDelay\": \"10\"}", 60},
        {"{\"windowReleaseDelay\": null}", 60},
        {"{\"windowReleaseDelay\": 10,", 60},
    };
    EXPECT_EQ(window_release_delay(load_settings_json(dir)).count(), 60);  // no file
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file(settings(), c.text);
        EXPECT_EQ(window_release_delay(load_settings_json(dir)).count(), c.seconds);
    }
}

using SettingsMemoTest = DataFolder;

// The kept object answers from memory only while the file is the one it read: a save by the
// program and a change on disk by anyone else, size and age kept, are seen at once.
TEST_F(SettingsMemoTest, AnswersTheFileAsItIsNowWithoutReadingItAgainWhenUnchanged) {
    // load_known() answers only if the memo is still current, and gives nullopt when the file has
    // to be read. load() reads when needed and brings the memo up to date.
    SettingsMemo memo(dir);
    // No file: an empty object, known without a read.
    EXPECT_EQ(memo.load_known(), json::object());
    EXPECT_EQ(memo.load(), json::object());

    ASSERT_TRUE(save_settings_json(dir, json{{"holdProxy", true}}).has_value());
    // The memo last saw no file, so the new one must not be answered with the remembered empty
    // object.
    EXPECT_EQ(memo.load_known(), std::nullopt);  // changed since: must be read
    EXPECT_EQ(memo.load(), (json{{"holdProxy", true}}));
    EXPECT_EQ(memo.load_known(), (json{{"holdProxy", true}}));

    struct Step {
        const char* change;
        std::string text;
        json expected;
    };
    // Each text is as long as the last, and each is given the same age.
    const auto age = fs::last_write_time(settings());
    // false and 12345 both take five characters, and changing braces to brackets and the colon to
    // a comma keeps the length, so the two edits leave the size as it was.
    const std::vector<Step> steps = {
        {"saved by the program", "", json{{"holdProxy", false}}},
        {"edited in place", "{\n  \"holdProxy\": 12345\n}", json{{"holdProxy", 12345}}},
        {"edited into something that is not an object", "[\n  \"holdProxy\", 12345\n]", json::object()},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        // With size and age held equal, the file's change time is what can still differ. Waiting
        // makes sure the next write gets a later stamp than the one the memo holds.
        test::wait_for_the_change_clock_to_pass(settings());
        // A step without a text goes through the program's own save; the others overwrite the file
        // in place.
        if (step.text.empty()) {
            ASSERT_TRUE(save_settings_json(dir, step.expected).has_value());
        } else {
            test::write_file(settings(), step.text);
        }
        // Puts the old modification time back after each write, so a memo that compared only size
        // and age would give a stale answer.
        fs::last_write_time(settings(), age);
        // load_known() comes first, because load() refreshes the memo and would hide a missed
        // change.
        EXPECT_EQ(memo.load_known(), std::nullopt);
        EXPECT_EQ(memo.load(), step.expected);
        EXPECT_EQ(memo.load_known(), step.expected);
    }
    fs::remove(settings());
    // A deleted file is known to be an empty object without a read, so this is not nullopt.
    EXPECT_EQ(memo.load_known(), json::object());
    EXPECT_EQ(memo.load(), json::object());
}

using ControllerSecret = DataFolder;

// The fallback form: exactly 32 lowercase hexadecimal digits.
bool is_random_form(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

TEST_F(ControllerSecret, RandomWhenTheConfigurationHasNoUsableSecret) {
    const fs::path config = core_config_path(dir);
    EXPECT_EQ(config, dir / "clash-configs" / "config.yaml");
    std::string first = controller_secret_from_config(config);  // no file
    std::string second = controller_secret_from_config(config);
    EXPECT_TRUE(is_random_form(first)) << first;
    EXPECT_TRUE(is_random_form(second)) << second;
    // The random secret is neither stored nor reused, so a caller has to keep the one it got.
    EXPECT_NE(first, second);

    // Unquoted 123, 0123, 1e3, true and ~ are not strings in YAML, so they don't count. Neither do
    // lists, maps, a secret below a top-level list, a file that doesn't parse, a key given twice
    // or a byte that is not UTF-8.
    const std::string unusable[] = {
        "secret: \"\"\n",
        "secret: ''\n",
        "secret:\n",
        "secret: 123\n",
        "secret: 0123\n",
        "secret: 1e3\n",
        "secret: true\n",
        "secret: ~\n",
        "secret: [a]\n",
        "secret: {a: b}\n",
        "port: 7890\n",
        "- secret: abc\n",
        "abc\n",
        "secret: [unclosed\n",
        "secret: a\nsecret: b\n",
        "secret: \"caf\xFF\"\n",
        "",
    };
    for (const auto& text : unusable) {
        test::write_file(config, text);
        EXPECT_TRUE(is_random_form(controller_secret_from_config(config))) << text;
    }
}

TEST_F(ControllerSecret, NonEmptyStringIsTakenUnchanged) {
    struct Case {
        std::string text;
        std::string secret;
    };
    // Quotes or a tag make a string of what would otherwise be a number: 0123 above falls back to
    // a random secret, while "0123" is taken with its leading zero. Spaces inside quotes stay,
    // hexadecimal form is not required, and an alias gives the text of its anchor.
    const Case cases[] = {
        {"port: 7890\nsecret: Not-Hex_value!\n", "Not-Hex_value!"},
        {"secret: \"0123\"\n", "0123"},
        {"secret: '123456'\n", "123456"},
        {"secret: !!str 42\n", "42"},
        {"secret: !vault s3cr3t\n", "s3cr3t"},
        // The core's library reads a scalar under a tag of its own as a string.
        {"secret: !vault 42\n", "42"},
        {"secret: !vault \"007\"\n", "007"},
        {"secret: \" padded \"\n", " padded "},
        {"secret: \"\xE5\xAF\x86\xE7\xA0\x81\"\n", "\xE5\xAF\x86\xE7\xA0\x81"},
        {"base: &s shared\nsecret: *s\n", "shared"},
    };
    for (const auto& c : cases) {
        test::write_file(core_config_path(dir), c.text);
        EXPECT_EQ(controller_secret_from_config(core_config_path(dir)), c.secret) << c.text;
    }
}

}  // namespace
}  // namespace velq::config
