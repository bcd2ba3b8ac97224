/*
 * Drives proxy mode changes against a core running a test profile and checks the requests sent,
 * the state the core ends in, the settings file, and the events and tray notices. Requests made
 * through the mode context pass a recorder, which keeps them in order and can delay or fail them;
 * calls made directly on the core stay out of its list, so tests prepare and inspect state that
 * way. A smart switch reads, resets groups, puts the home node, sets the core mode, saves, and
 * reads again. The tests pin that order because a failure stops the sequence where it stands.
 */
#include "proxy_mode/mode_switch.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/runtime/runtime.hpp"
#include "profiles.hpp"
#include "records/proxy_selection.hpp"
#include "support.hpp"

namespace velq::proxy_mode {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using records::ProxyMode;
using testing::ModeFixture;
using testing::kMainGroup;
using testing::kMainPath;
using testing::read_settings;
using testing::write_settings;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// Keeps the requests that change something, in their order, so a test can state what a switch did
// without also fixing how many reads it took. The space after GET makes the match cover the whole
// method word.
Lines without_reads(const Lines& lines) {
    Lines out;
    for (const auto& l : lines) {
        if (!l.starts_with("GET ")) out.push_back(l);
    }
    return out;
}

// The core, the data directory and the recorder belong to the fixture, so state left by one test
// does not reach another. rt is declared before fx and is therefore destroyed after it.
class ModeSwitch : public ::testing::Test {
protected:
    ModeSwitch() : fx(testing::kProfile, testing::Files::settled) {}

    // Applies a mode without closing connections: the advanced test below ends with the final GET
    // /proxies. The mode is still saved and the change event still sent.
    std::expected<records::ProxySelection, std::string> apply(ProxyMode mode) {
        return rt.block_on(apply_proxy_mode(fx.context(), mode));
    }
    // Does the same work as apply() and then ends with DELETE /connections, so that traffic opened
    // under the former mode is dropped.
    std::expected<records::ProxySelection, std::string> switch_to(ProxyMode mode) {
        return rt.block_on(switch_proxy_mode(fx.context(), mode));
    }

