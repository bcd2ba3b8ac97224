// The group choices restored after a reload, and the direct-only fallback with the core stopped.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../clash/support.hpp"
#include "clash/state/core_state.hpp"
#include "config/settings.hpp"
#include "subscription/core_config.hpp"
#include "subscription/reload/reload.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::subscription {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using clash::testing::CoreFixture;
using clash::testing::read_file;
using clash::testing::write_file;

TEST(SavedSelectorChoice, OnlyASelectorThatStillListsItsMemberIsRestored) {
    const json current = json::parse(R"({"proxies": {
        "Proxy": {"type": "Selector", "now": "B", "all": ["A", "B"]},
        "Auto": {"type": "URLTest", "now": "A", "all": ["A", "B"]},
        "Lost": {"type": "Selector", "now": "B", "all": ["B"]}
    }})");
    struct Case {
        std::string name;
        std::string group;
        json saved;
        std::optional<GroupChoice> choice;
    };
    const std::vector<Case> cases = {
        {"still listed", "Proxy", {{"type", "Selector"}, {"now", "A"}}, GroupChoice{"Proxy", "A"}},
        {"already selected", "Proxy", {{"type", "Selector"}, {"now", "B"}}, GroupChoice{"Proxy", "B"}},
        {"member vanished", "Lost", {{"type", "Selector"}, {"now", "A"}}, std::nullopt},
        {"group vanished", "Gone", {{"type", "Selector"}, {"now", "A"}}, std::nullopt},
        {"saved url-test", "Proxy", {{"type", "URLTest"}, {"now", "A"}}, std::nullopt},
        {"now a url-test", "Auto", {{"type", "Selector"}, {"now", "B"}}, std::nullopt},
        {"type case differs", "Proxy", {{"type", "selector"}, {"now", "A"}}, std::nullopt},
        {"now not a text", "Proxy", {{"type", "Selector"}, {"now", 1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.choice, saved_selector_choice(current, c.group, c.saved));
    }
}

TEST(DirectFallback, WithTheCoreStoppedWritesTheFileKeepsTheNoticeAndLeavesTheCoreStopped) {
    // Outlives the fixture, whose event thread runs the listener.
    std::atomic<int> updates{0};
    CoreFixture f("fb-secret-1");
    f.app().listen("subscription-updated", [&updates](const shell::Event&) { ++updates; });
    auto& state = f.state();
    write_file(state.config_path, "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n");

    auto applied = f.run(
        apply_direct_fallback(lib::core_context(f.app()), "HTTP 404 for https://sub.example.test/s?token=abc"));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_FALSE(config_has_nodes(state.config_path));
    EXPECT_EQ(direct_config_text("fb-secret-1"), read_file(state.config_path));
    const auto notice = state.subscription_notice.get();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(std::string::npos, notice->find("token=abc"));
    EXPECT_NE(std::string::npos, notice->find("[URL redacted]"));
    EXPECT_EQ(state.config_path.string(), config::load_settings_json(state.data_dir).at("currentProfile"));
    f.events();
    EXPECT_EQ(1, updates.load());
    EXPECT_EQ(1, f.proxy().call_count());
    EXPECT_FALSE(f.core().lock()->core_child.has_value());
}

TEST(DirectFallback, AFailedDisconnectIsAnsweredRecordedOnceAndEmitsNoUpdate) {
    // Outlives the fixture, whose event thread runs the listener.
    std::atomic<int> updates{0};
    CoreFixture f("fb-secret-2");
    f.app().listen("subscription-updated", [&updates](const shell::Event&) { ++updates; });
    f.proxy().failure = "proxy switch failed";
    auto applied = f.run(
        apply_direct_fallback(lib::core_context(f.app()), "No subscription is available for this account."));
    ASSERT_FALSE(applied);
    EXPECT_EQ("proxy switch failed", applied.error());
    EXPECT_EQ("proxy switch failed", clash::core_status_snapshot(f.core()).error);
    // The file and the notice were done before anything could fail.
    EXPECT_FALSE(config_has_nodes(f.state().config_path));
    EXPECT_EQ("No subscription is available for this account.", f.state().subscription_notice.get());
    f.events();
    EXPECT_EQ(0, updates.load());
    EXPECT_FALSE(config::load_settings_json(f.state().data_dir).contains("currentProfile"));
}

}  // namespace
}  // namespace velq::subscription
