/*
 * Checks the rules that turn a profile's groups and the core's live proxy map into a selection, a
 * home node, a list of group resets and a core mode text. The first tests call these functions on
 * hand-written maps, without a core. The last two run the whole reading path against a scripted
 * HTTP core, a profile file and a settings file, and use the directly built selection as the
 * expected result. They also check when a kept answer may be handed out again.
 */
#include "proxy_mode/selection.hpp"

#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/test_http_server.hpp"
#include "framework/files.hpp"
#include "framework/runtime/runtime.hpp"
#include "proxy_mode/mode_switch.hpp"
#include "support.hpp"

namespace velq::proxy_mode {
namespace {

using records::ProxyMode;
using records::ProxySelection;
using Json = nlohmann::json;

// A live entry carries no name of its own here; the map key is the name, and the selection adds it
// to the entry.
Json node(const char* type = "Http") { return {{"type", type}}; }
// Without now the field is left out altogether, as opposed to being present and null.
Json group(const char* type, std::vector<std::string> all, const char* now = nullptr) {
    Json g = {{"type", type}, {"all", all}};
    if (now) g["now"] = now;
    return g;
}

// A live map: two nodes in "Small", three in "Big", a select group of groups, a select group
// whose live type is not Selector, GLOBAL over everything.
Json live_map() {
    // Fake and Auto list a twice, giving five entries, so they would win the main group if their
    // type were not looked at. Big currently stands at DIRECT, which is not among its own members.
    return {
        {"a", node()},
        {"b", node("Socks5")},
        {"c", node("Vmess")},
        {"d", node()},
        {"DIRECT", node("Direct")},
        {"Small", group("Selector", {"a", "b", "DIRECT"}, "b")},
        {"Big", group("Selector", {"Small", "c", "d", "a"}, "DIRECT")},
        {"Twin", group("Selector", {"c", "d", "b"}, "c")},
        {"Groups", group("Selector", {"Small", "Big", "DIRECT"}, "Small")},
        {"Fake", group("URLTest", {"a", "b", "c", "d", "a"}, "a")},
        {"Auto", group("URLTest", {"a", "b", "c", "d", "a"}, "a")},
        {"GLOBAL", group("Selector", {"DIRECT", "a", "b", "c", "d", "Small"}, "c")},
    };
}

// Tests pick entries by position: 0 Groups, 1 Fake, 2 Auto, 4 Big, 5 Twin. Keep the order when
// adding a group. Missing has no entry in the live map, so it covers a profile group that the core
// does not know.
std::vector<ConfigGroup> profile() {
    return {{"Groups", "select", {"Small", "Big"}},
            {"Fake", "select", {"a", "b", "c", "d"}},  // live type URLTest
            {"Auto", "url-test", {"a", "b", "c", "d"}},
            {"Small", "select", {"a", "b"}},
            {"Big", "SELECT", {"Small", "c", "d", "a"}},
            {"Twin", "select", {"c", "d", "b"}},
            {"Missing", "select", {"a"}}};
}

// at() throws if a node has no name, so such a node ends the test instead of being passed over.
std::vector<std::string> names_of(const ProxySelection& s) {
    std::vector<std::string> out;
    for (const Json& n : s.nodes) out.push_back(n.at("name").get<std::string>());
    return out;
}

TEST(Selection, MainGroupIsTheFirstSelectorWithTheMostConcreteNodes) {
    const Json map = live_map();
    // Big and Twin both have three; Big comes first in the profile and its type is written
    // in capitals. Fake and Auto have more but are not select/Selector; Groups has none.
    EXPECT_EQ(find_main_group(profile(), map), "Big");

    // With Twin ahead of Big the tie at three nodes goes the other way, which shows that profile
    // order decides and not the name or the order of the live map.
    std::vector<ConfigGroup> swapped = {profile()[5], profile()[4]};
    EXPECT_EQ(find_main_group(swapped, map), "Twin");

    // Groups has no concrete node, and Fake and Auto fail on type, so there is no main group
    // rather than a second-best one.
    EXPECT_EQ(find_main_group({profile()[0], profile()[1], profile()[2]}, map), std::nullopt);
    EXPECT_EQ(find_main_group({}, map), std::nullopt);
    // Profile groups alone are not enough; without live entries there is nothing to count.
    EXPECT_EQ(find_main_group(profile(), Json::object()), std::nullopt);
}

// Builds the three modes from the same input. Smart works on the main group and global on GLOBAL;
// advanced has no selector, and so neither a selected name nor nodes.
TEST(Selection, SelectorNodesAndSelectedFollowTheMode) {
    const Json map = live_map();

    const ProxySelection smart = build_proxy_selection(ProxyMode::Smart, profile(), map);
    EXPECT_EQ(smart.mode, ProxyMode::Smart);
    EXPECT_EQ(smart.main_group, "Big");
    EXPECT_EQ(smart.selector, "Big");
    EXPECT_EQ(smart.selected, "DIRECT") << "taken as the core reports it, even when not a node";
    // Big lists Small, c, d, a. Small is a group and drops out, and the rest keep the group's
    // order.
    EXPECT_EQ(names_of(smart), (std::vector<std::string>{"c", "d", "a"}));
    EXPECT_EQ(smart.nodes[0], Json({{"type", "Vmess"}, {"name", "c"}}));

    const ProxySelection global = build_proxy_selection(ProxyMode::Global, profile(), map);
    EXPECT_EQ(global.main_group, "Big");
    EXPECT_EQ(global.selector, "GLOBAL");
    EXPECT_EQ(global.selected, "c");
    // DIRECT and Small are dropped from GLOBAL's six members, which leaves the four nodes.
    EXPECT_EQ(names_of(global), (std::vector<std::string>{"a", "b", "c", "d"}));

    const ProxySelection advanced = build_proxy_selection(ProxyMode::Advanced, profile(), map);
    EXPECT_EQ(advanced.main_group, "Big");
    EXPECT_EQ(advanced.selector, std::nullopt);
    EXPECT_EQ(advanced.selected, std::nullopt);
    EXPECT_TRUE(advanced.nodes.empty());

    // The selector is named GLOBAL from the mode alone, even when the core has no such group; what
    // would be read from it stays empty.
    Json no_global = map;
    no_global.erase("GLOBAL");
    const ProxySelection bare = build_proxy_selection(ProxyMode::Global, profile(), no_global);
    EXPECT_EQ(bare.selector, "GLOBAL");
    EXPECT_EQ(bare.selected, std::nullopt);
    EXPECT_TRUE(bare.nodes.empty());

    // An empty text is still a text and is passed on as it is, while the number 4 counts as no
    // selection.
    Json empty_now = map;
    empty_now["Big"]["now"] = "";
    EXPECT_EQ(build_proxy_selection(ProxyMode::Smart, profile(), empty_now).selected, "");
    empty_now["Big"]["now"] = 4;
    EXPECT_EQ(build_proxy_selection(ProxyMode::Smart, profile(), empty_now).selected, std::nullopt);

    // By name: the same selection, each node only its name.
    for (ProxyMode mode : {ProxyMode::Smart, ProxyMode::Global, ProxyMode::Advanced}) {
        const ProxySelection whole = build_proxy_selection(mode, profile(), map);
        ProxySelection named = build_proxy_selection_by_name(mode, profile(), map);
        EXPECT_EQ(names_of(named), names_of(whole));
        for (const Json& node : named.nodes) EXPECT_EQ(node.size(), 1u) << node.dump();
        // Once the names are known to match, the whole nodes are copied in so that one comparison
        // covers the remaining fields.
        named.nodes = whole.nodes;
        EXPECT_EQ(records::proxy_selection_to_json(named), records::proxy_selection_to_json(whole));
    }
}

// Having no main group is a failure in smart mode if the map holds concrete nodes, because they
// exist but cannot be reached through a selector. Building the selection does not fail by itself;
// the separate check does.
TEST(Selection, SmartWithoutMainGroupFailsOnlyWhenConcreteNodesExist) {
    const std::vector<ConfigGroup> only_groups = {{"Groups", "select", {}}};
    const Json map = live_map();
    const ProxySelection none = build_proxy_selection(ProxyMode::Smart, only_groups, map);
    EXPECT_EQ(none.main_group, std::nullopt);
    EXPECT_EQ(none.selector, std::nullopt);
    EXPECT_EQ(none.selected, std::nullopt);
    EXPECT_TRUE(none.nodes.empty());
    auto refused = check_smart_selector(none, map);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no selector containing concrete nodes is available for smart mode");

    // The map holds built-in entries and GLOBAL but no concrete node, so smart mode is accepted
    // without a selector. The direct-only profile relies on this.
    const Json direct_only = {{"DIRECT", node("Direct")},
                              {"REJECT", node("Reject")},
                              {"GLOBAL", group("Selector", {"DIRECT", "REJECT"}, "DIRECT")}};
    EXPECT_TRUE(check_smart_selector(build_proxy_selection(ProxyMode::Smart, {}, direct_only), direct_only));
    // Global mode does not need a main group, so the same profile that smart mode refuses is
    // accepted here.
    EXPECT_TRUE(check_smart_selector(build_proxy_selection(ProxyMode::Global, only_groups, map), map));
    EXPECT_TRUE(check_smart_selector(build_proxy_selection(ProxyMode::Smart, profile(), map), map));
}

// The usual order is the saved name, then the node currently selected, then the first node, where
// a name counts if it is among the selector's nodes. Going from advanced to smart, the current
// node comes before the saved one, which keeps what the user picked by hand.
TEST(Selection, HomeNodeChoice) {
    ProxySelection s;
    s.mode = ProxyMode::Smart;
    s.selector = "Big";
    // The first node c, the selected d and the saved a are three different names, so the answer
    // shows which rule chose it.
    s.nodes = {{{"name", "c"}}, {{"name", "d"}}, {{"name", "a"}}};

    struct Case {
        const char* name;
        std::optional<std::string> selected;
        Json settings;
        // The mode in force before the switch; the mode being switched to is s.mode.
        ProxyMode previous;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"saved home wins on a re-application", "d", {{"homeProxy", "a"}}, ProxyMode::Smart, "a"},
        {"saved home wins from global", "d", {{"homeProxy", "a"}}, ProxyMode::Global, "a"},
        {"current node wins from advanced", "d", {{"homeProxy", "a"}}, ProxyMode::Advanced, "d"},
        {"from advanced, no current node: saved", "DIRECT", {{"homeProxy", "a"}}, ProxyMode::Advanced, "a"},
        {"currentProxy when homeProxy absent", "d", {{"currentProxy", "a"}}, ProxyMode::Smart, "a"},
        {"homeProxy not a text: currentProxy", "d", {{"homeProxy", 1}, {"currentProxy", "a"}}, ProxyMode::Smart, "a"},
        {"gone homeProxy does not fall back to currentProxy",
         "d",
         {{"homeProxy", "gone"}, {"currentProxy", "a"}},
         ProxyMode::Smart,
         "d"},
        {"selected DIRECT is ignored: first node", "DIRECT", Json::object(), ProxyMode::Smart, "c"},
        {"nothing selected: first node", std::nullopt, {{"homeProxy", "gone"}}, ProxyMode::Global, "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.selected = c.selected;
        EXPECT_EQ(choose_home_proxy(s, c.settings, c.previous), c.chosen);
    }

    // The previous mode is advanced again, but the target is global: the saved a wins over the
    // selected d.
    ProxySelection global = s;
    global.mode = ProxyMode::Global;
    global.selected = "d";
    EXPECT_EQ(choose_home_proxy(global, {{"homeProxy", "a"}}, ProxyMode::Advanced), "a")
        << "the current-node preference is only for advanced to smart";

    // A saved name is not taken on trust: without nodes to match it against there is no home node.
    ProxySelection empty = s;
    empty.nodes.clear();
    EXPECT_EQ(choose_home_proxy(empty, {{"homeProxy", "a"}}, ProxyMode::Smart), std::nullopt);
    // A node whose name is not text cannot be chosen, not even as the first one.
    empty.nodes = {{{"name", 5}}};
    EXPECT_EQ(choose_home_proxy(empty, Json::object(), ProxyMode::Smart), std::nullopt);
}

// Main is skipped as the main group. Auto and Back are unpinned whatever they stand at. Media
// stands at b and goes back to its first member a; Same already stands there. Provided lists no
// members in the profile, so the live list gives its default b. Gone is not live, ProvidedEmpty
// has no member at all, and Balance and the Auto entry without a type are of no kind that is
// reset.
TEST(SmartResets, PlansDefaultsAndUnpinsInProfileOrder) {
    const Json map = {
        {"a", node()},
        {"b", node()},
        {"Main", group("Selector", {"a", "b"}, "b")},
        {"Auto", group("URLTest", {"a", "b"}, "a")},
        {"Back", group("Fallback", {"a", "b"}, "b")},
        {"Media", group("Selector", {"a", "b"}, "b")},
        {"Same", group("Selector", {"a", "b"}, "a")},
        {"Provided", group("Selector", {"b", "a"}, "a")},
        {"ProvidedEmpty", group("Selector", {}, nullptr)},
        {"Balance", group("LoadBalance", {"a", "b"})},
    };
    const std::vector<ConfigGroup> groups = {
        {"Main", "select", {"a", "b"}},     {"Auto", "url-test", {"a", "b"}},
        {"Gone", "url-test", {"a"}},        {"Back", "Fallback", {"a", "b"}},
        {"Media", "select", {"a", "b"}},    {"Same", "select", {"a", "b"}},
        {"Provided", "select", {}},         {"ProvidedEmpty", "select", {}},
        {"Balance", "load-balance", {"a"}}, {"Auto", "", {}},
    };
    auto plan = plan_smart_group_resets(groups, map, std::string("Main"));
    ASSERT_TRUE(plan) << plan.error();
    // A reset without a name removes a pin, seen as a DELETE in the mode switch tests; one with a
    // name puts that member into the group.
    const std::vector<GroupReset> expected = {{"Auto", std::nullopt},
                                              {"Back", std::nullopt},
                                              {"Media", "a"},
                                              {"Provided", "b"}};
    EXPECT_EQ(*plan, expected);

    // With no main group named, Main is treated like the other select groups: it stands at b, its
    // first member is a, and it heads the plan.
    auto with_main = plan_smart_group_resets(groups, map, std::nullopt);
    ASSERT_TRUE(with_main);
    EXPECT_EQ(with_main->front(), (GroupReset{"Main", "a"}));
}

// One bad group fails the whole plan, so a caller gets no partial list to send. Auto comes first
// in each plan and is not in the map; it is passed over, so the error belongs to the group after
// it.
TEST(SmartResets, FailuresEndThePlan) {
    const Json map = {{"a", node()},
                      {"NoAll", {{"type", "Selector"}, {"now", "a"}}},
                      {"Empty", group("Selector", {}, nullptr)},
                      {"Other", group("Selector", {"a"}, "a")}};
    struct Case {
        ConfigGroup group;
        const char* error;
    };
    // NoAll has a live entry but no member list. Empty has a list without the wanted a. In Other
    // the first profile member x is missing, and the plan fails rather than trying a, which is
    // there.
    const Case cases[] = {
        {{"NoAll", "select", {"a"}}, "missing members: NoAll"},
        {{"Empty", "select", {"a"}}, "default proxy unavailable in Empty: a"},
        {{"Other", "select", {"x", "a"}}, "default proxy unavailable in Other: x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto plan = plan_smart_group_resets({{"Auto", "url-test", {}}, c.group}, map, std::nullopt);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), c.error);
    }
}

// The flag says whether there are concrete nodes. Without them the mode no longer matters and the
// text is "Direct". Smart and advanced share "Rule", so the core alone cannot tell these two
// apart.
TEST(CoreMode, DirectWithoutNodesElseGlobalOrRule) {
    EXPECT_EQ(core_mode_text(ProxyMode::Smart, true), "Rule");
    EXPECT_EQ(core_mode_text(ProxyMode::Advanced, true), "Rule");
    EXPECT_EQ(core_mode_text(ProxyMode::Global, true), "Global");
    for (ProxyMode m : {ProxyMode::Smart, ProxyMode::Global, ProxyMode::Advanced}) {
        EXPECT_EQ(core_mode_text(m, false), "Direct");
    }
}

// A core whose /proxies answer the test sets, and a mode context that asks it, with a profile
// reader on the stamp clock the test holds.
class ScriptedCore {
public:
    // Without an answer the core replies with the JSON value null until answer_with() is called.
    explicit ScriptedCore(testing::Files files, Json answer = {}) : stamps(files), answer_(std::move(answer)) {}

    // Must stay above profiles, whose initialiser takes its clock from here; members are
    // initialised in the order they are declared.
    testing::StampClock stamps;
    const std::shared_ptr<ProfileReader> profiles = std::make_shared<ProfileReader>(stamps.clock());

    // Takes the mutex that the request handler takes too, so a reply is built from the old value
    // or the new one, not from a half-moved one.
    void answer_with(Json value) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(value);
    }

    // Contexts from one core share its profile reader, so what the reader keeps lasts across
    // calls. The target is this object's server, so a context is of use only while the core lives.
    ModeContext context(const std::filesystem::path& data_dir, const std::filesystem::path& config) const {
        ModeContext ctx;
        ctx.data_dir = data_dir;
        ctx.config_path = config;
        ctx.secret = "s";
        ctx.target = commands::ControllerTarget(server_.base_url(), std::chrono::seconds(5));
        ctx.profiles = profiles;
        return ctx;
    }

private:
    std::mutex mutex_;
    Json answer_;
    // Declared last, so the mutex and the answer exist before the handler can run and are
    // destroyed after the server. The reply is a 200 with the same body whatever path is asked
    // for.
    test::TestHttpServer server_{[this](const test::SeenRequest&) {
        std::lock_guard lock(mutex_);
        return test::Reply::json(200, answer_.dump());
    }};
};

// The selection of the saved mode from the profile file and the core's answer is the one built
// from a fresh parse of that profile and the same answer: node entries come out whole, a name
// the group lists twice twice, and the groups follow each rewrite of the profile.
TEST(CurrentSelection, EqualsTheSelectionBuiltFromAFreshReadOfTheProfile) {
    testing::ScratchDir dir;
    const auto config = dir / "clash-configs" / "config.yaml";
    std::filesystem::create_directories(config.parent_path());
    // Each profile replaces the last through a rename: read afresh whether settled or not.
    ScriptedCore core(testing::Files::just_written);
    const ModeContext ctx = core.context(dir.path(), config);
    const auto answer_with = [&](Json value) { core.answer_with(std::move(value)); };
    rt::Runtime runtime;

    // In smart mode Big yields c, a, d, a, c: Small is dropped and the repeats stay, in order.
    // GLOBAL yields a, a, b, a.
    Json repeats = live_map();
    repeats["Big"]["all"] = {"Small", "c", "a", "d", "a", "c"};
    repeats["GLOBAL"]["all"] = {"a", "a", "b", "DIRECT", "a"};
    Json odd_entries = live_map();
    odd_entries["d"] = 5;  // not an object: not a node
    odd_entries["c"] = Json::object();
    const char* const groups_text =
        "proxy-groups:\n"
        "  - {name: Groups, type: select, proxies: [Small, Big]}\n"
        "  - {name: Fake, type: select, proxies: [a, b, c, d]}\n"
        "  - {name: Small, type: select, proxies: [a, b]}\n"
        "  - {name: Big, type: SELECT, proxies: [Small, c, d, a]}\n"
        "  - {name: Twin, type: select, proxies: [c, d, b]}\n";
    // Twin and Big have three concrete nodes each, so putting Twin first moves the main group from
    // Big to Twin with the same live map.
    const char* const twin_first =
        "proxy-groups:\n"
        "  - {name: Twin, type: select, proxies: [c, d, b]}\n"
        "  - {name: Big, type: select, proxies: [Small, c, d, a]}\n";
    struct Case {
        const char* name;
        const char* profile;
        Json proxies;
    };
    const Case cases[] = {
        {"the live map", groups_text, live_map()},
        {"names listed more than once", groups_text, repeats},
        {"entries that are not whole nodes", groups_text, odd_entries},
        {"the profile rewritten: another main group", twin_first, live_map()},
        {"no groups in the profile", "proxies: []\n", live_map()},
        {"an empty map", groups_text, Json::object()},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(files::replace_file(config, c.profile, "save.tmp").has_value());
        answer_with({{"proxies", c.proxies}});
        // Parses the same text from memory, apart from the file and the reader, so an outdated
        // reading by the reader would show as a difference.
        const auto groups = read_proxy_config(c.profile);
        ASSERT_TRUE(groups) << groups.error();
        for (ProxyMode mode : {ProxyMode::Smart, ProxyMode::Global, ProxyMode::Advanced}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::string(records::proxy_mode_name(mode)));
            // The mode reaches the selection through the settings file; the context carries none.
            testing::write_settings(dir.path(), {{"proxyMode", records::proxy_mode_to_value(mode)}});
            auto current = runtime.block_on(current_proxy_selection(ctx));
            ASSERT_TRUE(current) << current.error();
            const ProxySelection fresh = build_proxy_selection(mode, *groups, c.proxies);
            EXPECT_EQ(records::proxy_selection_to_json(*current), records::proxy_selection_to_json(fresh));
        }
    }

