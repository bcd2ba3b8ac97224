// The settings snapshot and the setters, through the program's command table.

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/test_http_server.hpp"
#include "commands/core_commands.hpp"
#include "commands/settings.hpp"
#include "dispatch_support.hpp"

namespace velq::commands {
namespace {

namespace fs = std::filesystem;
using clash::testing::read_file;
using clash::testing::ScopedEnv;
using clash::testing::write_file;
using nlohmann::json;
using testing::Answer;

// The tests build this as a local object instead of using TEST_F, so a loop can start each case
// from a new application and settings file.
class SettingsCommands : public testing::CommandFixture {
public:
    SettingsCommands() : CommandFixture("live-secret-7") {}

    json snapshot() { return ok_json("get_app_config"); }
    // Reads the file itself, past whatever the program remembers. The parse throws on text that is
    // not JSON, so call it only once a setter has saved.
    json stored() { return json::parse(read_file(settings_path())); }
};

TEST(SettingsCommandsSnapshot, WithoutSettingsFileTheDefaultsAndComputedKeys) {
    SettingsCommands f;
    // The whole object is compared, so an extra key fails as surely as a wrong value. "allowLan"
    // is not listed because the core is not ready and can't be asked.
    const json expected = {
        {"autoConnect", false},
        {"controllerPort", "4788"},
        {"core",
         {{"ready", false}, {"starting", false}, {"error", nullptr}, {"conflicts", json::array()}, {"errorId", 0}}},
        {"currentProfile", f.state().config_path.string()},
        {"currentProxy", ""},
        {"currentSelector", "Proxy"},
        {"holdProxy", false},
        {"httpPort", 4780},
        {"launchMinimized", false},
        {"secret", "live-secret-7"},
        {"socksPort", 4781},
        {"startWithSystem", false},
        {"subscriptionAvailable", false},
        {"subscriptionNotice", nullptr},
        {"subscriptionUpdatedAt", nullptr},
        {"systemProxy", false},
    };
    EXPECT_EQ(expected, f.snapshot());
    // Keys go out in byte order.
    auto answer = f.call("get_app_config");
    // Parsed objects compare equal whatever order their keys came in, so the order is checked on
    // the raw text; position 0 makes it a prefix match.
    EXPECT_EQ(0u, answer.payload.find("{\"autoConnect\":false,\"controllerPort\":\"4788\",\"core\":"));
}

TEST(SettingsCommandsSnapshot, StoredKeysOverlayTheDefaultsButNeverWhatTheProgramUses) {
    struct Case {
        json stored;
        json expected_subset;
        std::vector<std::string> absent;
    };
    // A stored value counts only with the right type: "yes" and 1 don't turn autoConnect on, and
    // an update time must be a whole number from 0 up, so 0 stays while -5 and 17.5 become null.
    // Keys the program works out itself, such as systemProxy and core, ignore the file.
    const std::vector<Case> cases = {
        {{{"proxyMode", "global"}, {"homeProxy", "HK 01"}, {"currentSelector", "Nodes"}, {"holdProxy", true}},
         {{"proxyMode", "global"}, {"homeProxy", "HK 01"}, {"currentSelector", "Nodes"}, {"holdProxy", true}},
         {}},
        // A stale secret, port or LAN flag of the file is not what the core uses.
        {{{"secret", "old-secret"}, {"controllerPort", "9090"}, {"allowLan", true}},
         {{"secret", "live-secret-7"}, {"controllerPort", "4788"}},
         {"allowLan"}},
        {{{"autoConnect", "yes"}}, {{"autoConnect", false}}, {}},
        {{{"autoConnect", 1}}, {{"autoConnect", false}}, {}},
        {{{"autoConnect", true}}, {{"autoConnect", true}}, {}},
        {{{"subscriptionUpdatedAt", 1717171717000}}, {{"subscriptionUpdatedAt", 1717171717000}}, {}},
        {{{"subscriptionUpdatedAt", 0}}, {{"subscriptionUpdatedAt", 0}}, {}},
        {{{"subscriptionUpdatedAt", -5}}, {{"subscriptionUpdatedAt", nullptr}}, {}},
        {{{"subscriptionUpdatedAt", 17.5}}, {{"subscriptionUpdatedAt", nullptr}}, {}},
        {{{"subscriptionUpdatedAt", "1717171717000"}}, {{"subscriptionUpdatedAt", nullptr}}, {}},
        {{{"systemProxy", true}, {"subscriptionAvailable", true}, {"core", "x"}},
         {{"systemProxy", false},
          {"subscriptionAvailable", false},
          {"core",
           {{"ready", false}, {"starting", false}, {"error", nullptr}, {"conflicts", json::array()}, {"errorId", 0}}}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        SettingsCommands f;
        write_file(f.settings_path(), c.stored.dump());
        const json snapshot = f.snapshot();
        for (const auto& [key, value] : c.expected_subset.items())
            EXPECT_EQ(value, snapshot.value(key, json("?"))) << key;
        for (const auto& key : c.absent) EXPECT_FALSE(snapshot.contains(key)) << key;
    }
    // Text in the exponent form is a number with an exponent, not a whole count.
    SettingsCommands f;
    // Written as raw text because a json value dumped from 1e3 would lose the exponent. Although
    // it equals 1000, the snapshot gives null.
    write_file(f.settings_path(), R"({"subscriptionUpdatedAt": 1e3})");
    EXPECT_EQ(json(), f.snapshot().at("subscriptionUpdatedAt"));
}

TEST(SettingsCommandsSnapshot, LiveStateNoticeSystemProxyAndTheCoresLanSetting) {
    SettingsCommands f;
    // One node in the configuration is enough to make subscriptionAvailable true, even while the
    // core is not ready.
    write_file(f.state().config_path, "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n");
    f.state().subscription_notice.set(std::string("account expired"));
    f.state().system_proxy_enabled.set(true);
    // Not ready: the proxy flag alone does not count, and the core is not asked.
    json snapshot = f.snapshot();
    EXPECT_EQ(true, snapshot.at("subscriptionAvailable"));
    EXPECT_EQ("account expired", snapshot.at("subscriptionNotice"));
    EXPECT_EQ(false, snapshot.at("systemProxy"));
    EXPECT_FALSE(snapshot.contains("allowLan"));

    // Only the right path with the live secret as bearer gets the setting, anything else a 401, so
    // an allowLan of true below proves that the request carried both.
    test::TestHttpServer core([](const test::SeenRequest& r) {
        if (r.target == "/configs" && r.header("Authorization") == "Bearer live-secret-7") {
            return test::Reply::json(200, R"({"port":4780,"allow-lan":true,"mode":"rule"})");
        }
        return test::Reply::json(401, R"({"message":"Unauthorized"})");
    });
    f.core().lock()->status.ready = true;
    // Called directly, not through the command table, so that the request can be aimed at the
    // test's own server and given a time limit.
    auto answer = f.run(get_app_config(f.app(), ControllerTarget(core.base_url(), std::chrono::seconds(2))));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(true, answer->at("systemProxy"));
    EXPECT_EQ(true, answer->at("allowLan"));
    EXPECT_EQ(true, answer->at("core").at("ready"));
    // A single snapshot costs the core a single request.
    ASSERT_EQ(1u, core.requests().size());
    EXPECT_EQ("GET", core.requests()[0].method);

    // A core that does not answer in time leaves the key out rather than holding the poll (a
    // new child of the core: what the last one said does not count for it).
    f.core().lock()->generation += 1;
    core.set_handler([](const test::SeenRequest&) {
        auto reply = test::Reply::json(200, R"({"allow-lan":true})");
        reply.head_delay = std::chrono::milliseconds(2000);
        return reply;
    });
    // The head comes after 2000 ms and the limit is 200 ms, so the command has to give up first.
    // It still succeeds, with the key missing, not false.
    answer = f.run(get_app_config(f.app(), ControllerTarget(core.base_url(), std::chrono::milliseconds(200))));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->contains("allowLan"));
}

// The page asks for the snapshot every 2 seconds: the core's LAN setting is read once and asked
// again only when it could have changed: a changing request of the program, another core child,
// or the reading's age.
TEST(SettingsCommandsSnapshot, TheCoresLanSettingIsAskedAgainOnlyWhenItCouldHaveChanged) {
    SettingsCommands f;
    // Atomic because the server's handler and the test body share both values.
    std::atomic<bool> lan{false};
    std::atomic<int> reads{0};
    test::TestHttpServer core([&](const test::SeenRequest& r) {
        // Changes are answered before the counter, so `reads` counts only the times the setting
        // was looked up.
        if (r.method == "PATCH" && r.target == "/configs") {
            lan = json::parse(r.body).at("allow-lan").get<bool>();
            return test::Reply::json(204, "");
        }
        ++reads;
        return test::Reply::json(200, json{{"allow-lan", lan.load()}, {"mode", "rule"}}.dump());
    });
    const ControllerTarget target(core.base_url(), std::chrono::seconds(2));
    // Takes the full path, which may ask the core. A missing key comes back as null, which equals
    // neither true nor false and so fails the checks below.
    auto ask = [&] {
        auto answer = f.run(get_app_config(f.app(), target));
        EXPECT_TRUE(answer) << answer.error();
        return answer ? answer->value("allowLan", json()) : json();
    };
    // Takes only the path from memory, which never raises `reads`. It tells three outcomes apart:
    // "not known" when the core would have to be asked, "absent" when the answer is ready without
    // the key, or the value itself. `later` moves the clock forward, so age is tested without
    // sleeping.
    auto known = [&](std::chrono::steady_clock::duration later = {}) -> json {
        auto answer = get_app_config_at_once(f.app(), std::chrono::steady_clock::now() + later);
        if (!answer) return "not known";
        return (*answer)->value("allowLan", json("absent"));
    };
    f.core().lock()->status.ready = true;
    EXPECT_EQ("not known", known());
    EXPECT_EQ(false, ask());
    // The first ask reads the core; the second ask and the look in memory after it leave the count
    // at 1.
    EXPECT_EQ(1, reads.load());
    EXPECT_EQ(false, ask());
    EXPECT_EQ(false, known());
    EXPECT_EQ(1, reads.load());
    // Someone else changed the core: seen once the reading is too old.
    lan = true;
    // The reading was taken a little before now, so moving on by the whole keeping time puts it
    // past its age. Nothing is asked here, and `reads` stays at 1.
    EXPECT_EQ("not known", known(kAllowLanKeptFor));

    // The program's own change is seen at once.
    ASSERT_TRUE(f.run(set_allow_lan(f.app(), false, target)));
    EXPECT_EQ("not known", known());
    EXPECT_EQ(false, ask());
    EXPECT_EQ(2, reads.load());
    lan = true;
    f.core().lock()->generation += 1;  // another child of the core
    EXPECT_EQ("not known", known());
    EXPECT_EQ(true, ask());
    EXPECT_EQ(true, known());
    // Three reads in all: the first ask, the one after the program's own change and the one after
    // the new child.
    EXPECT_EQ(3, reads.load());
    // A core that is not ready is not asked, and the key is left out.
    f.core().lock()->status.ready = false;
    // "absent", not "not known": with the core not ready there is nothing to wait for, so the
    // snapshot is complete from memory without the key.
    EXPECT_EQ("absent", known());
    EXPECT_EQ(3, reads.load());
}

// The snapshot answered at once from memory is never older than the settings file: a setter's
// save and an edit on disk show in the very next answer.
TEST(SettingsCommandsSnapshot, AnsweredAtOnceItFollowsEveryChangeOfTheSettingsFile) {
    SettingsCommands f;
    EXPECT_EQ(false, f.snapshot().at("holdProxy"));
    // The full snapshot just before has filled the memory; from here a value means that the file
    // is taken as unchanged.
    ASSERT_TRUE(get_app_config_at_once(f.app()).has_value());
    ASSERT_TRUE(f.call("set_keep_alive", R"({"enabled":true})").ok);
    EXPECT_EQ(true, f.snapshot().at("holdProxy"));
    ASSERT_TRUE(get_app_config_at_once(f.app()).has_value());

    // Edited by hand, as long as before and with its old age.
    const std::string before = read_file(f.settings_path());
    const auto age = fs::last_write_time(f.settings_path());
    std::string edited = before;
    // "true" and "1234" are both four characters, so the file keeps its size. The number also
    // shows that holdProxy is passed on as stored, whatever its type.
    edited.replace(edited.find("true"), 4, "1234");
    // The size and write time will match the old file, which leaves the change time to give the
    // edit away. It can't be set back, but it moves in coarse steps, so the wait must come before
    // the write.
    velq::test::wait_for_the_change_clock_to_pass(f.settings_path());
    write_file(f.settings_path(), edited);
    // Must follow the write, which would otherwise stamp the file with the present time.
    fs::last_write_time(f.settings_path(), age);
    // No value means that the memory was found out of date; the full snapshot after it reads the
    // file and fills the memory again.
    EXPECT_FALSE(get_app_config_at_once(f.app()).has_value());
    EXPECT_EQ(1234, f.snapshot().at("holdProxy"));
    // The outer value is whether memory could answer, the inner one whether the command succeeded.
    EXPECT_EQ(1234, get_app_config_at_once(f.app()).value().value().at("holdProxy"));
}

TEST(SettingsCommandsSnapshot, SubscriptionAvailableFollowsEveryReplacementOfTheConfiguration) {
    SettingsCommands f;
    // Same size; only the first has nodes.
    const std::string with_nodes = "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n";
    // The fixed text is 14 characters, 13 before the filler and the closing newline: with_nodes
    // has 63, so 49 x's make the sizes equal and size can't reveal a replacement.
    const std::string without = "proxies: []\n#" + std::string(with_nodes.size() - 14, 'x') + "\n";
    ASSERT_EQ(with_nodes.size(), without.size());
    const auto t1 = fs::file_time_type::clock::now() - std::chrono::hours(2);
    const auto t2 = t1 + std::chrono::hours(1);
    struct Step {
        std::string text;
        fs::file_time_type modified;
        bool available;
    };
    // The third step goes back to an older time, so looking only for a newer file would miss it.
    // The last differs from the third by one nanosecond, so times must be compared in full
    // precision.
    for (const Step& step : std::vector<Step>{{with_nodes, t1, true},
                                              {without, t2, false},
                                              {with_nodes, t1, true},
                                              {without, t1 + std::chrono::nanoseconds(1), false}}) {
        write_file(f.state().config_path, step.text);
        // Set after the write, since writing stamps the file with the current time.
        fs::last_write_time(f.state().config_path, step.modified);
        EXPECT_EQ(step.available, f.snapshot().at("subscriptionAvailable"));
    }
    fs::remove(f.state().config_path);
    // A configuration that has gone counts as having no nodes, whatever was remembered of it.
    EXPECT_EQ(false, f.snapshot().at("subscriptionAvailable"));
}

TEST(SettingsCommandsSetters, EachSetterWritesItsKeyAndKeepsTheOthers) {
    struct Case {
        std::string command;
        std::string key;
    };
    // Two of the commands write the same key, holdProxy.
    for (const Case& c : std::vector<Case>{{"set_keep_alive", "holdProxy"},
                                           {"set_hold_proxy", "holdProxy"},
                                           {"set_auto_connect", "autoConnect"}}) {
        SCOPED_TRACE(c.command);
        SettingsCommands f;
        // "zeta" is a key the program doesn't know; a setter must carry it through its rewrite of
        // the file untouched.
        write_file(f.settings_path(), R"({"proxyMode": "global", "zeta": [1, 2]})");
        EXPECT_EQ((Answer{true, "null"}), f.call(c.command, R"({"enabled": true})"));
        EXPECT_EQ((json{{"proxyMode", "global"}, {"zeta", {1, 2}}, {c.key, true}}), f.stored());
        EXPECT_EQ((Answer{true, "null"}), f.call(c.command, R"({"enabled": false})"));
        EXPECT_EQ(false, f.stored().at(c.key));
        // Written pretty with two spaces.
        EXPECT_EQ(0u, read_file(f.settings_path()).find("{\n  \""));
        // An argument of the wrong kind is refused and nothing is written.
        const std::string before = read_file(f.settings_path());
        // Missing, text and number: nothing is converted to a boolean, so even 1 is refused.
        for (const std::string args : {"{}", R"({"enabled": "true"})", R"({"enabled": 1})"}) {
            EXPECT_FALSE(f.call(c.command, args).ok) << args;
        }
        EXPECT_EQ(before, read_file(f.settings_path()));
        // The lock is taken and dropped at once, which shows that neither the saves nor the
        // refusals left it held.
        EXPECT_TRUE(f.core().lifecycle_lock.try_lock().has_value());
    }
}

TEST(SettingsCommandsSetters, KeepAliveIsLiveAtOnceEvenWhenTheSaveFails) {
    SettingsCommands f;
    EXPECT_EQ((Answer{true, "null"}), f.call("set_keep_alive", R"({"enabled": true})"));
    EXPECT_TRUE(f.state().hold_proxy.get());
    EXPECT_EQ((Answer{true, "null"}), f.call("set_hold_proxy", R"({"enabled": false})"));
    EXPECT_FALSE(f.state().hold_proxy.get());

    // The settings folder is a file: the save fails with the system's text, the flag is set.
    fs::remove_all(f.dir() / "mirvek-configs");
    // With a plain file where the folder belongs, any path below it fails with the system's "Not a
    // directory", whatever rights the test runs with.
    write_file(f.dir() / "mirvek-configs", "not a folder");
    auto answer = f.call("set_keep_alive", R"({"enabled": true})");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(std::string::npos, answer.payload.find("Not a directory")) << answer;
    // The flag was false after the last successful call, so true here can only come from the call
    // whose save failed.
    EXPECT_TRUE(f.state().hold_proxy.get());
    EXPECT_TRUE(f.core().lifecycle_lock.try_lock().has_value());
}

TEST(SettingsCommandsSetters, AnUnreadableSettingsFileIsKeptBesideBeforeItIsReplaced) {
    // Valid JSON that is not an object, such as a list or a text, is treated like broken syntax,
    // and so is an empty file.
    for (const std::string broken : {"{not json", "[1, 2]", "\"text\"", ""}) {
        SCOPED_TRACE(broken);
        SettingsCommands f;
        write_file(f.settings_path(), broken);
        clash::testing::LogCapture log("velquarrine_dero_lib::commands");
        EXPECT_EQ((Answer{true, "null"}), f.call("set_keep_alive", R"({"enabled": true})"));
        // Nothing of the broken text is carried over: the new file holds only the key just set.
        EXPECT_EQ((json{{"holdProxy", true}}), f.stored());
        fs::path kept = f.settings_path();
        // += lengthens the file name itself, giving "configs.json.broken" in the same folder; /
        // would look for a file below it.
        kept += ".broken";
        EXPECT_EQ(broken, read_file(kept));
        EXPECT_NE(std::string::npos, log.text().find("kept a copy")) << log.text();
    }
    // A missing file needs no copy.
    SettingsCommands f;
    EXPECT_EQ((Answer{true, "null"}), f.call("set_auto_connect", R"({"enabled": true})"));
    EXPECT_FALSE(fs::exists(f.dir() / "mirvek-configs" / "configs.json.broken"));
}

TEST(SettingsCommandsSetters, AutoConnectAnnouncesTheCurrentConnectionAndLeavesThePendingFlag) {
    SettingsCommands f;
    // The proxy state is kept opposite to the argument in both calls, so the payloads "true" and
    // "false" can only be the connection's state and not the setting's new value.
    f.state().system_proxy_enabled.set(true);
    EXPECT_EQ((Answer{true, "null"}), f.call("set_auto_connect", R"({"enabled": false})"));
    f.state().system_proxy_enabled.set(false);
    EXPECT_EQ((Answer{true, "null"}), f.call("set_auto_connect", R"({"enabled": true})"));
    std::vector<std::string> payloads;
    for (const auto& e : f.events_named("connection-changed")) payloads.push_back(e.payload);
    EXPECT_EQ((std::vector<std::string>{"true", "false"}), payloads);
    EXPECT_FALSE(f.state().pending_auto_connect.get());
    EXPECT_EQ(true, f.snapshot().at("autoConnect"));

    // A failed save emits nothing.
    fs::remove_all(f.dir() / "mirvek-configs");
    write_file(f.dir() / "mirvek-configs", "");
    EXPECT_FALSE(f.call("set_auto_connect", R"({"enabled": false})").ok);
    // Still the two events from before: the announcement comes only after a save that worked.
    EXPECT_EQ(2u, f.events_named("connection-changed").size());
}

TEST(SettingsCommandsSetters, AutoLaunchRegistersThenRecordsTheChoice) {
    // Declared before the fixture so that it is destroyed after it: the application stops first,
    // then the variable is restored, then the folder goes.
    const test::ScratchDir config_home("velq-xdg");
    ScopedEnv xdg("XDG_CONFIG_HOME", config_home.path().string());  // before the fixture's threads
    SettingsCommands f;
    EXPECT_EQ((Answer{true, "false"}), f.call("is_auto_launch_enabled"));
    for (const std::string args : {"{}", R"({"enabled": "yes"})", R"({"enabled": null})"}) {
        EXPECT_FALSE(f.call("set_auto_launch", args).ok) << args;
    }
    // A refused argument leaves no trace in either place, neither a registration nor a settings
    // file.
    EXPECT_FALSE(fs::exists(config_home / "autostart"));
    EXPECT_FALSE(fs::exists(f.settings_path()));

    EXPECT_EQ((Answer{true, "null"}), f.call("set_auto_launch", R"({"enabled": true})"));
    EXPECT_EQ((Answer{true, "true"}), f.call("is_auto_launch_enabled"));
    EXPECT_EQ(true, f.stored().at("startWithSystem"));
    // Counts whatever lies in the folder, so switching on must leave one entry there and no stray
    // file beside it.
    const auto entries = std::distance(fs::directory_iterator(config_home / "autostart"), fs::directory_iterator());
    EXPECT_EQ(1, entries);

    EXPECT_EQ((Answer{true, "null"}), f.call("set_auto_launch", R"({"enabled": false})"));
    EXPECT_EQ((Answer{true, "false"}), f.call("is_auto_launch_enabled"));
    EXPECT_EQ(false, f.stored().at("startWithSystem"));

    // The registration cannot be written: its error, and the file keeps the last choice.
    fs::remove_all(config_home / "autostart");
    // A file in place of the autostart folder makes the registration fail. As that step comes
    // before the save, startWithSystem keeps the false recorded above and never claims a
    // registration that isn't there.
    write_file(config_home / "autostart", "");
    auto answer = f.call("set_auto_launch", R"({"enabled": true})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(false, f.stored().at("startWithSystem"));
}

TEST(SettingsCommandsMode, LabelsOutsideRuleAndGlobalAreRefusedBeforeAnyLock) {
    SettingsCommands f;
    // Held by someone else: a refusal must not wait for it.
    auto held = f.core().lifecycle_lock.try_lock();
    ASSERT_TRUE(held.has_value());
    // Labels match exactly, by case and spaces, and are repeated unaltered in the error, so the
    // empty one leaves a bare gap before the comma. "Direct" has a text of its own that points to
    // the program's modes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Direct", "use smart, global, or advanced mode"},
        {"rule", "invalid mode: rule, must be Rule/Global/Direct"},
        {"GLOBAL", "invalid mode: GLOBAL, must be Rule/Global/Direct"},
        {"smart", "invalid mode: smart, must be Rule/Global/Direct"},
        {"", "invalid mode: , must be Rule/Global/Direct"},
        {" Rule", "invalid mode:  Rule, must be Rule/Global/Direct"},
    };
    for (const auto& [mode, error] : cases) {
        SCOPED_TRACE(mode);
        EXPECT_EQ((Answer{false, error}), f.call("set_mode", json({{"mode", mode}}).dump()));
    }
    EXPECT_FALSE(f.call("set_mode", R"({"mode": 1})").ok);
    EXPECT_FALSE(fs::exists(f.settings_path()));
}

TEST(SettingsCommandsSetters, TrafficDisplayAndMinimiseAnswerWithoutState) {
    SettingsCommands f;
    EXPECT_EQ((Answer{true, "true"}), f.call("is_traffic_display_enabled"));
    EXPECT_EQ((Answer{true, "null"}), f.call("set_traffic_display", R"({"enabled": false})"));
    // Still true after being set to false: the setter checks its argument and answers, but keeps
    // nothing.
    EXPECT_EQ((Answer{true, "true"}), f.call("is_traffic_display_enabled"));
    // No window "main" in this application.
    EXPECT_EQ((Answer{true, "null"}), f.call("set_minimized", R"({"enabled": true})"));
    EXPECT_FALSE(f.call("set_minimized", R"({"enabled": null})").ok);
    EXPECT_FALSE(f.call("set_traffic_display", "{}").ok);
}

}  // namespace
}  // namespace velq::commands