    rt::Runtime rt;
    ModeFixture fx;
};

// Full smart switch, traced through the profile. Auto (url-test) and Backup (fallback) are
// unpinned with DELETE. Media stands at sg while its first member is jp, so it is put back to jp.
// Small already stands at its first member and gets no request. The main group is left out of the
// resets and receives the home node instead.
TEST_F(ModeSwitch, SmartFromGlobalResetsGroupsThenPutsTheHomeNode) {
    // Leave the groups away from their defaults the way a user in global mode might.
    fx.core->put("/proxies/Auto", {{"name", "us"}});
    fx.core->put("/proxies/Media", {{"name", "sg"}});
    // autoConnect has nothing to do with the mode; it is here to show that saving keeps keys it
    // does not own.
    write_settings(fx.data_dir(), {{"proxyMode", "global"}, {"homeProxy", "jp"}, {"autoConnect", true}});

    auto selection = switch_to(ProxyMode::Smart);
    ASSERT_TRUE(selection) << selection.error();

    // The two jp bodies have different sources: Media gets the first member of its profile list,
    // the main group gets homeProxy. The mode is patched after the groups are in place, and
    // connections are closed after the new selection has been read.
    EXPECT_EQ(fx.recorder->lines(),
              (Lines{"GET /proxies", "GET /configs", "DELETE /proxies/Auto", "DELETE /proxies/Backup",
                     R"(PUT /proxies/Media {"name":"jp"})", "PUT " + kMainPath + R"( {"name":"jp"})",
                     R"(PATCH /configs {"mode":"Rule"})", "GET /proxies", "DELETE /connections"}));

    const Json proxies = fx.core->get("/proxies")["proxies"];
    EXPECT_EQ(proxies[kMainGroup]["now"], "jp");
    EXPECT_EQ(proxies["Media"]["now"], "jp");
    // An empty "fixed" shows the pin on us is gone. Which node Auto then uses is the core's own
    // choice, so "now" is not checked.
    EXPECT_EQ(proxies["Auto"]["fixed"], "");
    // The request spells the mode "Rule" while the core reports it in lower case.
    EXPECT_EQ(fx.core->get("/configs")["mode"], "rule");

    // The whole object is compared, so an extra or a lost key fails too. currentProxy and
    // currentSelector are new here; homeProxy stays as it was.
    EXPECT_EQ(read_settings(fx.data_dir()), Json({{"proxyMode", "smart"},
                                                  {"homeProxy", "jp"},
                                                  {"currentProxy", "jp"},
                                                  {"currentSelector", kMainGroup},
                                                  {"autoConnect", true}}));
    // The event payload is JSON text, hence the inner quotes; the tray gets the bare name.
    EXPECT_THAT(fx.observed->events_copy(),
                ElementsAre(std::pair<std::string, std::string>("proxy-mode-changed", "\"smart\"")));
    EXPECT_THAT(fx.observed->tray_copy(), ElementsAre("smart"));

    EXPECT_EQ(selection->mode, ProxyMode::Smart);
    EXPECT_EQ(selection->main_group, kMainGroup);
    EXPECT_EQ(selection->selector, kMainGroup);
    EXPECT_EQ(selection->selected, "jp");
    // The main group lists Auto, hk/1 #a, jp, us and DIRECT. The group and DIRECT are not concrete
    // nodes, which leaves three, and hk/1 #a comes first although Auto precedes it in the profile.
    ASSERT_EQ(selection->nodes.size(), 3u);
    EXPECT_EQ(selection->nodes[0]["name"], "hk/1 #a");
    EXPECT_EQ(selection->nodes[0]["type"], "Http");
}

// In global mode the home node goes into GLOBAL and no group is reset, so Media keeps sg, where a
// smart switch would have moved it to jp.
TEST_F(ModeSwitch, GlobalPutsTheHomeNodeIntoGlobalWithoutResets) {
    fx.core->put("/proxies/Media", {{"name", "sg"}});
    write_settings(fx.data_dir(), {{"homeProxy", "hk/1 #a"}});

    auto selection = switch_to(ProxyMode::Global);
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ(without_reads(fx.recorder->lines()),
              (Lines{R"(PUT /proxies/GLOBAL {"name":"hk/1 #a"})", R"(PATCH /configs {"mode":"Global"})",
                     "DELETE /connections"}));
    const Json proxies = fx.core->get("/proxies")["proxies"];
    EXPECT_EQ(proxies["GLOBAL"]["now"], "hk/1 #a");
    EXPECT_EQ(proxies["Media"]["now"], "sg") << "global mode leaves the groups alone";
    EXPECT_EQ(fx.core->get("/configs")["mode"], "global");
    const Json settings = read_settings(fx.data_dir());
    EXPECT_EQ(settings["currentSelector"], "GLOBAL");
    EXPECT_EQ(settings["currentProxy"], "hk/1 #a");
    EXPECT_EQ(settings["proxyMode"], "global");
    EXPECT_EQ(selection->selector, "GLOBAL");
    // The main group is still reported in global mode; selector is the field that tells which
    // group the choice acts on.
    EXPECT_EQ(selection->main_group, kMainGroup);
    EXPECT_EQ(selection->selected, "hk/1 #a");
}

// Advanced mode leaves group choices to the user, so no reset and no node request is sent.
// currentProxy and currentSelector stay in the file with their old values, although the returned
// selection has no selector and no nodes.
TEST_F(ModeSwitch, AdvancedOnlySetsRuleModeAndSavesTheModeAlone) {
    const Json before = {{"proxyMode", "smart"},
                         {"homeProxy", "us"},
                         {"currentProxy", "us"},
                         {"currentSelector", kMainGroup}};
    write_settings(fx.data_dir(), before);
    auto selection = apply(ProxyMode::Advanced);
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ(fx.recorder->lines(),
              (Lines{"GET /proxies", "GET /configs", R"(PATCH /configs {"mode":"Rule"})", "GET /proxies"}));
    // Starting from a copy of the old settings and changing one key makes the comparison catch a
    // change to another key.
    Json expected = before;
    expected["proxyMode"] = "advanced";
    EXPECT_EQ(read_settings(fx.data_dir()), expected);
    EXPECT_EQ(selection->selector, std::nullopt);
    EXPECT_EQ(selection->main_group, kMainGroup);
    EXPECT_TRUE(selection->nodes.empty());
    EXPECT_THAT(fx.observed->events_copy(),
                ElementsAre(std::pair<std::string, std::string>("proxy-mode-changed", "\"advanced\"")));
}

// No mode is passed in: global comes from proxyMode in the settings file. The missing DELETE
// /connections is the difference from a switch, so re-applying does not cut running traffic.
TEST_F(ModeSwitch, ReapplyUsesTheSavedModeAndKeepsConnections) {
    write_settings(fx.data_dir(), {{"proxyMode", "global"}, {"homeProxy", "us"}});
    auto selection = rt.block_on(reapply_saved_proxy_mode(fx.context()));
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ((*selection)->selection.mode, ProxyMode::Global);
    EXPECT_EQ(without_reads(fx.recorder->lines()),
              (Lines{R"(PUT /proxies/GLOBAL {"name":"us"})", R"(PATCH /configs {"mode":"Global"})"}));
}

// The tray is told once the new selection has been read, so its own reading, made next, is
// that one and not a second build of it; unless the profile was just written, when its reading
// is not kept and the tray's is built afresh, equal to it.
TEST_F(ModeSwitch, TheTrayIsToldOnceTheNewSelectionIsReadAndKept) {
    // Whether the profile counts as settled is fixed when the fixture is built, so the second case
    // needs a fixture of its own.
    ModeFixture just_written(testing::kProfile, testing::Files::just_written);
    for (ModeFixture* each : {&fx, &just_written}) {
        ModeFixture& f = *each;
        const bool settled = each == &fx;
        SCOPED_TRACE(settled ? "settled profile" : "profile just written");
        write_settings(f.data_dir(), {{"proxyMode", "global"}, {"homeProxy", "us"}});
        // The hook is set on a local copy of the context. The later reading through f.context()
        // therefore does not run it.
        ModeContext ctx = f.context();
        Lines seen_by_tray;
        // Copies the request list at the moment the tray is told. If a request followed the
        // notice, the copy would be shorter than the recorder's final list.
        ctx.refresh_tray_nodes = [&seen_by_tray, recorder = f.recorder.get()](std::string_view) {
            seen_by_tray = recorder->lines();
        };
        auto answer = rt.block_on(reapply_saved_proxy_mode(ctx));
        ASSERT_TRUE(answer) << answer.error();
        // Everything, the selection's reading last, had happened when the tray was told.
        EXPECT_EQ(seen_by_tray, f.recorder->lines());
        ASSERT_FALSE(seen_by_tray.empty());
        EXPECT_EQ(seen_by_tray.back(), "GET /proxies");

        auto tray_reading = rt.block_on(current_selection_answer(f.context()));
        ASSERT_TRUE(tray_reading) << tray_reading.error();
        // Compares which answer object was handed out, not its content: the same object when
        // settled, a new one when just written. The next two checks show that the content is equal
        // either way.
        EXPECT_EQ(*tray_reading == *answer, settled);
        EXPECT_EQ((*tray_reading)->text, (*answer)->text);
        EXPECT_EQ((*tray_reading)->selection, (*answer)->selection);
    }
}

// The plan is Auto, Backup, Media. Backup fails, so Media keeps sg, and neither the home node, the
// core mode nor the settings are touched. The reset of Auto has already been sent and is not
// undone.
TEST_F(ModeSwitch, SecondOfThreeResetsFailsAndNothingAfterItHappens) {
    fx.core->put("/proxies/Media", {{"name", "sg"}});
    const Json before = {{"proxyMode", "global"}, {"homeProxy", "jp"}};
    write_settings(fx.data_dir(), before);
    // Returning nullopt lets the request through to the core; a reply is given in its place. The
    // failed request is still recorded, so it appears last in the list below.
    fx.recorder->set_fault([](const test::SeenRequest& r) -> std::optional<test::Reply> {
        if (r.method == "DELETE" && r.target == "/proxies/Backup") {
            return test::Reply::json(500, R"({"message":"boom"})");
        }
        return std::nullopt;
    });

    auto result = switch_to(ProxyMode::Smart);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("DELETE /proxies/Backup: 500"));
    EXPECT_EQ(fx.recorder->lines(),
              (Lines{"GET /proxies", "GET /configs", "DELETE /proxies/Auto", "DELETE /proxies/Backup"}));
    EXPECT_EQ(fx.core->get("/proxies")["proxies"]["Media"]["now"], "sg");
    EXPECT_EQ(read_settings(fx.data_dir()), before);
    EXPECT_TRUE(fx.observed->events_copy().empty());
    EXPECT_TRUE(fx.observed->tray_copy().empty());
}

