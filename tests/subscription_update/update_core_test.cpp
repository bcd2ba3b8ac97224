// The update command against a running stand-in core on the program's ports (4780, 4781,
// controller 4788); named CorePorts* so that ctest runs it under the shared port lock.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clash/core_process.hpp"
#include "clash/core_start.hpp"
#include "clash/state/core_state.hpp"
#include "commands/controller/controller.hpp"
#include "config/settings.hpp"
#include "subscription/reload/reload.hpp"
#include "command.hpp"
#include "support.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::subscription_update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// The fixture, its documents and the file helpers.
using namespace testing;

class RunningCoreFixture : public UpdateFixture {
public:
    RunningCoreFixture() { write_working_config(std::chrono::hours(2)); }
    void start_core() {
        auto started = run(clash::start_core(lib::core_context(app()), clash::testing::quick_start()));
        ASSERT_TRUE(started) << started.error();
    }
    // The node names the running core serves.
    std::string core_proxies() {
        auto proxies = run(commands::controller_get_json(kSecret, "/proxies"));
        return proxies ? json(*proxies).dump() : proxies.error();
    }
    std::uint64_t generation() { return core().lock()->generation; }
};

TEST(CorePortsSubscriptionUpdate, TheCommandLoadsTheNewSubscriptionIntoTheRunningCore) {
    RunningCoreFixture f;
    f.start_core();
    const auto generation = f.generation();
    ASSERT_NE(std::string::npos, f.core_proxies().find("old-1"));

    auto answer = testing::invoke(f, "update_subscription", json{{"url", nullptr}, {"force", true}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(R"({"needUpdate":true,"updated":true})", answer->text());
    const std::string proxies = f.core_proxies();
    EXPECT_NE(std::string::npos, proxies.find("node-2"));
    EXPECT_EQ(std::string::npos, proxies.find("old-1"));
    // Loaded in place, not restarted.
    EXPECT_EQ(generation, f.generation());
    EXPECT_TRUE(clash::core_status_snapshot(f.core()).ready);
    EXPECT_EQ(1, f.subscription_updates());
    EXPECT_EQ(1, f.account().fetches);

    // Right after, not forced: fresh with nodes, nothing asked, nothing downloaded.
    auto skipped = testing::invoke(f, "update_subscription", json{{"force", false}});
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(R"({"needUpdate":false,"updated":false})", skipped->text());
    EXPECT_EQ(1u, f.downloads());
}

// The validator passes a file the running core then refuses to load: both files come back
// with their bytes and ages, and the core goes on with the old one.
TEST(CorePortsSubscriptionUpdate, AFileTheCoreRejectsOnReloadRollsBothFilesBack) {
    RunningCoreFixture f;
    const std::string settings = "{\n  \"currentProfile\": \"" + f.config_path().string() +
                                 "\",\n  \"proxyMode\": \"smart\"\n}";
    write_file(f.settings_path(), settings);
    f.start_core();
    const std::string old_config = read_file(f.config_path());
    const auto config_mtime = fs::last_write_time(f.config_path());
    const std::string old_settings = read_file(f.settings_path());
    const auto settings_mtime = fs::last_write_time(f.settings_path());
    const auto generation = f.generation();

    f.sidecar().use_standin({{"STANDIN_CORE_TEST_EXIT_CODE", "0"}});
    f.set_document(
        "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n"
        "proxy-groups:\n  - {name: G, type: select, proxies: [missing]}\n");
    auto failed = testing::invoke(f, "update_subscription", json{{"force", true}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(0u, failed.error().find("subscription update failed; previous configuration restored: PUT "
                                      "/configs?force=true: "))
        << failed.error();
    EXPECT_EQ(old_config, read_file(f.config_path()));
    EXPECT_EQ(config_mtime, fs::last_write_time(f.config_path()));
    EXPECT_EQ(old_settings, read_file(f.settings_path()));
    EXPECT_EQ(settings_mtime, fs::last_write_time(f.settings_path()));
    EXPECT_FALSE(fs::exists(f.update_path()));
    EXPECT_EQ(generation, f.generation());
    EXPECT_TRUE(clash::core_status_snapshot(f.core()).ready);
    EXPECT_NE(std::string::npos, f.core_proxies().find("old-1"));
    EXPECT_EQ(0, f.subscription_updates());
}

// A manual update of a stopped core starts it on the new file.
TEST(CorePortsSubscriptionUpdate, AManualUpdateStartsAStoppedCore) {
    RunningCoreFixture f;
    auto answer = testing::invoke(f, "update_subscription", json{{"force", false}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(R"({"needUpdate":true,"updated":true})", answer->text());
    EXPECT_TRUE(clash::core_status_snapshot(f.core()).ready);
    EXPECT_NE(std::string::npos, f.core_proxies().find("node-1"));
}

// Before a core is installed the manual update installs the download on its own reading and
// records it; no start is tried, so there is no failure to roll back.
TEST(CorePortsSubscriptionUpdate, WithoutACoreTheManualUpdateInstallsTheDownloadAndStartsNothing) {
    RunningCoreFixture f;
    f.sidecar().remove();
    auto answer = testing::invoke(f, "update_subscription", json{{"force", false}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(R"({"needUpdate":true,"updated":true})", answer->text());
    EXPECT_NE(std::string::npos, read_file(f.state().config_path).find("node-1"));
    const auto status = clash::core_status_snapshot(f.core());
    EXPECT_FALSE(status.ready);
    EXPECT_FALSE(status.error.has_value()) << *status.error;
    EXPECT_TRUE(config::load_settings_json(f.state().data_dir).at("subscriptionUpdatedAt").is_number_unsigned());
}

// A reload loads the file again, which puts every group on its default. Advanced mode, where
// the user picks each group, gets the picks from before back; smart mode sets the other groups
// to their defaults. A rollback restores the picks in any mode and puts back the core mode
// saved before the update.
TEST(CorePortsSubscriptionUpdate, AReloadRestoresHandMadeChoicesInAdvancedModeAndARollbackTheSavedMode) {
    struct Case {
        std::string mode;
        bool rollback;
        std::string other_now;
        std::string core_mode;
    };
    const std::vector<Case> cases = {
        {"smart", false, "a-1", "rule"},
        {"advanced", false, "a-2", "rule"},
        {"smart", true, "a-2", "global"},
    };
    const std::string config = fmt::format(
        "port: 4780\nsocks-port: 4781\nexternal-controller: 127.0.0.1:4788\nsecret: \"{}\"\nmode: rule\n"
        "proxies:\n  - {{name: a-1, type: http, server: 127.0.0.1, port: 9}}\n"
        "  - {{name: a-2, type: http, server: 127.0.0.1, port: 9}}\n"
        "proxy-groups:\n  - {{name: Proxy, type: select, proxies: [a-1, a-2]}}\n"
        "  - {{name: Other, type: select, proxies: [a-1, a-2]}}\nrules:\n  - MATCH,Proxy\n",
        UpdateFixture::kSecret);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + (c.rollback ? " rollback" : ""));
        RunningCoreFixture f;
        write_file(f.config_path(), config);
        write_file(f.settings_path(), json{{"proxyMode", c.mode}}.dump());
        f.start_core();
        json pick = {{"name", "a-2"}};
        ASSERT_TRUE(f.run(commands::controller_put(UpdateFixture::kSecret, "/proxies/Other", pick)));
        auto saved = f.run(commands::controller_get_json(UpdateFixture::kSecret, "/proxies"));
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_EQ("a-2", saved->at("proxies").at("Other").at("now"));

        auto reloaded = f.run(
            subscription::reload_core_config(lib::core_context(f.app()), true, false, c.rollback, "Global", *saved));
        ASSERT_TRUE(reloaded) << reloaded.error();
        auto proxies = f.run(commands::controller_get_json(UpdateFixture::kSecret, "/proxies"));
        ASSERT_TRUE(proxies) << proxies.error();
        EXPECT_EQ(c.other_now, proxies->at("proxies").at("Other").at("now"));
        auto core_config = f.run(commands::controller_get_json(UpdateFixture::kSecret, "/configs"));
        ASSERT_TRUE(core_config) << core_config.error();
        EXPECT_EQ(c.core_mode, core_config->at("mode"));
    }
}

}  // namespace
}  // namespace velq::subscription_update
