/*
 * Checks the update check and the updater beneath it without touching the network. FakeEndpoints
 * stands in for the fetch function and keeps a log, so the tests can tell both what was answered
 * and which addresses were asked, in order. The outcomes fall into two groups: settings that can't
 * give an updater reject the call, while endpoints that fail give a normal answer with available
 * false and an error text. The last tests go below the command, to installing and to version
 * comparison.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/update.hpp"
#include "framework/runtime/runtime.hpp"
#include "lib/app_context.hpp"

namespace velq::commands {
namespace {

using nlohmann::json;

// Answers from a fixed table and notes every address asked.
struct FakeEndpoints {
    // An address absent from this table counts as unreachable, so a case lists just the endpoints
    // that reply.
    std::map<std::string, std::expected<std::string, std::string>> answers;
    std::vector<std::string> asked;

    // The returned function holds a pointer to this object, so the object has to outlive each
    // check that uses it.
    updater::Fetch fetch() {
        return [this](const std::string& url) -> std::expected<std::string, std::string> {
            // Noted before the lookup, so that addresses which fail appear in the log too.
            asked.push_back(url);
            auto it = answers.find(url);
            if (it == answers.end()) return std::unexpected("connection refused: " + url);
            return it->second;
        };
    }
};

// Reads the settings through the same context builder as the application, not from a copy kept in
// the test. A context without an updater section gives a null JSON value.
json shipped_updater_settings() {
    auto ctx = lib::build_app_context(lib::WEB_ASSET_TABLE);
    EXPECT_TRUE(ctx) << ctx.error();
    auto it = ctx->config.plugins.find("updater");
    return it == ctx->config.plugins.end() ? json() : it->second;
}

TEST(CheckForUpdate, ShippedSettingsRejectWithoutSendingAnything) {
    const json settings = shipped_updater_settings();
    EXPECT_EQ(settings, (json{{"endpoints", json::array()}, {"pubkey", ""}}));
    FakeEndpoints endpoints;
    // An empty endpoint list, null settings and an empty object all have to end in the same
    // rejection.
    for (const json& s : {settings, json(), json::object()}) {
        auto answer = check_for_update_blocking(s, "3.0.10", endpoints.fetch());
        ASSERT_FALSE(answer.has_value()) << s;
        EXPECT_EQ(answer.error(), "Updater does not have any endpoints set.");
    }
    EXPECT_TRUE(endpoints.asked.empty());

    // The task form, as the dispatcher awaits it, with the real network fetch in place.
    rt::Runtime runtime;
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // two have different closure types and can't share one initializer list.
    for (auto* body :
         {+[] { return check_for_update(shipped_updater_settings(), "3.0.10"); }, +[] { return check_for_update(); }}) {
        auto answer = runtime.block_on(body());
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "Updater does not have any endpoints set.");
    }
}

TEST(CheckForUpdate, AnswersOfConfiguredEndpoints) {
    const std::string a = "https://updates.invalid/a.json";
    const std::string b = "https://updates.invalid/b.json";
    // The inner {a, b} stays a JSON array because its elements are plain strings. The library
    // makes an object only when each element is a pair that starts with a string.
    const json settings = {{"pubkey", ""}, {"endpoints", {a, b}}};
    struct Case {
        const char* name;
        std::map<std::string, std::expected<std::string, std::string>> answers;
        json expected;
        std::vector<std::string> asked;
    };
    // The first endpoint with a readable version ends the search, even when that version is not
    // newer: "v3.0.9" against 3.0.10 asks only a. Otherwise the next one is tried, and when all
    // fail the error gives the reason of the last. In "no version", a has no such key and b holds
    // the number 3, which is not a string, so the message names b.
    const std::vector<Case> cases = {
        {"newest running", {{a, R"({"version": "3.0.10"})"}}, json{{"available", false}}, {a}},
        {"older published", {{a, R"({"version": "v3.0.9"})"}}, json{{"available", false}}, {a}},
        {"newer published",
         {{a, R"({"version": "3.1.0", "notes": "x"})"}},
         json{{"available", true}, {"version", "3.1.0"}},
         {a}},
        {"first unreachable, second answers",
         {{b, R"({"version": "3.0.11"})"}},
         json{{"available", true}, {"version", "3.0.11"}},
         {a, b}},
        {"unreadable then unreachable",
         {{a, "<html>"}},
         json{{"available", false},
              {"error", "Could not fetch a valid release from the update endpoints: connection refused: " + b}},
         {a, b}},
        {"no version",
         {{a, R"({"name": "x"})"}, {b, R"({"version": 3})"}},
         json{{"available", false},
              {"error", "Could not fetch a valid release from the update endpoints: the release answer of " + b +
                            " has no version"}},
         {a, b}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, so the log starts empty and the order can be compared
        // exactly.
        FakeEndpoints endpoints{c.answers, {}};
        auto answer = check_for_update_blocking(settings, "3.0.10", endpoints.fetch());
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, c.expected);
        EXPECT_EQ(endpoints.asked, c.asked);
    }
    // Keys come out in alphabetical order.
    EXPECT_EQ(update_check_answer({updater::CheckResult::Kind::Failed, {}, "e"}).dump(),
              R"({"available":false,"error":"e"})");
}

TEST(CheckForUpdate, SettingsThatCannotBuildAnUpdater) {
    FakeEndpoints endpoints;
    // Each entry breaks one rule and has its own message. The pubkey entry has no endpoints
    // either, yet reports the key, so types are checked before the endpoint list is found to be
    // empty.
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"endpoints", {"http://updates.invalid/a.json"}}},
         "Updater endpoint is not an https address: http://updates.invalid/a.json"},
        {json{{"endpoints", "https://updates.invalid/a.json"}}, "updater endpoints must be a list"},
        {json{{"pubkey", 1}}, "updater pubkey must be a string"},
        {json::array(), "updater settings must be an object"},
    };
    for (const auto& [settings, error] : cases) {
        auto answer = check_for_update_blocking(settings, "3.0.10", endpoints.fetch());
        ASSERT_FALSE(answer.has_value()) << settings;
        EXPECT_EQ(answer.error(), error);
    }
    // Settings are judged before the first fetch, so one bad address stops the check with nothing
    // sent.
    EXPECT_TRUE(endpoints.asked.empty());
}

TEST(Updater, RefusesToInstallWithoutAKey) {
    // Building and installing are separate gates: the build succeeds here, and the refusal comes
    // only from download_and_install, with its own fixed error.
    auto unkeyed = updater::Updater::build({"", {"https://updates.invalid/a.json"}}, "3.0.10");
    ASSERT_TRUE(unkeyed) << unkeyed.error();
    auto refused = unkeyed->download_and_install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), updater::kNoKeyError);

    auto keyed = updater::Updater::build({"a-key", {"https://updates.invalid/a.json"}}, "3.0.10");
    ASSERT_TRUE(keyed);
    // Only the failure is checked here; the error text is left open.
    EXPECT_FALSE(keyed->download_and_install());
}

TEST(Updater, VersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // The result is the sign of a against b. Parts compare as numbers, so 10 is above 9 although
    // "10" sorts before "9" as text. A leading v and anything after a plus don't count, and a
    // pre-release ranks below its release.
    for (const Case& c : std::vector<Case>{{"3.0.10", "3.0.9", 1},
                                           {"3.0.10", "3.0.10", 0},
                                           {"v3.0.10", "3.0.10+build", 0},
                                           {"3.0.10-rc.1", "3.0.10", -1},
                                           {"2.99.99", "3.0.0", -1}}) {
        auto order = updater::compare_versions(c.a, c.b);
        ASSERT_TRUE(order) << c.a;
        EXPECT_EQ(*order, c.order) << c.a << " vs " << c.b;
    }
    // Exactly comparable versions need three numeric parts. With two parts, or a letter in one,
    // the result is empty and not a guess at an order.
    EXPECT_FALSE(updater::compare_versions("3.0", "3.0.0"));
    EXPECT_FALSE(updater::compare_versions("3.0.x", "3.0.0"));
}

}  // namespace
}  // namespace velq::commands
