// Commands and tray tasks against the stand-in core on the program's own controller address;
// the suites are named CorePorts* so that ctest runs them under the shared port lock.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/log_capture.hpp"
#include "app_with_core.hpp"
#include "lib/dispatcher.hpp"
#include "lib/tray_nodes.hpp"

namespace velq::lib {
namespace {

using nlohmann::json;
using testing::AppWithCore;
using testing::kMainGroup;
using namespace std::chrono_literals;
using Events = std::vector<test::SeenEvent>;

// Outcome of one request: the payload holds the result's text when ok is true and otherwise the
// error text. A request that times out also ends up here, as a failure.
struct Answer {
    bool ok = false;
    std::string payload;
};

// Sends one request through the program's own table and waits for the text the page receives.
Answer invoke(AppWithCore& f, const std::string& name, const std::string& args_json = "{}") {
    // Shared with the callback, so an answer that arrives after the wait below has given up still
    // finds a live promise. A second answer to the same request would make set_value throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Responder responder(name, [promise](bool ok, std::string payload) {
        promise->set_value(Answer{ok, std::move(payload)});
    });
    auto request = shell::CommandRequest::from_json_text(name, args_json, responder);
    EXPECT_TRUE(request.has_value());
    EXPECT_TRUE(dispatch(command_table(), f.runtime().executor(), f.app(), *request));
    // The limit turns a command that never answers into a failed test instead of a hang.
    if (future.wait_for(60s) != std::future_status::ready) return {false, "no answer"};
    return future.get();
}

// The selection as the page must receive it: the record's keys in its own order, the nodes as
// the core reports them.
std::string selection_text(std::string_view mode, std::string_view selector, std::string_view selected,
                           const json& nodes) {
    // Joined by hand because nlohmann::json sorts object keys and would put mainGroup before mode.
    // The names go in unescaped, so they must not hold quotes or backslashes. The nodes are dumped
    // compactly with non-ASCII text left as it is, since the comparison is byte for byte.
    return R"({"mode":")" + std::string(mode) + R"(","mainGroup":")" + kMainGroup + R"(","selector":")" +
           std::string(selector) + R"(","selected":")" + std::string(selected) + R"(","nodes":)" +
           nodes.dump(-1, ' ', false) + "}";
}

// Reads the nodes from the core at the moment of the call, so call it after the command whose
// answer is being checked. The result follows the order of the names.
json core_nodes(AppWithCore& f, const std::vector<std::string>& names) {
    json proxies = f.core_get("/proxies")["proxies"];
    json nodes = json::array();
    // A name the core doesn't list becomes null here, which then shows up as a mismatch in the
    // compared text.
    for (const auto& name : names) nodes.push_back(proxies[name]);
    return nodes;
}

TEST(CorePortsDispatcherAnswers, SelectionCommandsAnswerTheRecordsTextInItsKeyOrder) {
    AppWithCore f;
    ASSERT_FALSE(f.main_group_now().empty()) << "the stand-in core did not start";
    const std::vector<std::string> names = {"hk #1", "jp", "us"};

    Answer answer = invoke(f, "get_proxy_selection");
    ASSERT_TRUE(answer.ok) << answer.payload;
    // Nothing has been chosen yet, so the group stands on its first node.
    EXPECT_EQ(answer.payload, selection_text("smart", kMainGroup, "hk #1", core_nodes(f, names)));

    answer = invoke(f, "select_home_proxy", R"({"proxy": "jp"})");
    ASSERT_TRUE(answer.ok) << answer.payload;
    // Asks the core itself, so an answer that only echoed the request would not pass.
    EXPECT_EQ(f.main_group_now(), "jp");
    EXPECT_EQ(answer.payload, selection_text("smart", kMainGroup, "jp", core_nodes(f, names)));

    answer = invoke(f, "set_proxy_mode", R"({"mode": "global"})");
    ASSERT_TRUE(answer.ok) << answer.payload;
    // The node GLOBAL stands on is read from the core, not assumed. Only mode, selector and
    // selected change: mainGroup and the listed nodes stay those of the main group.
    const json global = f.core_get("/proxies/GLOBAL");
    EXPECT_EQ(answer.payload, selection_text("global", "GLOBAL", global.value("now", ""), core_nodes(f, names)));
}

