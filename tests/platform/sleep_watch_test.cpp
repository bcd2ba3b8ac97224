// The sleep watch against a stand-in logind on a private bus: what logind announces is heard in
// order, a PrepareForSleep from any other peer is not, and a bus that is not there is an error.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/power.hpp"
#include "../support/private_bus.hpp"

namespace velq::platform {
namespace {

class Heard {
public:
    SleepHandler handler() {
        return [this](bool going_to_sleep) {
            std::lock_guard lock(mutex_);
            seen_.push_back(going_to_sleep);
        };
    }
    std::vector<bool> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<bool> seen_;
};

TEST(SleepWatch, HearsLogindsPrepareForSleepAndNoOneElses) {
    struct Case {
        const char* name;
        std::vector<bool> from_logind;
        std::vector<bool> from_impostor;  // sent before logind's
    };
    const std::vector<Case> cases = {
        {"a sleep and its wake", {true, false}, {}},
        {"two sleeps", {true, false, true, false}, {}},
        {"a wake heard alone", {false}, {}},
        {"the same signal from another peer", {false}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PrivateBus bus;
        test::ScopedEnv env(kSystemBusVariable, bus.address());
        test::FakeLogind logind(bus, true);
        test::FakeLogind impostor(bus, false);
        Heard heard;
        auto watch = watch_sleep(heard.handler());
        ASSERT_TRUE(watch) << watch.error();
        for (const bool going : c.from_impostor) impostor.prepare_for_sleep(going);
        for (const bool going : c.from_logind) logind.prepare_for_sleep(going);
        // logind's last announcement comes after everything the impostor sent.
        ASSERT_TRUE(test::eventually([&] { return heard.seen().size() >= c.from_logind.size(); }));
        watch->reset();
        EXPECT_EQ(heard.seen(), c.from_logind);
    }
}

TEST(SleepWatch, ABusThatIsNotThereIsAnError) {
    test::ScratchDir dir("velq-no-bus");
    test::ScopedEnv env(kSystemBusVariable, "unix:path=" + (dir.path() / "none").string());
    Heard heard;
    auto watch = watch_sleep(heard.handler());
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error().rfind("system bus: ", 0), 0u) << watch.error();
}

}  // namespace
}  // namespace velq::platform
