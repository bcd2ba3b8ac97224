// Profiles, the start-up preparation and the subscription list, through the command table;
// nothing here reaches the core (see core_commands_standin_test.cpp for that).

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/test_http_server.hpp"
#include "commands/profiles.hpp"
#include "commands/subscriptions.hpp"
#include "dispatch_support.hpp"
#include "subscription/core_config.hpp"

namespace velq::commands {
namespace {

namespace fs = std::filesystem;
using clash::testing::read_file;
using clash::testing::write_file;
using nlohmann::json;
using testing::Answer;

// Sends commands through the table with a known secret, which the start-up tests expect to find in
// both the answer and the generated configuration.
class ProfileCommands : public testing::CommandFixture {
public:
    ProfileCommands() : CommandFixture("init-secret-1") {}
};

TEST(ProfileCommandsList, ListsYamlAndYmlEntriesOnlyAndAlwaysTheConfigInUse) {
    ProfileCommands f;
    // With no profile written, the list is empty but the configuration in use is still named.
    EXPECT_EQ(json({{"currentProfile", f.state().config_path.string()}, {"profiles", json::array()}}),
              json::parse(f.call("list_profiles").payload));

    // The match is on the last extension and is case-sensitive: c.YAML and e.yaml.bak stay out.
    for (const char* name : {"a.yaml", "b.yml", "c.YAML", "d.txt", "config.yaml", "e.yaml.bak"}) {
        write_file(f.profiles_folder() / name, "mode: rule\n");
    }
    // The listing goes by name alone, so a folder called dir.yaml is listed, although switching to
    // it is refused further down.
    fs::create_directories(f.profiles_folder() / "dir.yaml");
    // An argument the command does not know is ignored, not refused.
    const Answer answer = f.call("list_profiles", R"({"ignored": 1})");
    ASSERT_TRUE(answer.ok) << answer;
    const json list = json::parse(answer.payload);
    EXPECT_EQ(f.state().config_path.string(), list.at("currentProfile"));
    std::set<std::string> names;
    for (const auto& entry : list.at("profiles")) {
        // Despite its name, url holds the plain file path.
        EXPECT_EQ((f.profiles_folder() / entry.at("name").get<std::string>()).string(), entry.at("url"));
        names.insert(entry.at("name").get<std::string>());
    }
    EXPECT_EQ((std::set<std::string>{"a.yaml", "b.yml", "config.yaml", "dir.yaml"}), names);
    // The set above would hide a profile listed twice; the count would not.
    EXPECT_EQ(4u, list.at("profiles").size());
    // Checked on the raw text, because parsing would lose the order in which name and url are
    // written.
    EXPECT_NE(std::string::npos, answer.payload.find(R"({"name":"a.yaml","url":")"));
}

// An entry that cannot be read is passed over and the listing goes on.
TEST(ProfileCommandsList, AnUnreadableEntryIsSkippedAndTheRestListed) {
    ProfileCommands f;
    std::vector<fs::path> asked;
    // Stands in for reading the real folder, because a single entry that fails to read is hard to
    // bring about on disk. The outer result is the folder's, the inner ones belong to its entries.
    auto lister = [&](const fs::path& folder) -> std::expected<std::vector<files::FolderEntry>, std::error_code> {
        asked.push_back(folder);
        return std::vector<files::FolderEntry>{fs::path("a.yaml"),
                                               std::unexpected(std::make_error_code(std::errc::io_error)),
                                               fs::path("notes.txt"), fs::path("b.yml")};
    };
    const json list = list_profiles(f.app(), lister);
    EXPECT_EQ(asked, std::vector<fs::path>{f.profiles_folder()});
    // The lister's order is kept, the failed entry leaves no gap and notes.txt is filtered out as
    // usual.
    EXPECT_EQ(json::array({{{"name", "a.yaml"}, {"url", (f.profiles_folder() / "a.yaml").string()}},
                           {{"name", "b.yml"}, {"url", (f.profiles_folder() / "b.yml").string()}}}),
              list.at("profiles"));

    auto unopenable = [](const fs::path&) -> std::expected<std::vector<files::FolderEntry>, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    };
    // A folder that cannot be opened gives an empty list, not an error.
    EXPECT_EQ(json::array(), list_profiles(f.app(), unopenable).at("profiles"));
}

TEST(ProfileCommandsSwitch, PathsOutsideTheFolderOrNotRegularFilesAreRefusedUntouched) {
    ProfileCommands f;
    // This is a valid YAML mapping, so the refusals of x.yaml below come from where it lies and
    // not from what it holds.
    const std::string outside_bytes = "proxies: []\n";
    write_file(f.dir() / "x.yaml", outside_bytes);
    // The opposite case: the right place, but a YAML sequence where a mapping is required.
    write_file(f.profiles_folder() / "inner.yaml", "- not\n- a mapping\n");
    fs::create_directories(f.profiles_folder() / "dir.yaml");
    // Its name lies inside the folder and its target outside; the target decides.
    fs::create_symlink(f.dir() / "x.yaml", f.profiles_folder() / "link-out.yaml");
    struct Case {
        std::string command;
        std::string args;
        std::string error;
    };
    const std::string folder = f.profiles_folder().string();
    const std::string outside = (f.dir() / "x.yaml").string();
    // The two commands word the path differently. switch_profile joins a name to the profiles
    // folder, so "../x.yaml" is reported with the folder in front, while a full path is kept as it
    // is. reload_clash_config repeats the path it was given. An empty name stands for the
    // configuration in use.
    const std::vector<Case> cases = {
        {"switch_profile", R"({"name": "missing.yaml"})", "profile not found: " + folder + "/missing.yaml"},
        {"switch_profile", R"({"name": "../x.yaml"})", "profile not found: " + folder + "/../x.yaml"},
        {"switch_profile", json({{"name", outside}}).dump(), "profile not found: " + outside},
        {"switch_profile", R"({"name": "link-out.yaml"})", "profile not found: " + folder + "/link-out.yaml"},
        {"switch_profile", R"({"name": "dir.yaml"})", "profile not found: " + folder + "/dir.yaml"},
        // config.yaml does not exist yet.
        {"switch_profile", R"({"name": ""})", "profile not found: " + f.state().config_path.string()},
        {"reload_clash_config", R"({"path": "../x.yaml"})", "profile not found: ../x.yaml"},
        {"reload_clash_config", json({{"path", outside}}).dump(), "profile not found: " + outside},
        {"reload_clash_config", json({{"path", folder + "/../x.yaml"}}).dump(),
         "profile not found: " + folder + "/../x.yaml"},
        {"reload_clash_config", json({{"path", folder}}).dump(), "profile not found: " + folder},
        {"reload_clash_config", json({{"path", folder + "/link-out.yaml"}}).dump(),
         "profile not found: " + folder + "/link-out.yaml"},
        // Inside, but not a mapping: refused before the core is asked.
        {"reload_clash_config", json({{"path", folder + "/inner.yaml"}}).dump(),
         "cached subscription must be a YAML mapping"},
        {"switch_profile", R"({"name": "inner.yaml"})", "cached subscription must be a YAML mapping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_EQ((Answer{false, c.error}), f.call(c.command, c.args));
    }
    EXPECT_EQ(outside_bytes, read_file(f.dir() / "x.yaml"));
    // A refused switch must not be remembered as the chosen profile either.
    EXPECT_FALSE(fs::exists(f.dir() / "mirvek-configs" / "configs.json"));
    // This would fail if one of the refused commands had kept the lifecycle lock.
    EXPECT_TRUE(f.core().lifecycle_lock.try_lock().has_value());
    // The path has no default: missing, a number and null are all refused.
    for (const std::string args : {"{}", R"({"path": 1})", R"({"path": null})"}) {
        EXPECT_FALSE(f.call("reload_clash_config", args).ok);
    }
    EXPECT_FALSE(f.call("switch_profile", R"({"name": false})").ok);
}

TEST(ProfileCommandsSwitch, ProfileCheckFollowsLinksToTheirTarget) {
    ProfileCommands f;
    write_file(f.profiles_folder() / "real.yaml", "mode: rule\n");
    write_file(f.profiles_folder() / "nested" / "deep.yaml", "mode: rule\n");
    write_file(f.dir() / "outside.yaml", "mode: rule\n");
    fs::create_directories(f.dir() / "elsewhere");
    fs::create_symlink(f.profiles_folder() / "real.yaml", f.dir() / "elsewhere" / "link-in.yaml");
    // A link inside the profiles folder that points to the data folder above it, so a path can
    // leave through it and come back.
    fs::create_symlink(f.dir().path(), f.profiles_folder() / "up");
    struct Case {
        fs::path path;
        bool inside;
    };
    // The decision is made on the resolved path. up/outside.yaml resolves to a file in the data
    // folder and is refused, while up/clash-configs/real.yaml leads back to real.yaml and is
    // accepted. Folders are refused, the profiles folder itself included, and so is an empty path.
    for (const Case& c : std::vector<Case>{{f.profiles_folder() / "real.yaml", true},
                                           {f.profiles_folder() / "nested" / "deep.yaml", true},
                                           {f.profiles_folder() / "." / "real.yaml", true},
                                           {f.dir() / "elsewhere" / "link-in.yaml", true},
                                           {f.profiles_folder() / "up" / "outside.yaml", false},
                                           {f.profiles_folder() / "up" / "clash-configs" / "real.yaml", true},
                                           {f.profiles_folder() / "nested", false},
                                           {f.profiles_folder(), false},
                                           {f.dir() / "outside.yaml", false},
                                           {"", false}}) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(c.inside, resolve_profile_in(f.profiles_folder(), c.path).has_value());
    }
}

// Every entry outside `skip` under `root`: its kind and its bytes or link target.
std::map<std::string, std::string> tree_outside(const fs::path& root, const fs::path& skip) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == skip) {
            // Keeps the walk from entering the skipped folder; continue alone would pass over its
            // own entry but still visit what it contains.
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = fs::relative(it->path(), root).string();
        // Links are tested first, because is_directory() follows them and would record a link to a
        // folder as a folder.
        if (it->is_symlink()) {
            out[name] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[name] = "folder";
        } else {
            out[name] = "file " + read_file(it->path());
        }
    }
    return out;
}

