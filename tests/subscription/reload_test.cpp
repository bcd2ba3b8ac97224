// The group choices restored after a reload, and the direct-only fallback with the core stopped.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/core_fixture.hpp"
#include "clash/state/core_state.hpp"
#include "config/settings.hpp"
#include "framework/runtime/watch.hpp"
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

// The session the fallback is for: still current, or ended by a sign-out.
SessionGate session(bool current) {
    // The gate runs the action itself, on the spot, and answers whether it did. With `current`
    // false the action is dropped and the caller learns so from the answer alone, as it would
    // after a sign-out.
    return SessionGate([current](const std::function<void()>& act) {
        if (current) act();
        return current;
    });
}

// Three things must hold for a choice to come back: the saved record has type "Selector", the
// group exists now with that same type, and its "all" list still holds the saved member. Any miss
// gives no choice rather than an error.
TEST(SavedSelectorChoice, OnlyASelectorThatStillListsItsMemberIsRestored) {
    // Each group isolates one condition: "Proxy" meets them all, "Auto" lists both members but has
    // the wrong type, and "Lost" has the right type but no longer lists A.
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
    // The second row saves B while B is already selected and still expects a choice, so the
    // function does not filter out restores that would change nothing. The row with "selector"
    // shows that the type is compared with its case.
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
    // The secret given here has to reappear in the written file, which is compared below with the
    // direct-only text for the same secret.
    CoreFixture f(velq::clash::testing::fake_proxy(), "fb-secret-1");
    f.app().listen("subscription-updated", [&updates](const shell::Event&) { ++updates; });
    auto& state = f.state();
    // A configuration with one node is in place first, so finding no nodes afterwards proves that
    // it was replaced.
    write_file(state.config_path, "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n");

    // The reason passed in carries an address with a token, because this text becomes the notice
    // the user sees.
    auto applied = f.run(apply_direct_fallback(lib::core_context(f.app()),
                                               "HTTP 404 for https://sub.example.test/s?token=abc", session(true)));
    ASSERT_TRUE(applied) << applied.error();
    // True says that the session was current and the fallback went through. An ended session also
    // answers without an error, but with false.
    EXPECT_TRUE(*applied);
    EXPECT_FALSE(config_has_nodes(state.config_path));
    EXPECT_EQ(direct_config_text("fb-secret-1"), read_file(state.config_path));
    const auto notice = state.subscription_notice.get();
    ASSERT_TRUE(notice.has_value());
    // Both checks are needed: the first shows that the token is gone, the second that the address
    // was replaced by a marker instead of the whole reason being lost.
    EXPECT_EQ(std::string::npos, notice->find("token=abc"));
    EXPECT_NE(std::string::npos, notice->find("[URL redacted]"));
    EXPECT_EQ(state.config_path.string(), config::load_settings_json(state.data_dir).at("currentProfile"));
    // The listener counts on another thread, so the events are taken in before the counter is
    // read.
    f.events();
    EXPECT_EQ(1, updates.load());
    // The disconnect goes through the proxy switch even though no core is running.
    EXPECT_EQ(1, f.proxy().call_count());
    EXPECT_FALSE(f.core().lock()->core_child.has_value());
}

// For a session a sign-out has ended nothing is written, taken down or announced.
TEST(DirectFallback, ForAnEndedSessionChangesNothing) {
    std::atomic<int> updates{0};
    CoreFixture f(velq::clash::testing::fake_proxy(), "fb-secret-3");
    f.app().listen("subscription-updated", [&updates](const shell::Event&) { ++updates; });
    auto& state = f.state();
    // Kept in a variable so that the file can be compared byte for byte after the call.
    const std::string working = "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n";
    write_file(state.config_path, working);

    auto applied = f.run(apply_direct_fallback(lib::core_context(f.app()),
                                               "No subscription is available for this account.", session(false)));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_FALSE(*applied);
    EXPECT_EQ(working, read_file(state.config_path));
    EXPECT_FALSE(state.subscription_notice.get().has_value());
    // The settings file did not exist before, so its absence shows that not even the current
    // profile was recorded.
    EXPECT_FALSE(fs::exists(config::settings_json_path(state.data_dir)));
    EXPECT_EQ(0, f.proxy().call_count());
    f.events();
    EXPECT_EQ(0, updates.load());
}