// Failures in the reading stage must leave groups, core mode and settings as they were. A 200
// reply can fail as well: an empty body has no proxies, and a mode of 1 is not text and counts as
// absent.
TEST_F(ModeSwitch, FailuresBeforeAnyChangeAnswerTheirText) {
    struct Case {
        const char* name;
        std::string target;
        test::Reply reply;
        const char* error;
    };
    const Case cases[] = {
        {"proxies request", "/proxies", test::Reply::json(401, R"({"message":"Unauthorized"})"), "GET /proxies: 401"},
        {"no proxies object", "/proxies", test::Reply::json(200, ""), "mihomo returned no proxies"},
        {"configs request", "/configs", test::Reply::json(503, "{}"), "GET /configs: 503"},
        {"no mode", "/configs", test::Reply::json(200, R"({"mode":1})"), "mihomo returned no mode"},
    };
    write_settings(fx.data_dir(), {{"proxyMode", "advanced"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests of the previous case would otherwise still be in the list.
        fx.recorder->clear();
        fx.recorder->set_fault([&c](const test::SeenRequest& r) -> std::optional<test::Reply> {
            if (r.target == c.target) return c.reply;
            return std::nullopt;
        });
        auto result = apply(ProxyMode::Smart);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), StartsWith(c.error));
        EXPECT_TRUE(without_reads(fx.recorder->lines()).empty());
        EXPECT_EQ(read_settings(fx.data_dir())["proxyMode"], "advanced");
    }

    // Removes the fault so that the next failure can come from the profile alone. The text leaves
    // a brace open and does not parse as YAML.
    fx.recorder->set_fault({});
    testing::write_file(fx.config_path(), "proxy-groups: {broken");
    auto unreadable = apply(ProxyMode::Smart);
    ASSERT_FALSE(unreadable);
    EXPECT_THAT(unreadable.error(), StartsWith("parse proxy config: "));
}