    // The key is "proxy", not "proxies": a valid JSON reply without the expected object gives the
    // same text a mode switch answers.
    answer_with({{"proxy", Json::object()}});
    auto none = runtime.block_on(current_proxy_selection(ctx));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "mihomo returned no proxies");
}

// A poll that finds the core's answer, the profile and the saved mode as the last one did gets the
// last answer itself; a change of any one of them gets the answer built afresh.
TEST(CurrentSelection, KeptAnswerIsGivenOnlyWhileNothingChanged) {
    testing::ScratchDir dir;
    const auto config = dir / "clash-configs" / "config.yaml";
    std::filesystem::create_directories(config.parent_path());
    const char* const groups_text =
        "proxy-groups:\n"
        "  - {name: Small, type: select, proxies: [a, b]}\n"
        "  - {name: Big, type: select, proxies: [Small, c, d, a]}\n";
    const char* const twin_first =
        "proxy-groups:\n"
        "  - {name: Twin, type: select, proxies: [c, d, b]}\n"
        "  - {name: Big, type: select, proxies: [Small, c, d, a]}\n";
    // The profile's reading is kept only once settled, which a new profile is at once here.
    ScriptedCore core(testing::Files::settled, Json{{"proxies", live_map()}});
    const ModeContext ctx = core.context(dir.path(), config);
    const auto answer_with = [&](Json value) { core.answer_with(std::move(value)); };
    rt::Runtime runtime;
    ASSERT_TRUE(files::replace_file(config, groups_text, "save.tmp").has_value());
    testing::write_settings(dir.path(), {{"proxyMode", "smart"}});

    // Both Big and GLOBAL move, so the core's answer makes a visible difference in smart mode and
    // in global mode alike.
    Json moved = live_map();
    moved["Big"]["now"] = "c";
    moved["GLOBAL"]["now"] = "a";
    // The changes add up from row to row. profile, mode and proxies describe the full state after
    // the change, not just the part that apply touched, so the rows cannot be reordered without
    // changing them.
    struct Change {
        const char* name;
        std::function<void()> apply;
        const char* profile;
        ProxyMode mode;
        Json proxies;
    };
    const Change changes[] = {
        {"the core's answer",
         [&] {
             answer_with({{"proxies", moved}});
         },
         groups_text, ProxyMode::Smart, moved},
        {"the profile", [&] { ASSERT_TRUE(files::replace_file(config, twin_first, "save.tmp").has_value()); },
         twin_first, ProxyMode::Smart, moved},
        {"the saved mode",
         [&] {
             testing::write_settings(dir.path(), {{"proxyMode", records::proxy_mode_to_value(ProxyMode::Global)}});
         },
         twin_first, ProxyMode::Global, moved},
        {"the core's answer back as it was",
         [&] {
             answer_with({{"proxies", live_map()}});
         },
         twin_first, ProxyMode::Global, live_map()},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        auto before = runtime.block_on(current_selection_answer(ctx));
        ASSERT_TRUE(before) << before.error();
        auto again = runtime.block_on(current_selection_answer(ctx));
        ASSERT_TRUE(again) << again.error();
        // Compares addresses: an equal answer built a second time would not pass.
        EXPECT_EQ(again->get(), before->get());

        // An ASSERT inside one of these functions leaves that function but not the loop, so the
        // checks below still run after a failed write.
        c.apply();
        auto after = runtime.block_on(current_selection_answer(ctx));
        ASSERT_TRUE(after) << after.error();
        const auto groups = read_proxy_config(c.profile);
        ASSERT_TRUE(groups) << groups.error();
        const ProxySelection fresh = build_proxy_selection(c.mode, *groups, c.proxies);
        // Makes sure the change can be seen in the text at all; otherwise an old answer handed out
        // again could pass the comparison with the fresh build.
        EXPECT_NE((*after)->text, (*before)->text);
        EXPECT_EQ((*after)->text, records::proxy_selection_to_json(fresh));
        EXPECT_EQ((*after)->selection, fresh);
    }
}

}  // namespace
}  // namespace velq::proxy_mode
