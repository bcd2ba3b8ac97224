// The update flow with the core stopped (the hourly form never starts one), against the
// stand-in core as validator and a loopback subscription server. A forced update starts the core
// on its fixed ports, so the suite takes the core-ports lock.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clash/state/core_state.hpp"
#include "config/app_state/app_state.hpp"
#include "config/settings.hpp"
#include "subscription/core_config.hpp"
#include "support.hpp"

namespace velq::subscription_update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// The fixture, its documents and the file helpers.
using namespace testing;

constexpr std::string_view kDirect = " Using an empty configuration; all traffic is direct.";

TEST(CorePortsUpdateFlow, ScheduledRunInstallsTheAccountsSubscriptionWithoutStartingTheCore) {
    UpdateFixture f;
    f.write_working_config();
    write_file(f.config_path().parent_path() / "config.bak", "old backup");
    f.state().subscription_notice.set("an earlier notice");

    auto updated = f.update(UpdateTrigger::Scheduled);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_TRUE(*updated);

    const std::string config = read_file(f.config_path());
    EXPECT_NE(std::string::npos, config.find("node-2"));
    EXPECT_NE(std::string::npos, config.find("127.0.0.1:4788"));
    EXPECT_FALSE(fs::exists(f.update_path()));
    EXPECT_FALSE(fs::exists(f.config_path().parent_path() / "config.bak"));
    const json settings = config::load_settings_json(f.state().data_dir);
    EXPECT_EQ(f.config_path().string(), settings.at("currentProfile"));
    EXPECT_TRUE(settings.at("subscriptionUpdatedAt").is_number_unsigned());
    EXPECT_FALSE(f.state().subscription_notice.get().has_value());
    EXPECT_EQ(1, f.subscription_updates());
    EXPECT_EQ(1, f.account().fetches);
    ASSERT_TRUE(f.account().stored.has_value());
    EXPECT_EQ(f.sub_url(), f.account().stored->pc_sub);
    // The hourly run left the stopped core stopped and did not touch the connection.
    EXPECT_FALSE(f.core().lock()->core_child.has_value());
    EXPECT_EQ(0, f.proxy().call_count());
    EXPECT_TRUE(f.core().lifecycle_lock.try_lock().has_value());

    // The run stamped its download. A second run within a minute meets the throttle; the stamp is
    // moved to now so that a slow machine cannot turn the 60 seconds into 59.
    {
        auto& stamp = f.state().last_subscription_download;
        std::lock_guard lock(stamp.mutex);
        ASSERT_TRUE(stamp.instant.has_value());
        EXPECT_LE(*stamp.instant, std::chrono::steady_clock::now());
        stamp.instant = std::chrono::steady_clock::now();
    }
    auto again = f.update(UpdateTrigger::Forced);
    ASSERT_FALSE(again);
    EXPECT_EQ("Please wait 60 seconds before updating the subscription again.", again.error());
}

TEST(CorePortsUpdateFlow, GuardsAnswerBeforeAnythingIsAskedOrStamped) {
    UpdateFixture f;
    {
        std::lock_guard lock(f.account().mutex);
        f.account().is_signed_in = false;
    }
    auto scheduled = f.update(UpdateTrigger::Scheduled);
    ASSERT_TRUE(scheduled);
    EXPECT_FALSE(*scheduled);
    for (auto trigger : {UpdateTrigger::Command, UpdateTrigger::Forced}) {
        auto refused = f.update(trigger);
        ASSERT_FALSE(refused);
        EXPECT_EQ("please sign in before updating the subscription", refused.error());
    }
    {
        std::lock_guard lock(f.account().mutex);
        f.account().is_signed_in = true;
    }
    // Fresh with nodes: the command (not forced) has nothing to do.
    write_file(f.config_path(), testing::working_config(UpdateFixture::kSecret));
    auto skipped = f.update(UpdateTrigger::Command);
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(0, f.account().fetches);
    EXPECT_EQ(0u, f.downloads());

    f.state().core_state.shutting_down.store(true);
    auto shutting = f.update(UpdateTrigger::Forced);
    ASSERT_TRUE(shutting);
    EXPECT_FALSE(*shutting);
    f.state().core_state.shutting_down.store(false);
    // None of the above stamped the throttle.
    auto forced = f.update(UpdateTrigger::Forced);
    EXPECT_TRUE(forced) << forced.error();
}