// The save comes after the core mode has been set, so a failed save must put the old mode back, or
// the core would run in a mode the settings do not name.
TEST_F(ModeSwitch, FailedSaveRestoresTheCoreMode) {
    fx.core->put("/proxies/Media", {{"name", "sg"}});
    // The settings file is a folder: it reads as empty and cannot be replaced.
    std::filesystem::create_directories(fx.data_dir() / "mirvek-configs" / "configs.json");
    // The stand-in started in rule mode; make it global first, straight at the core.
    ASSERT_TRUE(commands::patch_core_mode_blocking(testing::kSecret, "global", {fx.core->base_url(), 5000ms}));

    auto result = switch_to(ProxyMode::Smart);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("save proxy mode failed (core mode restored): "));
    const Lines lines = fx.recorder->lines();
    // Needed before taking size() - 2, which is unsigned and would wrap on a shorter list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], R"(PATCH /configs {"mode":"Rule"})");
    // Lower case shows where the text comes from: the restore sends back what the core reported,
    // while the switch itself writes "Rule" or "Global".
    EXPECT_EQ(lines.back(), R"(PATCH /configs {"mode":"global"})") << "the mode GET /configs reported";
    EXPECT_EQ(fx.core->get("/configs")["mode"], "global");
    // Groups and the home node are not rolled back.
    EXPECT_EQ(fx.core->get("/proxies")["proxies"]["Media"]["now"], "jp");
    EXPECT_TRUE(fx.observed->events_copy().empty());
    EXPECT_TRUE(fx.observed->tray_copy().empty());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DELETE /connections"), 0);

    // The restoring request fails as well: both texts.
    fx.recorder->clear();
    // The first PATCH sets the new mode and must pass; the second is the restore and gets the 500.
    // The count rises for PATCH requests alone because && stops at the method check.
    int patches = 0;
    fx.recorder->set_fault([&patches](const test::SeenRequest& r) -> std::optional<test::Reply> {
        if (r.method == "PATCH" && ++patches == 2) return test::Reply::json(500, "down");
        return std::nullopt;
    });
    auto both = switch_to(ProxyMode::Smart);
    ASSERT_FALSE(both);
    EXPECT_THAT(both.error(), StartsWith("save proxy mode failed: "));
    EXPECT_THAT(both.error(), ::testing::HasSubstr("; restore core mode failed: PATCH /configs mode: 500"));
}

