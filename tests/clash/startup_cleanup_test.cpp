/*
 * Checks that await_startup_proxy_cleanup calls the system-proxy hook once per application,
 * however many callers await it. The fixture's fake proxy counts the calls, and its delay holds a
 * call open long enough for others to overlap it or for an abort. The startup_cleanup flag is set
 * once a call has run to its end, and later callers then return without using the hook.
 */
#include "clash/startup_cleanup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/runtime/task.hpp"
#include "../support/core_fixture.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::clash {
namespace {

using ::testing::HasSubstr;
using testing::CoreFixture;

TEST(StartupProxyCleanup, RunsOnceForConcurrentCallers) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    f.proxy().delay = std::chrono::milliseconds(200);
    std::vector<rt::Task<void>> callers;
    for (int i = 0; i < 4; ++i)
        callers.push_back(f.runtime().spawn(await_startup_proxy_cleanup(lib::core_context(f.app()))));
    for (auto& caller : callers) caller.join_blocking();
    EXPECT_EQ(f.proxy().call_count(), 1);
    EXPECT_EQ(f.proxy().ports.at(0), (std::pair<std::uint16_t, std::uint16_t>(4780, 4781)));
    EXPECT_TRUE(f.core().startup_cleanup.is_set());

    f.run(await_startup_proxy_cleanup(lib::core_context(f.app())));
    EXPECT_EQ(f.proxy().call_count(), 1);
}

// A failed cleanup still counts as done. The log is compared as a whole, so a second warning from
// the second call would break the match.
TEST(StartupProxyCleanup, AFailureWarnsOnceAndIsNotRetried) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    f.proxy().failure = "read-back still shows the proxy";
    testing::LogCapture logs(kLogTarget);
    f.run(await_startup_proxy_cleanup(lib::core_context(f.app())));
    f.run(await_startup_proxy_cleanup(lib::core_context(f.app())));
    EXPECT_EQ(f.proxy().call_count(), 1);
    EXPECT_EQ(logs.text(), "warning startup system proxy cleanup failed: read-back still shows the proxy\n");
}

TEST(StartupProxyCleanup, AnAbandonedCallLeavesItForTheNext) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    f.proxy().delay = std::chrono::milliseconds(300);
    auto first = f.runtime().spawn(await_startup_proxy_cleanup(lib::core_context(f.app())));
    // The fake counts a call before it sleeps, so a count of 1 means the hook is inside its 300 ms
    // delay and the abort lands in mid-call.
    ASSERT_TRUE(f.eventually([&] { return f.proxy().call_count() == 1; }));
    first.abort();
    EXPECT_THROW(first.join_blocking(), std::exception);
    EXPECT_FALSE(f.core().startup_cleanup.is_set());

    f.proxy().delay = std::chrono::milliseconds(0);
    f.run(await_startup_proxy_cleanup(lib::core_context(f.app())));
    EXPECT_EQ(f.proxy().call_count(), 2);
    EXPECT_TRUE(f.core().startup_cleanup.is_set());
}

}  // namespace
}  // namespace velq::clash
