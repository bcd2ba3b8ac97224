/*
 * Follows a proxy node from the core's JSON to its line in the tray menu. An entry is parsed into
 * a node with a name and a delay, a latency map later overwrites the delays, and label and item id
 * are derived from the result. These steps are tested as plain functions on values. The last test
 * joins them by rebuilding the submenu of a tray model, which needs an application with its state
 * and seams registered and the tray stored in that state.
 */
#include "../support/core_fixture.hpp"
#include "lib/tray_nodes.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/qt/headless.hpp"
#include "lib/program_calls.hpp"

namespace velq::lib {
namespace {

using nlohmann::json;
using Kind = DelayState::Kind;

// The last history element decides: 80 then 123 gives 123. Zero and negative delays both become a
// timeout of 0. A history that is empty, missing or no array, or a delay that is a fraction or too
// large, leaves the delay unset but keeps the node. Only a missing or non-string name drops the
// entry.
TEST(TrayNodes, NodeFromProxyEntryTakesTheLastHistoryDelay) {
    struct Case {
        json entry;
        std::optional<TrayNode> node;
    };
    const std::vector<Case> cases = {
        {json{{"name", "HK"}, {"history", json::array({{{"delay", 80}}, {{"delay", 123}}})}},
         TrayNode{"HK", {Kind::Measured, 123}}},
        {json{{"name", "HK"}, {"history", json::array({{{"delay", 0}}})}}, TrayNode{"HK", {Kind::Timeout, 0}}},
        {json{{"name", "HK"}, {"history", json::array({{{"delay", -5}}})}}, TrayNode{"HK", {Kind::Timeout, 0}}},
        {json{{"name", "HK"}, {"history", json::array()}}, TrayNode{"HK", {}}},
        {json{{"name", "HK"}, {"history", json::object()}}, TrayNode{"HK", {}}},
        {json{{"name", "HK"}, {"history", json::array({{{"delay", 1.5}}})}}, TrayNode{"HK", {}}},
        {json{{"name", "HK"}, {"history", json::array({{{"delay", 18446744073709551615ull}}})}}, TrayNode{"HK", {}}},
        {json{{"name", "HK"}}, TrayNode{"HK", {}}},
        {json{{"name", 5}}, std::nullopt},
        {json{{"history", json::array()}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(node_from_proxy_json(c.entry), c.node) << c.entry.dump();
}

TEST(TrayNodes, LabelsAndIds) {
    // The second argument is the selected node's name: a match gets the check mark, any other node
    // three spaces. An unset delay adds no suffix.
    EXPECT_EQ(node_label({"HK", {Kind::Measured, 123}}, "JP"), "   HK — 123ms");
    EXPECT_EQ(node_label({"HK", {Kind::Timeout, 0}}, "HK"), "✓ HK — timeout");
    EXPECT_EQ(node_label({"HK", {}}, "HK"), "✓ HK");
    EXPECT_EQ(node_label({"HK", {}}, ""), "   HK");

    // The id is the prefix plus the name's UTF-8 bytes in lower-case hex, so "abc" gives 61 62 63.
    // Any name thus becomes plain ASCII and can be read back from a click.
    EXPECT_EQ(node_item_id("abc"), "win_node_616263");
    EXPECT_EQ(node_item_id("香港"), "win_node_e9a699e6b8af");
    EXPECT_EQ(decode_node_item_id("win_node_616263"), "abc");
    // Decoding accepts upper-case digits although encoding writes lower-case ones.
    EXPECT_EQ(decode_node_item_id("win_node_E9A699E6B8AF"), "香港");
    EXPECT_EQ(decode_node_item_id("win_node_"), "");
    EXPECT_EQ(decode_node_item_id("win_node_61626"), std::nullopt);  // odd number of digits
    EXPECT_EQ(decode_node_item_id("win_node_6g"), std::nullopt);     // not hex
    EXPECT_EQ(decode_node_item_id("win_node_ff"), std::nullopt);     // not UTF-8
    // The bytes c0 af would spell "/" in two bytes; UTF-8 allows only the shortest form, so the id
    // is refused.
    EXPECT_EQ(decode_node_item_id("win_node_c0af"), std::nullopt);   // overlong
    // The speed test item shares the start "win_" but is no node, so a click on it must not decode
    // to a name.
    EXPECT_EQ(decode_node_item_id("win_speed_test"), std::nullopt);
    EXPECT_EQ(decode_node_item_id("node_616263"), std::nullopt);
}

// A takes its new 10. B and D are absent from the map and C is reported as 0, so all three time
// out, even though B and C had measured values. Z matches no node and is not added.
TEST(TrayNodes, DelaysReplaceEveryNodeAndMissingOnesTimeOut) {
    std::vector<TrayNode> nodes = {{"A", {}}, {"B", {Kind::Measured, 50}}, {"C", {Kind::Measured, 70}}, {"D", {}}};
    apply_node_delays(nodes, LatencyMap{{"A", 10}, {"C", 0}, {"Z", 5}});
    EXPECT_EQ(nodes, (std::vector<TrayNode>{{"A", {Kind::Measured, 10}},
                                            {"B", {Kind::Timeout, 0}},
                                            {"C", {Kind::Timeout, 0}},
                                            {"D", {Kind::Timeout, 0}}}));

    EXPECT_EQ(parse_latency_map(R"({"A": 10, "B": 0})"), (LatencyMap{{"A", 10}, {"B", 0}}));
    // One bad value rejects the whole map; the valid "A" is not kept.
    EXPECT_FALSE(parse_latency_map(R"({"A": 10, "B": "x"})").has_value());
    EXPECT_FALSE(parse_latency_map(R"({"A": 1.5})").has_value());
    EXPECT_FALSE(parse_latency_map("[]").has_value());
    EXPECT_FALSE(parse_latency_map("").has_value());
}

TEST(TrayNodes, GroupDelayPathEncodesTheGroupAndAsksUrlBeforeTimeout) {
    EXPECT_EQ(group_delay_path("Proxy"),
              "/group/Proxy/delay?url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204&timeout=5000");
    // The group name is a single path segment. Left as they are, "/" would split it, "?" would
    // start the query and "#" would cut off the rest; "%" becomes %25 so that it is not read as an
    // escape.
    EXPECT_EQ(group_delay_path("a/b %?#c"),
              "/group/a%2Fb%20%25%3F%23c/delay?url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204&"
              "timeout=5000");
    EXPECT_EQ(group_delay_path("节点"),
              "/group/%E8%8A%82%E7%82%B9/delay?url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204&"
              "timeout=5000");
}

TEST(TrayNodes, RebuildReplacesTheSubmenuWhole) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path data = fs::temp_directory_path() / ("velq-tray-nodes-" + std::to_string(::getpid()));
    shell::HeadlessApp headless(shell::AppConfig{.identifier = "test.tray-nodes"});
    auto app = headless.app();
    app.register_state(config::build_app_state(data));
    clash::testing::install_fake_seams(app);
    auto tray = std::make_shared<shell::TrayIcon>(
        shell::TrayConfig{.id = "main-tray",
                          .menu = {shell::MenuEntry::item("show", "显示主界面"),
                                   shell::MenuEntry::submenu("nodes", "节点", {})}});

    // No tray yet: nothing to change, only a warning.
    rebuild_nodes_submenu(app, {{"A", {}}}, "A");
    // From here on the rebuild finds the tray through the application state.
    app_state(app).tray_menu.set(tray);

    rebuild_nodes_submenu(app, {{"A", {Kind::Measured, 12}}, {"B", {}}}, "B");
    auto nodes = tray->find_top("nodes");
    ASSERT_TRUE(nodes.has_value());
    // Two fixed entries, the speed test and a separator, then one item for each node in the order
    // given. The id of "A" ends in 41, its byte in hex.
    ASSERT_EQ(nodes->children.size(), 4u);
    EXPECT_EQ(nodes->children[0], shell::MenuEntry::item("win_speed_test", "⚡ 延迟测速"));
    EXPECT_EQ(nodes->children[1].kind, shell::MenuKind::Separator);
    EXPECT_EQ(nodes->children[2], shell::MenuEntry::item("win_node_41", "   A — 12ms"));
    EXPECT_EQ(nodes->children[3], shell::MenuEntry::item("win_node_42", "✓ B"));

    // An empty list removes both node items and leaves the two fixed entries, so a rebuild
    // replaces the children and does not append to them.
    rebuild_nodes_submenu(app, {}, "");
    nodes = tray->find_top("nodes");
    ASSERT_EQ(nodes->children.size(), 2u);
    EXPECT_EQ(nodes->children[0].id, "win_speed_test");
}

}  // namespace
}  // namespace velq::lib
