// config.yaml holds the controller secret and the settings file the account's choices: every
// writer of either leaves a file that only its user can read, whatever stood there before.

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "subscription/core_config.hpp"
#include "subscription/rollback.hpp"
#include "subscription/update_guards.hpp"
#include "support.hpp"

namespace velq::subscription {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(SecretFiles, EveryWriterLeavesMode0600) {
    ScratchDir dir;
    const fs::path config = dir.path() / "clash-configs" / "config.yaml";
    const fs::path settings = config::settings_json_path(dir.path());
    struct Case {
        const char* writer;
        fs::path file;
        std::function<bool()> write;
    };
    const std::vector<Case> cases = {
        {"direct-only configuration", config, [&] { return write_direct_config(config, "s3cret").has_value(); }},
        {"cached subscription DNS", config, [&] { return ensure_cached_subscription_dns(config).value_or(false); }},
        {"restored configuration", config,
         [&] {
             PreviousConfig previous{config, std::string("secret: s3cret\n"), std::nullopt};
             return restore_previous_config(previous).has_value();
         }},
        {"settings", settings,
         [&] {
             return config::save_settings_json(dir.path(), nlohmann::json{{"proxyMode", "smart"}}).has_value();
         }},
        {"subscription update time", settings, [&] { return save_subscription_update_time(settings).has_value(); }},
        {"restored settings", settings,
         [&] {
             PreviousConfig previous{settings, std::string("{}"), std::nullopt};
             return restore_previous_config(previous).has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writer);
        // What stood there before was readable by everyone.
        if (c.file == config) {
            test::write_file(config, "port: 4780\nproxies: []\nsecret: old\n");
        } else {
            test::write_file(settings, "{}");
        }
        fs::permissions(c.file, fs::perms::all);
        ASSERT_TRUE(c.write());
        EXPECT_EQ(fs::status(c.file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    }
}

}  // namespace
}  // namespace velq::subscription