// Either switch may get its turn first, so the test accepts both orders and checks that their
// requests do not mix.
TEST_F(ModeSwitch, ConcurrentSwitchesRunOneAfterTheOther) {
    write_settings(fx.data_dir(), {{"proxyMode", "smart"}, {"homeProxy", "jp"}});
    // Slows the requests down, so two switches running at once would show up as mixed lines.
    fx.recorder->set_delay(15ms);
    auto first = rt.spawn(switch_proxy_mode(fx.context(), ProxyMode::Global));
    auto second = rt.spawn(switch_proxy_mode(fx.context(), ProxyMode::Smart));
    auto a = first.join_blocking();
    auto b = second.join_blocking();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();

    // Each switch ends with its DELETE /connections; no request of one falls inside the other.
    const Lines lines = fx.recorder->lines();
    // Matches the whole line, so a DELETE of a group's pin does not end the block early.
    const auto end_first = std::find(lines.begin(), lines.end(), "DELETE /connections");
    ASSERT_NE(end_first, lines.end());
    const Lines block1(lines.begin(), end_first + 1);
    const Lines block2(end_first + 1, lines.end());
    ASSERT_FALSE(block2.empty());
    EXPECT_EQ(block2.back(), "DELETE /connections");
    auto patches = [](const Lines& block) {
        return std::count_if(block.begin(), block.end(), [](const std::string& l) { return l.starts_with("PATCH"); });
    };
    // A mixed run could put both PATCH lines before the first closing request, giving 2 and 0
    // instead of 1 and 1.
    EXPECT_EQ(patches(block1), 1);
    EXPECT_EQ(patches(block2), 1);
    // The switch in the later block must also be the one whose mode is saved, whichever of the two
    // it was.
    const bool global_last = std::find(block2.begin(), block2.end(), R"(PATCH /configs {"mode":"Global"})") !=
                             block2.end();
    EXPECT_EQ(read_settings(fx.data_dir())["proxyMode"], global_last ? "global" : "smart");
}

class DirectOnly : public ::testing::Test {
protected:
    DirectOnly() : fx(testing::kDirectOnly, testing::Files::settled) {}
    rt::Runtime rt;
    ModeFixture fx;
};

// Without nodes there is nothing to choose, so the core is set to direct in the three modes. Smart
// mode does not fail here: a missing main group is an error when concrete nodes exist.
TEST_F(DirectOnly, EveryModeSetsDirectAndPutsNothing) {
    for (ProxyMode mode : {ProxyMode::Smart, ProxyMode::Global, ProxyMode::Advanced}) {
        SCOPED_TRACE(std::string(records::proxy_mode_name(mode)));
        fx.recorder->clear();
        auto selection = rt.block_on(switch_proxy_mode(fx.context(), mode));
        ASSERT_TRUE(selection) << selection.error();
        EXPECT_EQ(without_reads(fx.recorder->lines()),
                  (Lines{R"(PATCH /configs {"mode":"Direct"})", "DELETE /connections"}));
        EXPECT_EQ(fx.core->get("/configs")["mode"], "direct");
        EXPECT_TRUE(selection->nodes.empty());
        EXPECT_EQ(selection->main_group, std::nullopt);
        const Json settings = read_settings(fx.data_dir());
        // The mode asked for is what gets saved, not "direct", so the user's choice is still known
        // when a profile with nodes follows.
        EXPECT_EQ(settings["proxyMode"], records::proxy_mode_name(mode));
        EXPECT_FALSE(settings.contains("currentSelector"));
    }
}

}  // namespace
}  // namespace velq::proxy_mode
