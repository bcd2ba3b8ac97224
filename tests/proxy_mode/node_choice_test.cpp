/*
 * Checks the two ways of choosing a node by running them against the core and reading back the
 * requests, the core's groups and the settings file. The home node choice works in smart and
 * global mode: it reads the proxies, puts the node into the mode's selector, closes connections if
 * wanted, saves, and reads again. The group choice works in advanced mode, sends the request
 * straight to the named group and leaves the settings file alone. The home choice also waits for a
 * lifecycle lock that the caller passes in.
 */
#include "proxy_mode/node_choice.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "../support/eventually.hpp"
#include "framework/runtime/runtime.hpp"
#include "proxy_mode/mode_switch.hpp"
#include "profiles.hpp"
#include "support.hpp"

namespace velq::proxy_mode {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testing::ModeFixture;
using testing::kMainGroup;
using testing::kMainPath;
using testing::read_file;
using testing::read_settings;
using testing::write_settings;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

class NodeChoice : public ::testing::Test {
protected:
    NodeChoice() : fx(testing::kProfile, testing::Files::settled) {}

    // With close left empty, the slash-and-hash test below still sees DELETE /connections; passing
    // false leaves it out.
    std::expected<records::ProxySelection, std::string> home(std::string name, std::optional<bool> close) {
        return rt.block_on(select_home_proxy_flow(fx.context(), lifecycle, std::move(name), close));
    }
    std::expected<void, std::string> in_group(std::string group, std::string name, bool close) {
        return rt.block_on(select_proxy_in_group(fx.context(), std::move(group), std::move(name), close));
    }