// The DNS rewrite writes the file the check resolved: a link outside the folder that points at
// a profile inside stays a link, and the profile itself gets the DNS defaults.
TEST(ProfileCommandsReload, ALinkFromOutsideTheFolderIsNeverReplacedByAFile) {
    ProfileCommands f;
    // Nothing listens here, so the commands get as far as the request to the core and fail there,
    // after the file work under test.
    velq::test::RefusingPort no_core;
    const ControllerTarget target(no_core.base_url(), std::chrono::seconds(5));
    write_file(f.profiles_folder() / "real.yaml", "mode: rule\n");
    fs::create_directories(f.dir() / "elsewhere");
    const fs::path link = f.dir() / "elsewhere" / "link-in.yaml";
    fs::create_symlink(f.profiles_folder() / "real.yaml", link);
    // The profiles folder is left out, since the rewrite is expected to change real.yaml in it.
    const auto before = tree_outside(f.dir().path(), f.profiles_folder());

    struct Case {
        const char* how;
        std::function<CommandAnswer()> call;
    };
    const Case cases[] = {
        {"reload_clash_config", [&] { return f.run(reload_clash_config(f.app(), link.string(), target)); }},
        {"switch_profile by full path", [&] { return f.run(switch_profile(f.app(), link.string(), target)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Takes out the DNS section that the previous case wrote; otherwise the last check could
        // pass on old content.
        write_file(f.profiles_folder() / "real.yaml", "mode: rule\n");
        const CommandAnswer answer = c.call();
        // The core is not there: the PUT fails, after the rewrite.
        ASSERT_FALSE(answer.has_value());
        // An error from the PUT shows that the path check accepted the link, as a refused path
        // never gets this far.
        EXPECT_TRUE(answer.error().starts_with("PUT /configs?force=true: ")) << answer.error();
        EXPECT_EQ(before, tree_outside(f.dir().path(), f.profiles_folder()));
        // symlink_status looks at the link itself; status would follow it and report the file
        // behind it.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_NE(std::string::npos, read_file(f.profiles_folder() / "real.yaml").find("dns:"));
    }
}

TEST(ProfileCommandsInit, AFreshFolderGetsItsFoldersAndTheDirectOnlyConfiguration) {
    ProfileCommands f;
    // The fixture has already made its folder, so it is removed to let init_app create everything.
    fs::remove_all(f.dir().path());
    const Answer answer = f.call("init_app");
    ASSERT_TRUE(answer.ok) << answer;
    EXPECT_EQ(json({{"configPath", f.state().config_path.string()},
                    {"dataDir", f.dir().path().string()},
                    {"init", ""},
                    {"secret", "init-secret-1"},
                    {"state", {{"alert", false}}}}),
              json::parse(answer.payload));
    // The raw text is checked as well, because comparing parsed JSON says nothing about which
    // member comes first.
    EXPECT_EQ(0u, answer.payload.find(R"({"configPath":)"));
    EXPECT_TRUE(fs::is_directory(f.dir() / "mirvek-configs"));
    // Mode 0700 on all three folders: nobody but the owner may enter them.
    for (const fs::path& folder : {f.dir().path(), f.profiles_folder(), f.dir() / "mirvek-configs"}) {
        EXPECT_EQ(fs::perms::owner_all, fs::status(folder).permissions() & fs::perms::mask) << folder;
    }
    // Mode 0600, as the file contains the controller secret.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(f.state().config_path).permissions() & fs::perms::mask);
    EXPECT_EQ(subscription::direct_config_text("init-secret-1"), read_file(f.state().config_path));
    EXPECT_NE(std::string::npos, read_file(f.state().config_path).find("secret: \"init-secret-1\""));
    // A single entry in the profiles folder, so writing the configuration left no temporary file
    // beside it.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(f.profiles_folder()), fs::directory_iterator()));

    // An existing configuration is never touched, even an empty one.
    write_file(f.state().config_path, "");
    EXPECT_EQ(answer, f.call("init_app"));
    EXPECT_EQ("", read_file(f.state().config_path));
}

TEST(ProfileCommandsInit, ADataFolderThatCannotBeCreatedAnswersTheSystemsText) {
    ProfileCommands f;
    fs::remove_all(f.dir().path());
    // A regular file at the folder's path makes creating the folder fail.
    write_file(f.dir().path(), "a file where the folder should be");
    const Answer answer = f.call("init_app");
    EXPECT_FALSE(answer.ok);
    // The system's message varies, so only the marker in front of its error number is looked for.
    EXPECT_NE(std::string::npos, answer.payload.find("(os error ")) << answer;
    EXPECT_EQ("a file where the folder should be", read_file(f.dir().path()));
    // Clears the path again, since the fixture regards it as its own folder.
    fs::remove(f.dir().path());
}

TEST(SubscriptionListCommands, AddWritesTheListByteForByte) {
    struct Case {
        std::string name;
        std::optional<std::string> before;  // none: no file and no folder
        std::vector<std::string> urls;
        std::string after;
    };
    // The stored form has two-space indents, sorted keys and no newline at the end. fileName is
    // simply the URL again.
    const std::string one =
        "{\n  \"subscriptions\": [\n    {\n      \"fileName\": \"https://sub.example/a?t=1\",\n"
        "      \"url\": \"https://sub.example/a?t=1\"\n    }\n  ]\n}";
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {"https://sub.example/a?t=1"}, one},
        {"null", "null", {"https://sub.example/a?t=1"}, one},
        {"empty object", "{}", {"https://sub.example/a?t=1"}, one},
        {"not json", "subscriptions: [", {"https://sub.example/a?t=1"}, one},
        {"empty file", "", {"https://sub.example/a?t=1"}, one},
        {"other member",
         R"({"zeta": {"b": [], "a": {}}, "subscriptions": [], "alpha": 1})",
         {"u"},
         "{\n  \"alpha\": 1,\n  \"subscriptions\": [\n    {\n      \"fileName\": \"u\",\n      \"url\": \"u\"\n    }\n"
         "  ],\n  \"zeta\": {\n    \"a\": {},\n    \"b\": []\n  }\n}"},
        {"twice and empty",
         std::nullopt,
         {"u", "u", ""},
         "{\n  \"subscriptions\": [\n    {\n      \"fileName\": \"u\",\n      \"url\": \"u\"\n    },\n"
         "    {\n      \"fileName\": \"u\",\n      \"url\": \"u\"\n    },\n"
         "    {\n      \"fileName\": \"\",\n      \"url\": \"\"\n    }\n  ]\n}"},
        {"other entries kept",
         R"({"subscriptions": [7, {"x": "\u00e9"}]})",
         {"\xE9\xA6\x99 \"q\""},
         "{\n  \"subscriptions\": [\n    7,\n    {\n      \"x\": \"\xC3\xA9\"\n    },\n    {\n"
         "      \"fileName\": \"\xE9\xA6\x99 \\\"q\\\"\",\n      \"url\": \"\xE9\xA6\x99 \\\"q\\\"\"\n    }\n  ]\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileCommands f;
        // Removes the folder as well, so a case without earlier content also shows that the
        // command creates it.
        fs::remove_all(f.dir() / "mirvek-configs");
        if (c.before) write_file(f.subscriptions_path(), *c.before);
        for (const auto& url : c.urls) {
            // The same fixed answer comes back for each add, whatever the list held before.
            EXPECT_EQ((Answer{true, R"({"ok":true,"stub":true})"}),
                      f.call("add_subscription", json({{"url", url}}).dump()));
        }
        EXPECT_EQ(c.after, read_file(f.subscriptions_path()));
        // The name of the temporary file must be gone once the add has answered.
        EXPECT_FALSE(fs::exists(f.dir() / "mirvek-configs" / "subscriptions.json.tmp"));
    }
}

TEST(SubscriptionListCommands, AListThatCannotTakeAnEntryIsRefusedAndKept) {
    // These are readable JSON of the wrong shape. Unlike the unparsable text above, they are not
    // replaced by a new list, so whatever they hold is kept.
    for (const std::string before : {"[1, 2]", "42", R"({"subscriptions": {"a": 1}})", R"({"subscriptions": "x"})"}) {
        SCOPED_TRACE(before);
        ProfileCommands f;
        write_file(f.subscriptions_path(), before);
        EXPECT_EQ((Answer{false,
                          "subscription list " + f.subscriptions_path().string() + " holds no list of subscriptions"}),
                  f.call("add_subscription", R"({"url": "u"})"));
        EXPECT_EQ(before, read_file(f.subscriptions_path()));
    }
    ProfileCommands f;
    // Arguments of the wrong type are refused before anything is written, so no list file appears.
    EXPECT_FALSE(f.call("add_subscription", R"({"url": 5})").ok);
    EXPECT_FALSE(f.call("add_subscription", "{}").ok);
    EXPECT_FALSE(fs::exists(f.subscriptions_path()));
}

TEST(SubscriptionListCommands, TwentyAddsAtOnceLeaveTwentyEntries) {
    ProfileCommands f;
    std::vector<std::future<Answer>> pending;
    for (int i = 0; i < 20; ++i) {
        // All twenty are sent before the first answer is awaited, so they can overlap. Each one
        // reads the list, adds to it and writes it back; without taking turns, two could start
        // from the same list and one entry would be lost.
        pending.push_back(testing::send_command(f.runtime(), f.app(), "add_subscription",
                                                json({{"url", "https://sub.example/" + std::to_string(i)}}).dump()));
    }
    for (auto& p : pending) EXPECT_EQ((Answer{true, R"({"ok":true,"stub":true})"}), p.get());
    const json list = json::parse(read_file(f.subscriptions_path()));
    std::set<std::string> urls;
    for (const auto& entry : list.at("subscriptions")) urls.insert(entry.at("url").get<std::string>());
    EXPECT_EQ(20u, list.at("subscriptions").size());
    // Twenty entries alone could include a repeat; twenty different URLs show that each request
    // left its own.
    EXPECT_EQ(20u, urls.size());
}

TEST(SubscriptionListCommands, DeleteAnswersTheNameAndTouchesNothing) {
    ProfileCommands f;
    write_file(f.subscriptions_path(), R"({"subscriptions": []})");
    for (const std::string name : {"", "a", "\xE9\xA6\x99"}) {
        // The name is returned without being looked up: the list is empty, and still each one is
        // answered with ok. An empty name is accepted too.
        EXPECT_EQ((Answer{true, json({{"name", name}, {"ok", true}, {"stub", true}}).dump()}),
                  f.call("delete_subscription", json({{"name", name}}).dump()));
    }
    // The text is compared as written. Even saving the same list again would show, as the stored
    // form is indented.
    EXPECT_EQ(R"({"subscriptions": []})", read_file(f.subscriptions_path()));
    EXPECT_FALSE(f.call("delete_subscription", R"({"name": null})").ok);
}

}  // namespace
}  // namespace velq::commands
