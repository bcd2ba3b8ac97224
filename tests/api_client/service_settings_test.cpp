/*
 * Loads settings from a directory and a fake environment and checks which source wins: built-in
 * defaults, then service.json, then variables. The stages share one directory, so the file written
 * for the second is still there for the third.
 */
#include "api_client/service_settings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../support/fixed_env.hpp"
#include "../support/scratch.hpp"

namespace velq::api_client {
namespace {

using test::env_of;

TEST(ServiceSettings, DefaultsThenFileThenEnvironment) {
    test::ScratchDir dir("velq-service-settings");

    // Nothing configured: no relays, no fallback, the service's reply key.
    const auto none = load_service_settings(dir.path(), env_of({}));
    EXPECT_TRUE(none.relays.empty());
    EXPECT_EQ(none.fallback_base, "");
    EXPECT_EQ(none.reply_key, "Tulvomarkes");

    // The number among the relays is dropped and its neighbours stay; a numeric replyKey leaves
    // the default in place.
    test::write_file(dir / "service.json",
                     R"({"relays":["https://r1.example.com/a","https://r2.example.com/b",7],"relayKey":"abcdef",)"
                     R"("fallbackBase":"https://fb.example.com","replyKey":12})");
    const auto file = load_service_settings(dir.path(), env_of({}));
    EXPECT_EQ(file.relays, (std::vector<std::string>{"https://r1.example.com/a", "https://r2.example.com/b"}));
    EXPECT_EQ(file.relay_key, "abcdef");
    EXPECT_EQ(file.fallback_base, "https://fb.example.com");
    EXPECT_EQ(file.reply_key, "Tulvomarkes") << "a key of the wrong type is skipped";

    // The variable is split at commas, and its entries are trimmed and dropped when blank. It
    // replaces the file's list rather than adding to it, while relay_key, with no variable set,
    // still comes from the file.
    const auto env = load_service_settings(dir.path(), env_of({{"VELQUARRINE_RELAYS",
                                                                " http://127.0.0.1:9/r , ,https://x.example.com "},
                                                               {"VELQUARRINE_REPLY_KEY", "other"}}));
    EXPECT_EQ(env.relays, (std::vector<std::string>{"http://127.0.0.1:9/r", "https://x.example.com"}));
    EXPECT_EQ(env.relay_key, "abcdef");
    EXPECT_EQ(env.reply_key, "other");

    // A broken file is skipped as a whole.
    test::write_file(dir / "service.json", "{relays:");
    EXPECT_EQ(load_service_settings(dir.path(), env_of({})), none);
}

}  // namespace
}  // namespace velq::api_client
