/*
 * Checks that disconnecting clears the enabled flag, refreshes the tray and announces the change
 * even when switching the proxy off fails. One test scripts the outcome through a fake proxy and
 * counts its calls; the other runs the real LAN switch against a scratch store to see which proxy
 * settings survive.
 */
#include "commands/connection/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/windows/system_proxy.hpp"
#include "../support/core_fixture.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::commands {
namespace {

using clash::testing::CoreFixture;
using clash::testing::SeenEvent;

TEST(DisconnectProxy, ClearsTheFlagRefreshesTheTrayAndAnnounces) {
    struct Case {
        const char* name;
        std::optional<std::string> failure;
    };
    for (const Case& c : {Case{"switched off", std::nullopt}, Case{"switch failed", "proxy settings locked"}}) {
        SCOPED_TRACE(c.name);
        CoreFixture f(clash::testing::fake_proxy());
        f.proxy().failure = c.failure;
        f.state().system_proxy_enabled.set(true);
        auto result = f.run(disconnect_proxy(lib::core_context(f.app())));
        // The failure text reaches the caller unchanged, yet the checks after this branch are the
        // same for both cases.
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.failure);
        } else {
            EXPECT_TRUE(result);
        }
        EXPECT_FALSE(f.state().system_proxy_enabled.get());
        EXPECT_EQ(f.proxy().call_count(), 1);
        EXPECT_EQ(f.proxy().ports.at(0), (std::pair<std::uint16_t, std::uint16_t>(4780, 4781)));
        EXPECT_EQ(f.tray().connection_refreshes(), 1);
        EXPECT_EQ(f.events(), std::vector<SeenEvent>({{"connection-changed", "false"}}));
    }
}

TEST(DisconnectProxy, TheRealSwitchClearsOnlyOurOwnProxy) {
    clash::testing::ScratchDir store;
    clash::testing::ScopedEnv store_env("VELQUARRINE_PROXY_STORE", store.path().string());
    CoreFixture f(proxy_windows::lan_system_proxy_switch(), "s");

    ASSERT_TRUE(proxy_windows::enable_lan_system_proxy(4780));
    ASSERT_TRUE(f.run(disconnect_proxy(lib::core_context(f.app()))));
    auto ours = proxy_windows::query_lan_proxy();
    ASSERT_TRUE(ours);
    // Disconnecting passes the ports 4780 and 4781, so a proxy on 4780 counts as our own and its
    // flag bit is cleared.
    EXPECT_EQ(ours->flags & platform::kProxyTypeProxy, 0u);

    ASSERT_TRUE(proxy_windows::enable_lan_system_proxy(8080));
    ASSERT_TRUE(f.run(disconnect_proxy(lib::core_context(f.app()))));
    auto foreign = proxy_windows::query_lan_proxy();
    ASSERT_TRUE(foreign);
    // 8080 is neither of those ports, so the bit stays set, though the disconnect still succeeds
    // and announces, which makes two events in all.
    EXPECT_NE(foreign->flags & platform::kProxyTypeProxy, 0u);
    EXPECT_EQ(f.events_named("connection-changed").size(), 2u);
}

}  // namespace
}  // namespace velq::commands