TEST(CorePortsUpdateFlow, AddressChecksComeAfterTheStampAndABlankUrlMeansTheAccounts) {
    struct Case {
        std::string url;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ftp://127.0.0.1/sub", "subscription URL must use HTTP or HTTPS"},
        {"127.0.0.1/sub", "invalid subscription URL"},
        {"not a url at all", "invalid subscription URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        UpdateFixture f;
        auto refused = f.update(UpdateTrigger::Forced, c.url);
        ASSERT_FALSE(refused);
        EXPECT_EQ(c.error, refused.error());
        EXPECT_FALSE(fs::exists(f.config_path()));
        EXPECT_EQ(0, f.account().fetches);
        auto retry = f.update(UpdateTrigger::Forced, f.sub_url());
        ASSERT_FALSE(retry);
        EXPECT_EQ(0u, retry.error().find("Please wait "));
    }
    // The account's own address with the wrong scheme is refused the same way.
    UpdateFixture f;
    f.set_user(f.user_with("file:///etc/passwd"));
    auto file_scheme = f.update(UpdateTrigger::Scheduled, "   ");
    ASSERT_FALSE(file_scheme);
    EXPECT_EQ("subscription URL must use HTTP or HTTPS", file_scheme.error());
    EXPECT_EQ(1, f.account().fetches);
}

// A passing failure while config.yaml has nodes: the file, the core and the proxy stay.
TEST(CorePortsUpdateFlow, TransientFailuresKeepAWorkingConfiguration) {
    struct Case {
        std::string name;
        std::function<void(UpdateFixture&)> arrange;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"status 503", [](UpdateFixture& f) { f.set_reply(velq::test::Reply::text(503, "busy")); }, "HTTP 503"},
        {"service unreachable",
         [](UpdateFixture& f) {
             std::lock_guard lock(f.account().mutex);
             f.account().reply = std::unexpected(std::string("网络连接异常"));
         },
         "网络连接异常"},
        {"server gone", [](UpdateFixture& f) { f.set_reply(velq::test::Reply{.close_without_answer = true}); },
         "网络连接异常"},
        {"validator rejects",
         [](UpdateFixture& f) {
             // A group naming a node that does not exist: the core's test refuses it.
             f.set_document(
                 "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n"
                 "proxy-groups:\n  - {name: G, type: select, proxies: [missing]}\n");
         },
         "mihomo rejected the subscription configuration: exit code Some(1), signal None\nRecent mihomo output:\n"},
        // Refused from its Content-Length, before any of it crosses: no machine's speed decides
        // whether the cap or the download's time limit is met first.
        {"body over 64 MiB", [](UpdateFixture& f) { f.set_document(std::string(64 * 1024 * 1024 + 1, '#')); },
         "subscription is larger than 64 MiB"},
        // Without a length: it crosses the cap within five large writes.
        {"chunked body over 64 MiB",
         [](UpdateFixture& f) { f.set_reply(velq::test::Reply::chunked(200, 80 * 1024 * 1024, 16 * 1024 * 1024)); },
         "subscription is larger than 64 MiB"},
        {"aliases past 32 MiB",
         [](UpdateFixture& f) {
             std::string copies = "s: &s " + std::string(100 * 1024, 'x') + "\nproxies: [{name: a, type: ss}]\nr: [*s";
             for (int k = 1; k < 2000; ++k) copies += ", *s";
             f.set_document(copies + "]\n");
         },
         "网络连接异常"},
        {"more nodes than the reader builds",
         [](UpdateFixture& f) {
             std::string flat = "proxies: [{name: a, type: ss}]\nr: [0";
             for (int i = 0; i < 1'000'000; ++i) flat += ",0";
             f.set_document(flat + "]\n");
         },
         "网络连接异常"},
        {"download cut off mid-line",
         [](UpdateFixture& f) { f.set_document("proxies:\n  - {name: a, type: ss}\nmode:\n  rule\ntruncat"); },
         "网络连接异常"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture f;
        const std::string working = testing::working_config(UpdateFixture::kSecret);
        const auto mtime = f.write_working_config();
        f.state().system_proxy_enabled.set(true);
        c.arrange(f);

        auto failed = f.update(UpdateTrigger::Forced);
        ASSERT_FALSE(failed);
        EXPECT_EQ(0u, failed.error().find(c.error_prefix)) << failed.error();
        EXPECT_EQ(std::string::npos, failed.error().find("Using an empty configuration"));
        EXPECT_EQ(working, read_file(f.config_path()));
        EXPECT_EQ(mtime, fs::last_write_time(f.config_path()));
        EXPECT_FALSE(fs::exists(f.update_path()));
        EXPECT_TRUE(f.state().system_proxy_enabled.get());
        EXPECT_EQ(0, f.proxy().call_count());
        EXPECT_FALSE(f.state().subscription_notice.get().has_value());
        EXPECT_EQ(0, f.subscription_updates());
    }
}

// No usable subscription on the account, or nothing with nodes to keep: the direct-only file.
TEST(CorePortsUpdateFlow, AnAccountWithoutAUsableSubscriptionFallsBackToDirect) {
    struct Case {
        std::string name;
        bool working_config;
        std::function<void(UpdateFixture&)> arrange;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"blank pc_sub", true, [](UpdateFixture& f) { f.set_user(f.user_with("  ")); },
         "No subscription is available for this account."},
        {"expired", true, [](UpdateFixture& f) { f.set_user(f.user_with(f.sub_url(), "2020-01-01 00:00:00")); },
         "Your subscription has expired. Renew it and update the node list."},
        {"404 with nothing to keep", false, [](UpdateFixture& f) { f.set_reply(velq::test::Reply::text(404, "gone")); },
         "HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFixture f;
        if (c.working_config) {
            f.write_working_config();
        }
        c.arrange(f);

        auto failed = f.update(UpdateTrigger::Command);
        ASSERT_FALSE(failed);
        EXPECT_EQ(c.reason + std::string(kDirect), failed.error());
        EXPECT_FALSE(subscription::config_has_nodes(f.config_path()));
        EXPECT_NE(std::string::npos, read_file(f.config_path()).find("mode: direct\n"));
        EXPECT_EQ(c.reason, f.state().subscription_notice.get());
        EXPECT_EQ(1, f.subscription_updates());
        EXPECT_GE(f.proxy().call_count(), 1);  // the connection was taken down
        EXPECT_FALSE(fs::exists(f.update_path()));
        // The fetched record replaced the user's, usable or not.
        EXPECT_EQ(1, f.account().fetches);
        EXPECT_TRUE(f.account().stored.has_value());
    }
}

// The time record fails after the replace: both files come back with their bytes and ages.
TEST(CorePortsUpdateFlow, AFailureAfterTheReplaceRestoresBothFiles) {
    UpdateFixture f;
    const std::string working = testing::working_config(UpdateFixture::kSecret);
    const auto config_mtime = f.write_working_config();
    const std::string settings = "{\n  \"proxyMode\": \"smart\"\n}";
    write_file(f.settings_path(), settings);
    const auto settings_mtime = config_mtime - std::chrono::hours(5);
    fs::last_write_time(f.settings_path(), settings_mtime);
    // The time record's staging file cannot be written.
    fs::create_directories(f.settings_path().parent_path() / "configs.updated.tmp" / "blocked");

    auto failed = f.update(UpdateTrigger::Scheduled);
    ASSERT_FALSE(failed);
    EXPECT_EQ(0u, failed.error().find("subscription update failed; previous configuration restored: "
                                      "save subscription update time: "))
        << failed.error();
    EXPECT_EQ(working, read_file(f.config_path()));
    EXPECT_EQ(config_mtime, fs::last_write_time(f.config_path()));
    EXPECT_EQ(settings, read_file(f.settings_path()));
    EXPECT_EQ(settings_mtime, fs::last_write_time(f.settings_path()));
    EXPECT_FALSE(fs::exists(f.update_path()));
    EXPECT_EQ(0, f.subscription_updates());
    EXPECT_EQ(0, f.proxy().call_count());
    EXPECT_FALSE(clash::core_status_snapshot(f.core()).error.has_value());
}

TEST(CorePortsUpdateFlow, AFailedRollbackTakesTheConnectionDownAndReportsTheWholeText) {
    UpdateFixture f;
    f.write_working_config();
    fs::create_directories(f.settings_path().parent_path() / "configs.updated.tmp" / "blocked");
    fs::create_directories(f.config_path().parent_path() / "config.restore.tmp" / "blocked");
    f.proxy().failure = "proxy switch failed";

    auto failed = f.update(UpdateTrigger::Scheduled);
    ASSERT_FALSE(failed);
    const std::string& text = failed.error();
    EXPECT_EQ(0u, text.find("subscription update failed: save subscription update time: ")) << text;
    EXPECT_NE(std::string::npos, text.find("; rollback failed: stage previous configuration: "));
    EXPECT_TRUE(text.ends_with("; disconnect failed: proxy switch failed")) << text;
    EXPECT_EQ(1, f.proxy().call_count());
    EXPECT_EQ(text, clash::core_status_snapshot(f.core()).error);
    EXPECT_FALSE(f.events_named("mihomo-status").empty());
    // The settings file was restored all the same: no update time, the new file stays.
    EXPECT_FALSE(config::load_settings_json(f.state().data_dir).contains("subscriptionUpdatedAt"));
}

}  // namespace
}  // namespace velq::subscription_update
