// The exit's give-back of the system proxy runs on a thread of its own: the exit's thread waits
// only as long as it chooses, even while a connect holds the lock or the desktop's tools hang.

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "../support/core_fixture.hpp"
#include "commands/connection/connection.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::commands {
namespace {

using clash::testing::CoreFixture;

TEST(QuitGiveBack, RunsOffTheCallersThreadAndTheCallerNeedNotWaitForIt) {
    auto fake = clash::testing::fake_proxy();
    CoreFixture f(fake, "quit-secret");
    f.state().system_proxy_enabled.set(true);
    // The switch hangs until the test lets it go, as a tool past its deadline would.
    std::promise<void> release;
    auto released = release.get_future().share();
    fake->on_call = [released](const std::string&) { released.wait(); };

    // A connect holds the lock first; the give-back waits behind it on its own thread.
    std::shared_future<std::expected<void, std::string>> done;
    {
        auto held = f.state().system_proxy_enabled.lock();
        done = start_quit_give_back(lib::core_context(f.app()));
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    // Now the switch itself hangs: the caller still only waits as long as it chooses.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(done.get());
    EXPECT_EQ(fake->calls_seen(), std::vector<std::string>{"disable 4780 4781"});
    EXPECT_FALSE(f.state().system_proxy_enabled.get());
}

}  // namespace
}  // namespace velq::commands