    // Declared first and so destroyed last, after the lock and the core fixture that its tasks
    // use.
    rt::Runtime rt;
    rt::AsyncMutex lifecycle;
    ModeFixture fx;
};

// A refusal costs one read and changes nothing. In smart mode a name must be a concrete node of
// the main group: Auto is a group, DIRECT is built in, sg belongs to Media and Small, and JP shows
// that case matters. Global mode refuses Media because it is a group.
TEST_F(NodeChoice, HomeNodeRefusalsSendNothing) {
    struct Case {
        const char* mode;
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"advanced", "jp", "advanced mode requires proxy group selection"},
        {"smart", "Auto", "select a concrete node available in the current mode"},
        {"smart", "DIRECT", "select a concrete node available in the current mode"},
        {"smart", "sg", "select a concrete node available in the current mode"},  // another group's node
        {"smart", "JP", "select a concrete node available in the current mode"},
        {"global", "Media", "select a concrete node available in the current mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.name);
        fx.recorder->clear();
        const Json settings = {{"proxyMode", c.mode}, {"homeProxy", "us"}};
        write_settings(fx.data_dir(), settings);
        auto result = home(c.name, true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(fx.recorder->lines(), Lines{"GET /proxies"});
        // homeProxy must still be us: a refused name is not saved.
        EXPECT_EQ(read_settings(fx.data_dir()), settings);
    }
}

// The raw name travels in the JSON body, while the group's own name is part of the path. holdProxy
// shows that unrelated settings survive, and homeProxy and currentProxy are both set to the chosen
// node.
TEST_F(NodeChoice, HomeNodeWithSlashAndHashReachesTheMainGroup) {
    write_settings(fx.data_dir(), {{"proxyMode", "smart"}, {"holdProxy", true}});
    auto selection = home("hk/1 #a", std::nullopt);
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ(fx.recorder->lines(), (Lines{"GET /proxies", "PUT " + kMainPath + R"( {"name":"hk/1 #a"})",
                                           "DELETE /connections", "GET /proxies"}));
    EXPECT_EQ(fx.core->get("/proxies")["proxies"][kMainGroup]["now"], "hk/1 #a");
    EXPECT_EQ(read_settings(fx.data_dir()), Json({{"proxyMode", "smart"},
                                                  {"holdProxy", true},
                                                  {"currentProxy", "hk/1 #a"},
                                                  {"homeProxy", "hk/1 #a"},
                                                  {"currentSelector", kMainGroup}}));
    EXPECT_EQ(selection->selected, "hk/1 #a");
    // The mode has not changed, so neither the event nor the tray notice is due.
    EXPECT_TRUE(fx.observed->events_copy().empty());
    EXPECT_TRUE(fx.observed->tray_copy().empty());

    // Choosing it again still sends the request; closing can be turned off.
    fx.recorder->clear();
    ASSERT_TRUE(home("hk/1 #a", false));
    EXPECT_EQ(fx.recorder->lines(),
              (Lines{"GET /proxies", "PUT " + kMainPath + R"( {"name":"hk/1 #a"})", "GET /proxies"}));
}

// sg is refused in smart mode, where the main group does not list it, but is accepted here because
// GLOBAL offers it.
TEST_F(NodeChoice, GlobalModeChoosesInGlobal) {
    write_settings(fx.data_dir(), {{"proxyMode", "global"}});
    auto selection = home("sg", true);
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ(fx.core->get("/proxies")["proxies"]["GLOBAL"]["now"], "sg");
    EXPECT_EQ(read_settings(fx.data_dir())["currentSelector"], "GLOBAL");
    EXPECT_EQ(selection->selector, "GLOBAL");
    EXPECT_EQ(selection->selected, "sg");
}

// A folder in place of the settings file reads as empty settings, and the node then goes to the
// main group, as in smart mode. Connections are closed before the save, so when the save fails
// that is the last request, and the node stays chosen.
TEST_F(NodeChoice, FailedSaveAnswersTheIoTextWithTheNodeInPlace) {
    std::filesystem::create_directories(fx.data_dir() / "mirvek-configs" / "configs.json");
    auto result = home("us", true);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(fx.core->get("/proxies")["proxies"][kMainGroup]["now"], "us");
    EXPECT_EQ(fx.recorder->lines().back(), "DELETE /connections");
}

TEST_F(NodeChoice, HomeNodeWaitsForTheLifecycleLock) {
    write_settings(fx.data_dir(), {{"proxyMode", "smart"}});
    auto held = rt.block_on(lifecycle.lock());
    auto task = rt.spawn(select_home_proxy_flow(fx.context(), lifecycle, "jp", true));
    // Waits until the task is queued on the lock. Without this, the empty request list could just
    // mean the task had not started yet.
    ASSERT_TRUE(velq::test::eventually([&] { return lifecycle.waiting() == 1; }));
    EXPECT_TRUE(fx.recorder->lines().empty());
    // Must come before the join, which would otherwise wait for a task that cannot go on.
    held.unlock();
    auto result = task.join_blocking();
    ASSERT_TRUE(result) << result.error();
    // Both locks must be free again once the flow has answered, or the next choice or switch would
    // hang.
    EXPECT_FALSE(lifecycle.is_locked());
    EXPECT_FALSE(proxy_mode_lock().is_locked());
}

// The mode is checked before anything is sent, so unlike a refused home node, a refused group
// choice does not even read the proxies.
TEST_F(NodeChoice, GroupChoiceOnlyInAdvancedModeAndNeverSaved) {
    for (const char* mode : {"smart", "global"}) {
        SCOPED_TRACE(mode);
        write_settings(fx.data_dir(), {{"proxyMode", mode}});
        fx.recorder->clear();
        auto refused = in_group("Media", "sg", true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "proxy group selection requires advanced mode");
        EXPECT_TRUE(fx.recorder->lines().empty());
    }

    write_settings(fx.data_dir(), {{"proxyMode", "advanced"}, {"homeProxy", "jp"}});
    // Comparing bytes also catches a rewrite that leaves the values equal.
    const std::string settings_bytes = read_file(fx.data_dir() / "mirvek-configs" / "configs.json");
    fx.recorder->clear();
    ASSERT_TRUE(in_group("Media", "sg", false));
    ASSERT_TRUE(in_group(kMainGroup, "hk/1 #a", true));
    // The single DELETE belongs to the second choice, which asked for closing; the first passed
    // false.
    EXPECT_EQ(fx.recorder->lines(), (Lines{R"(PUT /proxies/Media {"name":"sg"})",
                                           "PUT " + kMainPath + R"( {"name":"hk/1 #a"})", "DELETE /connections"}));
    const Json proxies = fx.core->get("/proxies")["proxies"];
    EXPECT_EQ(proxies["Media"]["now"], "sg");
    EXPECT_EQ(proxies[kMainGroup]["now"], "hk/1 #a");
    EXPECT_EQ(read_file(fx.data_dir() / "mirvek-configs" / "configs.json"), settings_bytes);

    // Whether the group has that member is the core's decision.
    auto not_member = in_group("Media", "us", true);
    ASSERT_FALSE(not_member);
    EXPECT_THAT(not_member.error(), StartsWith("PUT /proxies/Media: 400"));
    EXPECT_EQ(fx.recorder->lines().back(), R"(PUT /proxies/Media {"name":"us"})");
}

}  // namespace
}  // namespace velq::proxy_mode