// The log capture is a fixture member, so it is in place before a test body builds its application
// and outlives it.
class CorePortsTrayNodes : public ::testing::Test {
protected:
    static Events named(const Events& events, std::string_view prefix) {
        Events out;
        for (const auto& e : events) {
            if (e.name.starts_with(prefix)) out.push_back(e);
        }
        return out;
    }
    velq::test::LogCapture log_{kTrayNodesTarget};
};

TEST_F(CorePortsTrayNodes, LatencyTestAnnouncesStartThenDoneAndRebuildsTheSubmenu) {
    AppWithCore f;
    handle_nodes_menu_event(f.app(), std::string(kSpeedTestId));
    // The outcome is polled for, as it need not be there when the menu handler returns.
    ASSERT_TRUE(f.settle([&] { return f.events().size() >= 2; }));
    EXPECT_EQ(f.events(), (Events{{"tray-benchmark-started", "null"}, {"tray-benchmark-done", "null"}}));
    // Every node is behind a closed port: each one is listed as timed out, the chosen one marked.
    ASSERT_TRUE(f.settle([&] { return f.tray().find_top("nodes")->children.size() == 5; }));
    // Five entries: the speed test item, one at index 1 that isn't checked, and the three nodes in
    // profile order.
    const auto children = f.tray().find_top("nodes")->children;
    EXPECT_EQ(children[0].id, kSpeedTestId);
    // The chosen node gets a check mark and a space; the others get three spaces instead.
    EXPECT_EQ(children[2], shell::MenuEntry::item(node_item_id("hk #1"), "✓ hk #1 — timeout"));
    EXPECT_EQ(children[3], shell::MenuEntry::item(node_item_id("jp"), "   jp — timeout"));
    EXPECT_EQ(children[4], shell::MenuEntry::item(node_item_id("us"), "   us — timeout"));
}

TEST_F(CorePortsTrayNodes, LatencyTestInAdvancedModeIsRefusedAndStillEnds) {
    AppWithCore f("advanced");
    handle_nodes_menu_event(f.app(), std::string(kSpeedTestId));
    ASSERT_TRUE(f.settle([&] { return f.events().size() >= 2; }));
    // The refusal is only logged. The run still ends with done, because the core is up and the
    // closing read of the nodes succeeds; the next test covers that read failing.
    EXPECT_EQ(f.events(), (Events{{"tray-benchmark-started", "null"}, {"tray-benchmark-done", "null"}}));
    EXPECT_THAT(log_.lines(),
                ::testing::Contains("warning tray_nodes_win: group delay failed: node testing unavailable in advanced "
                                    "mode"));
}

TEST_F(CorePortsTrayNodes, LatencyTestWithoutACoreFailsWithTheReadError) {
    AppWithCore f("smart", /*run_core=*/false);
    handle_nodes_menu_event(f.app(), std::string(kSpeedTestId));
    ASSERT_TRUE(f.settle([&] { return f.events().size() >= 2; }));
    const Events events = f.events();
    // Must hold before the events are indexed.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (test::SeenEvent{"tray-benchmark-started", "null"}));
    EXPECT_EQ(events[1].name, "tray-benchmark-failed");
    // The payload is the failure of the final read, as the log names it.
    const std::string failure = json::parse(events[1].payload).get<std::string>();
    EXPECT_FALSE(failure.empty());
    // Contains matches whole lines, so the event and the log have to carry exactly the same error
    // text.
    EXPECT_THAT(log_.lines(), ::testing::Contains("warning tray_nodes_win: benchmark final fetch failed: " + failure));
}

TEST_F(CorePortsTrayNodes, NodeSelectedIsAnnouncedOnlyAfterASuccessfulChoice) {
    AppWithCore f;
    handle_nodes_menu_event(f.app(), node_item_id("no such node"));
    // A failed choice sends no event, so the log line is the only sign that the attempt is over.
    ASSERT_TRUE(f.settle([&] {
        for (const auto& line : log_.lines()) {
            if (line.starts_with("warning tray node selection failed: ")) return true;
        }
        return false;
    }));
    EXPECT_EQ(f.main_group_now(), "hk #1");

    handle_nodes_menu_event(f.app(), node_item_id("jp"));
    ASSERT_TRUE(f.settle([&] { return !f.events().empty(); }));
    // The full list is compared, so this also proves that the failed choice above announced
    // nothing. The payload is JSON text, hence the inner quotes.
    EXPECT_EQ(f.events(), (Events{{"tray-node-selected", "\"jp\""}}));
    EXPECT_EQ(f.main_group_now(), "jp");
}

}  // namespace
}  // namespace velq::lib
