/*
 * Tests the checks around a subscription update: whether the cached file is fresh enough, whether
 * another attempt is allowed yet, whether the account has a usable subscription, and how the
 * update time is stored and read back. The time-dependent calls take a clock, and the tests pass
 * one that moves only on request, so limits are hit to the millisecond without waiting. File ages
 * are produced by setting modification times relative to that clock. The download client and the
 * removal of backup files are covered as well.
 */
#include "subscription/update_guards.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/test_http_server.hpp"
#include "records/account.hpp"
#include "support.hpp"

namespace velq::subscription {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ManualClock;
using testing::ScratchDir;

// ---- download client ----

TEST(SubscriptionClient, SendsTheUserAgentWithAThirtySecondLimit) {
    test::TestHttpServer server([](const test::SeenRequest&) { return test::Reply::text(200, "proxies: [a]\n"); });
    auto client = build_subscription_client("Velquarrine-Desktop/1.2.3");
    ASSERT_TRUE(client.has_value()) << client.error();
    // The limit is read from the client's settings, so the test does not have to wait for a
    // request to run out of time.
    EXPECT_EQ(client->settings().timeout, seconds(30));

    // The request sets no header of its own, so the User-Agent the server sees must have been
    // added by the client.
    http::Request request;
    request.url = server.base_url() + "/sub";
    auto response = client->request(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->body, "proxies: [a]\n");
    // Exactly one request, and the size has to be settled before the first element is read.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "Velquarrine-Desktop/1.2.3");
}

// ---- freshness ----

TEST(SubscriptionFreshness, AgeLimitsWithAndWithoutSystemProxy) {
    struct Case {
        milliseconds age;  // negative: modified in the future
        bool proxy_on;
        SubscriptionFreshness expected;
    };
    using F = SubscriptionFreshness;
    // A file is fresh below 3600 s with the proxy off and below 64800 s (18 hours) with it on; the
    // limit itself is already stale. The age is cut to whole seconds: 3599.9 s counts as 3599 and
    // is still fresh. With no update record, a time in the future is stale in both modes.
    const Case cases[] = {
        {seconds(0), false, F::Fresh},
        {seconds(3599), false, F::Fresh},
        {milliseconds(3599'900), false, F::Fresh},  // fractions are dropped
        {seconds(3600), false, F::Stale},
        {seconds(3600), true, F::Fresh},
        {seconds(64799), true, F::Fresh},
        {seconds(64799), false, F::Stale},
        {seconds(64800), true, F::Stale},
        {seconds(64800), false, F::Stale},
        {seconds(-60), false, F::Stale},
        {seconds(-60), true, F::Stale},
    };
    ScratchDir dir;
    const fs::path path = dir / "config.yaml";
    testing::write_file(path, "proxies: [a]\n");
    const ManualClock clock(testing::new_year_2025() + milliseconds(250));
    for (const auto& c : cases) {
        // A negative age is subtracted too, so -60 s puts the file 60 s ahead of the clock. The
        // conversion is needed because file times may count from another epoch than the system
        // clock.
        fs::last_write_time(path, file_clock::from_sys(clock.wall_now() - c.age));
        EXPECT_EQ(subscription_freshness(path, c.proxy_on, clock), c.expected)
            << c.age.count() << "ms, proxy " << c.proxy_on;
    }
    // A missing file has no age, so the answer is neither fresh nor stale, even with the longer
    // limit.
    EXPECT_EQ(subscription_freshness(dir / "missing.yaml", true, clock), F::Undetermined);
}

// A file whose time is ahead of the clock (the clock was set back) is judged on the recorded time
// of the last update; a file of the past on its own time, as before.
TEST(SubscriptionFreshness, AFileAheadOfTheClockIsJudgedOnTheRecordedUpdateTime) {
    using F = SubscriptionFreshness;
    struct Case {
        const char* name;
        std::optional<milliseconds> recorded_age;  // negative: ahead of the clock; none: no record
        milliseconds file_age;
        bool proxy_on;
        F expected;
    };
    // For a file ahead of the clock the record decides. A record ahead by up to 18 hours is fresh
    // whatever the proxy, one second more is stale; a record in the past follows the usual limits,
    // so 3600 s is stale with the proxy off and fresh with it on. The last two rows have files in
    // the past: one of 2 hours is stale despite a record of 10 s, one of 10 s is fresh despite a
    // record of 5 hours.
    const Case cases[] = {
        {"the clock set back an hour after an update", hours(-1), hours(-1), false, F::Fresh},
        {"set back 18 hours", hours(-18), hours(-18), false, F::Fresh},
        {"a record further ahead", hours(-18) - seconds(1), hours(-1), true, F::Stale},
        {"a recent record", seconds(10), seconds(-60), false, F::Fresh},
        {"an old record", seconds(3600), seconds(-60), false, F::Stale},
        {"an old record with the proxy on", seconds(3600), seconds(-60), true, F::Fresh},
        {"a record past both limits", seconds(64800), seconds(-60), true, F::Stale},
        {"no record", std::nullopt, seconds(-60), true, F::Stale},
        {"a file of the past, whatever the record", seconds(10), hours(2), false, F::Stale},
        {"a new file, whatever the record", hours(5), seconds(10), false, F::Fresh},
    };
    ScratchDir dir;
    const fs::path path = dir / "config.yaml";
    testing::write_file(path, "proxies: [a]\n");
    const ManualClock clock(testing::new_year_2025() + milliseconds(250));
    // Records are milliseconds since the epoch, so the clock is brought to the same unit; here it
    // gives 1735689600250.
    const auto now_ms = duration_cast<milliseconds>(clock.wall_now().time_since_epoch());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::last_write_time(path, file_clock::from_sys(clock.wall_now() - c.file_age));
        std::optional<std::uint64_t> recorded;
        // An age of -1 hour adds 3,600,000 ms, giving a record of 1735693200250. The result is
        // positive in every row, so the unsigned cast loses nothing.
        if (c.recorded_age) recorded = static_cast<std::uint64_t>((now_ms - *c.recorded_age).count());
        EXPECT_EQ(subscription_freshness(path, c.proxy_on, recorded, clock), c.expected);
    }
    // A record cannot stand in for the file: without one there is nothing whose freshness could be
    // judged.
    EXPECT_EQ(subscription_freshness(dir / "missing.yaml", true, std::uint64_t{0}, clock), F::Undetermined);
}

TEST(RecordedUpdateTime, OnlyAWholeNonNegativeNumberIsARecord) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no settings file
        std::optional<std::uint64_t> expected;
    };
    // Whatever is not a whole, non-negative JSON number reads as no record and not as an error,
    // including a file that does not parse. Digits in quotes are not converted, and 1.5 is not
    // rounded.
    const Case cases[] = {
        {"a record", R"({"subscriptionUpdatedAt": 1735689600000, "holdProxy": true})", 1735689600000u},
        {"no member", R"({"holdProxy": true})", std::nullopt},
        {"null", R"({"subscriptionUpdatedAt": null})", std::nullopt},
        {"negative", R"({"subscriptionUpdatedAt": -5})", std::nullopt},
        {"a fraction", R"({"subscriptionUpdatedAt": 1.5})", std::nullopt},
        {"text", R"({"subscriptionUpdatedAt": "1735689600000"})", std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so that the row without a file does not find the one written
        // before it.
        ScratchDir dir;
        const fs::path path = dir / "configs.json";
        if (c.file) testing::write_file(path, *c.file);
        EXPECT_EQ(recorded_update_time(path), c.expected);
    }
}

// ---- throttle ----

TEST(UpdateThrottle, OneAttemptPerMinuteWithTheWaitInWholeSeconds) {
    ManualClock clock(testing::new_year_2025());
    SubscriptionDownloadStamp stamp;
    // Checking is itself the attempt: a call that passes also sets the stamp, so every further
    // call within the minute is refused.
    auto check = [&] { return update_throttle_check(stamp, clock); };
    // Turns a pass into a text of its own, so a check that wrongly passes fails the comparison
    // with a readable message.
    auto refusal = [&] {
        auto r = check();
        return r ? std::string("passed") : r.error();
    };

    // A new stamp holds no attempt, so the first one passes at once.
    EXPECT_TRUE(check().has_value());

    // 59.6 s are left and the message says 60: the wait is rounded up, so nobody who waits as told
    // is refused again.
    clock.advance(milliseconds(400));
    auto refused = check();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Please wait 60 seconds before updating the subscription again.");

    // 29.6 s are left, which gives 30. Had the refusal above moved the stamp, only 30 s would have
    // passed since and the wait would come out the same, but the pass at 60 s below would fail.
    clock.advance(milliseconds(30'000));  // 30.4 s: refusals do not move the stamp
    EXPECT_EQ(refusal(), "Please wait 30 seconds before updating the subscription again.");

    // Half a second is left and is shown as 1, never as 0, with the singular form of the word.
    clock.advance(milliseconds(29'100));  // 59.5 s
    EXPECT_EQ(refusal(), "Please wait 1 second before updating the subscription again.");

    // 0.4 + 30 + 29.1 + 0.5 s make exactly 60, and the full minute already passes.
    clock.advance(milliseconds(500));  // 60 s
    EXPECT_TRUE(check().has_value());

    clock.advance(milliseconds(59'999));  // counted from the new stamp
    EXPECT_EQ(refusal(), "Please wait 1 second before updating the subscription again.");
    clock.advance(milliseconds(1));
    EXPECT_TRUE(check().has_value());
}

// The clock stands still, so no thread can pass because time went on. Testing and setting the
// stamp must be one indivisible step, or two threads could both find it unset.
TEST(UpdateThrottle, OfSimultaneousAttemptsOnlyOnePasses) {
    const ManualClock clock(testing::new_year_2025());
    SubscriptionDownloadStamp stamp;
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (update_throttle_check(stamp, clock)) ++passed;
        });
    }
    // The threads use locals by reference, so they must have ended before the count is read and
    // those locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1);
}

// ---- update time ----

struct SettingsFile {
    // Declared before the path, which is built from it; members are initialised in this order. The
    // subfolder is not made here, so the writer has to create it when a test does not.
    ScratchDir dir;
    fs::path path = dir / "mirvek-configs" / "configs.json";
    // 2025-01-01T00:00:00.123456Z
    ManualClock clock{testing::new_year_2025() + microseconds(123456)};
    // 1735689600 s times 1000, plus 123 ms: the remaining 456 microseconds are dropped, not
    // rounded.
    static constexpr std::uint64_t kMs = 1735689600123;
};

TEST(SubscriptionUpdateTime, CreatesTheFileWithOnlyTheStamp) {
    SettingsFile f;
    auto ms = save_subscription_update_time(f.path, f.clock);
    ASSERT_TRUE(ms.has_value()) << ms.error();
    EXPECT_EQ(*ms, SettingsFile::kMs);
    // Two spaces of indentation and no line break at the end; the number in the file is the one
    // answered to the caller.
    EXPECT_EQ(testing::read_file(f.path), "{\n  \"subscriptionUpdatedAt\": 1735689600123\n}");
    EXPECT_FALSE(fs::exists(f.dir / "mirvek-configs" / "configs.updated.tmp"));
}

TEST(SubscriptionUpdateTime, KeepsOtherMembersSortedAndReplacesTheOldStamp) {
    SettingsFile f;
    fs::create_directories(f.path.parent_path());
    testing::write_file(
        f.path, R"({"zeta": 1, "subscriptionUpdatedAt": 5, "alpha": {"b": [true, null], "a": "x"}, "Proxy": "日本"})");
    auto ms = save_subscription_update_time(f.path, f.clock);
    ASSERT_TRUE(ms.has_value()) << ms.error();
    // Members are sorted by byte value at every level, so "Proxy" with its capital stands before
    // "alpha", while arrays keep their order. Text outside ASCII is written as it is and not as
    // escapes, and the old stamp 5 is replaced, not doubled.
    EXPECT_EQ(testing::read_file(f.path),
              "{\n"
              "  \"Proxy\": \"日本\",\n"
              "  \"alpha\": {\n"
              "    \"a\": \"x\",\n"
              "    \"b\": [\n"
              "      true,\n"
              "      null\n"
              "    ]\n"
              "  },\n"
              "  \"subscriptionUpdatedAt\": 1735689600123,\n"
              "  \"zeta\": 1\n"
              "}");
}

TEST(SubscriptionUpdateTime, RefusesUnreadableSettingsAndLeavesThemAlone) {
    struct Case {
        const char* content;
        const char* error_prefix;
    };
    // Valid JSON of the wrong kind gets one message, text that cannot be parsed another. An empty
    // file belongs to the second group: unlike a missing file it is refused, and so are trailing
    // text and a byte that is not UTF-8.
    const Case cases[] = {
        {"[]", "subscription update settings must be a JSON object"},
        {"\"text\"", "subscription update settings must be a JSON object"},
        {"{", "read subscription update settings: "},
        {"", "read subscription update settings: "},
        {"{\"a\": 1} x", "read subscription update settings: "},
        {"{\"a\": \"\xff\"}", "read subscription update settings: "},
    };
    for (const auto& c : cases) {
        SettingsFile f;
        fs::create_directories(f.path.parent_path());
        testing::write_file(f.path, c.content);
        auto ms = save_subscription_update_time(f.path, f.clock);
        ASSERT_FALSE(ms.has_value()) << c.content;
        EXPECT_TRUE(ms.error().starts_with(c.error_prefix)) << c.content << " -> " << ms.error();
        // Refusing must not cost the user the settings, so the content has to be the same to the
        // byte.
        EXPECT_EQ(testing::read_file(f.path), c.content);
    }
}

TEST(SubscriptionUpdateTime, ClockBeforeEpochAndFailedWrite) {
    SettingsFile f;
    // One second before the epoch would be a negative count, which the unsigned stamp cannot hold,
    // so it is an error and no file appears.
    ManualClock early(system_clock::time_point(-seconds(1)));
    auto ms = save_subscription_update_time(f.path, early);
    ASSERT_FALSE(ms.has_value());
    EXPECT_TRUE(ms.error().starts_with("subscription update time: ")) << ms.error();
    EXPECT_FALSE(fs::exists(f.path));

    // A folder with a child on the temporary name makes the staging fail. The call also creates
    // the parent folder that the settings file below needs.
    fs::create_directories(f.dir / "mirvek-configs" / "configs.updated.tmp" / "inner");
    testing::write_file(f.path, "{\"a\": 1}");
    ms = save_subscription_update_time(f.path, f.clock);
    ASSERT_FALSE(ms.has_value());
    EXPECT_TRUE(ms.error().starts_with("save subscription update time: ")) << ms.error();
    // The new text goes to the temporary file first, so the failure never touches the existing
    // settings.
    EXPECT_EQ(testing::read_file(f.path), "{\"a\": 1}");
}

// ---- availability ----

TEST(SubscriptionAvailability, AddressAndExpiryInUtcPlus8) {
    const std::string none = "No subscription is available for this account.";
    const std::string expired = "Your subscription has expired. Renew it and update the node list.";
    struct Case {
        const char* pc_sub;
        const char* class_expire;
        std::optional<std::string> expected;
    };
    // An address of nothing but white space, the wide U+3000 included, counts as none. An expiry
    // that does not match the format or names no real date is taken as not expired; even one
    // trailing space is enough, though its time would have passed. Missing leading zeros are
    // accepted: 8:0:0 reads as 08:00:00.
    const Case cases[] = {
        {"", "2099-01-01 00:00:00", none},
        {"   ", "2099-01-01 00:00:00", none},
        {"\t\u3000\n", "2099-01-01 00:00:00", none},
        {"https://sub", "", std::nullopt},
        {"https://sub", "2024-12-31", std::nullopt},
        {"https://sub", "2025-13-01 00:00:00", std::nullopt},
        {"https://sub", "2025-02-30 00:00:00", std::nullopt},
        {"https://sub", "2025-01-01 08:00:00 ", std::nullopt},
        {"https://sub", "2025-01-01T08:00:00", std::nullopt},
        {"https://sub", "garbage", std::nullopt},
        // now is 2025-01-01 08:00:00.700 in UTC+8
        {"https://sub", "2025-01-01 08:00:00", expired},
        {"https://sub", "2025-01-01 07:59:59", expired},
        {"https://sub", "2024-06-30 23:00:00", expired},
        {"https://sub", "2025-01-01 08:00:01", std::nullopt},
        {"https://sub", "2025-01-01 00:00:00", expired},
        {"https://sub", "2025-1-1 8:0:0", expired},
        {"https://sub", "2030-01-01 00:00:00", std::nullopt},
    };
    // The expiry is compared as UTC+8 time. 08:00:00 lies 0.7 s in the past and has expired,
    // 08:00:01 has not; read as UTC, 07:59:59 would still be almost eight hours away.
    const ManualClock clock(testing::new_year_2025() + milliseconds(700));
    for (const auto& c : cases) {
        EXPECT_EQ(check_subscription_availability(c.pc_sub, c.class_expire, clock), c.expected)
            << '"' << c.pc_sub << "\" \"" << c.class_expire << '"';
    }
}

TEST(SubscriptionAvailability, ReadsTheAccountRecord) {
    // Midnight UTC is 08:00:00 in UTC+8, exactly the expiry below, so this also shows that the
    // moment of expiry itself counts as expired.
    const ManualClock clock(testing::new_year_2025());
    records::UserInfo user;
    user.pc_sub = "https://sub";
    user.class_expire = "2025-01-01 08:00:00";
    EXPECT_EQ(check_subscription_availability(user, clock),
              "Your subscription has expired. Renew it and update the node list.");
    user.class_expire = "2025-01-02 08:00:00";
    EXPECT_EQ(check_subscription_availability(user, clock), std::nullopt);
    user.pc_sub = " ";
    EXPECT_EQ(check_subscription_availability(user, clock), "No subscription is available for this account.");
}

// ---- backup files ----

TEST(RemoveBackupFiles, OnlyBakNamesInTheFolderItself) {
    ScratchDir dir;
    // Only names ending in .bak, .bak2 or .bak3 are to go. The others come close on purpose: .bak1
    // and .bak4 are other numbers, a.bak.yaml has the ending in the middle, and a.BAK differs in
    // case.
    for (const char* name : {"a.bak", "a.bak2", "a.bak3", "config.yaml.bak", "a.bak4", "a.bak.yaml", "a.BAK",
                             "config.bak1", "config.yaml"}) {
        testing::write_file(dir / name, "x");
    }
    // A folder whose name matches must survive, and so must the matching file inside it: the
    // removal takes files only and does not descend.
    fs::create_directories(dir / "sub.bak");
    testing::write_file(dir / "sub.bak" / "inner.bak", "x");

    remove_backup_files(dir.path());

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    // A folder is listed in no particular order, so the names are sorted before the comparison. By
    // bytes, capitals come before small letters and a dot before a digit.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"a.BAK", "a.bak.yaml", "a.bak4", "config.bak1", "config.yaml", "sub.bak"}));
    EXPECT_TRUE(fs::exists(dir / "sub.bak" / "inner.bak"));

    remove_backup_files(dir / "missing");  // nothing to do, no failure
}

}  // namespace
}  // namespace velq::subscription