// The file, the disconnect and the stop are all attempted and their failures joined; the
// whole text is answered, recorded once as the core's error, and no update is announced. The
// file fails on a folder in its place, the disconnect through the proxy switch, the stop
// through an exit monitor whose sender is gone.
TEST(DirectFallback, FailuresOfTheFileTheDisconnectAndTheStopAreJoinedAndRecordedOnce) {
    // Each flag switches on one failure independently of the others, so the rows can show how the
    // texts are joined in every position.
    struct Case {
        bool file_fails, disconnect_fails, stop_fails;
        std::string answer;  // the file's own failure stands before "; cleanup also failed: "
    };
    const std::string stop = "mihomo exit monitor: channel closed";
    const std::vector<Case> cases = {
        {false, true, false, "proxy switch failed"},
        {false, false, true, stop},
        {false, true, true, "proxy switch failed; stop also failed: " + stop},
        {true, false, false, ""},
        {true, true, true, "; cleanup also failed: proxy switch failed; stop also failed: " + stop},
        {true, false, true, "; cleanup also failed: " + stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file_fails ? "file fails, " : "") +
                     (c.disconnect_fails ? "disconnect fails, " : "") + (c.stop_fails ? "stop fails" : ""));
        // Outlives the fixture, whose event thread runs the listener.
        std::atomic<int> updates{0};
        CoreFixture f(velq::clash::testing::fake_proxy(), "fb-secret-2");
        f.app().listen("subscription-updated", [&updates](const shell::Event&) { ++updates; });
        // A folder that is not empty cannot be replaced by a file, so writing the configuration
        // fails here on the real file system.
        if (c.file_fails) fs::create_directories(f.state().config_path / "in-the-way");
        if (c.disconnect_fails) f.proxy().failure = "proxy switch failed";
        // Only the receiving half is kept; the sender dies with the temporary pair at the end of
        // this statement. The last value stays false, so waiting for the exit can only end with
        // the closed channel.
        if (c.stop_fails) f.core().lock()->exit_signal = rt::watch_channel(false).second;

        auto applied = f.run(apply_direct_fallback(lib::core_context(f.app()),
                                                   "No subscription is available for this account.", session(true)));
        ASSERT_FALSE(applied);
        if (c.file_fails) {
            // The file's own failure depends on the system, so only the tail is compared. With the
            // file alone failing the tail is empty and matches anything, which leaves the size
            // check below to prove that there is a text.
            EXPECT_TRUE(applied.error().ends_with(c.answer)) << applied.error();
            EXPECT_GT(applied.error().size(), c.answer.size()) << "the file's failure comes first";
        } else {
            EXPECT_EQ(c.answer, applied.error());
            EXPECT_FALSE(config_has_nodes(f.state().config_path));
        }
        EXPECT_EQ(applied.error(), clash::core_status_snapshot(f.core()).error);
        // The notice was stored before anything could fail; all three steps ran.
        EXPECT_EQ("No subscription is available for this account.", f.state().subscription_notice.get());
        // One call in every row, also where the file failed first: an early failure does not cut
        // the cleanup short.
        EXPECT_EQ(1, f.proxy().call_count());
        // The exit monitor is given up even when waiting on it failed, so no dead receiver stays
        // behind in the core's state.
        EXPECT_FALSE(f.core().lock()->exit_signal.has_value());
        f.events();
        EXPECT_EQ(0, updates.load());
        int reported = 0;
        for (const auto& e : f.events_named("mihomo-status")) {
            // Parsing without exceptions turns a bad payload into a value that is not an object,
            // and a status without "error" yields null, which never equals the text. Only exact
            // repeats of the answer are counted.
            const json status = json::parse(e.payload, nullptr, false);
            reported += status.is_object() && status.value("error", json()) == applied.error();
        }
        EXPECT_EQ(1, reported) << "recorded once";
        // The profile is recorded only by a fallback that succeeds as a whole, even in the rows
        // where the file itself was written.
        EXPECT_FALSE(config::load_settings_json(f.state().data_dir).contains("currentProfile"));
    }
}

}  // namespace
}  // namespace velq::subscription
