/*
 * Drives an application with no display from the test's own thread. Events, main-thread work and
 * exit requests are issued through the handle from app() first and checked after drain(). The
 * second test lets the application go out of scope and checks that its state went with it and that
 * a weak handle no longer locks.
 */
#include "framework/qt/headless.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velq::shell {
namespace {

TEST(HeadlessApp, EventsMainThreadAndExit) {
    std::vector<std::string> run_events;
    HeadlessApp headless(AppConfig{.identifier = "test.headless"}, {"--autostart"}, [&](Application, RunEvent e) {
        run_events.push_back(e.kind == RunEventKind::ExitRequested ? "requested" : "exit");
    });
    auto app = headless.app();
    EXPECT_EQ(app.args(), std::vector<std::string>{"--autostart"});

    std::vector<std::string> seen;
    app.listen("ping", [&](const Event& e) { seen.push_back(e.payload); });
    app.emit_json("ping", "1");
    app.emit_json("other", "2");
    app.emit_json("ping", "\"x\"");

    std::atomic<bool> ran_on_main{false};
    // The calling thread is not the main one, so the closure is posted and its finding is read
    // after drain().
    EXPECT_FALSE(app.is_main_thread());
    EXPECT_TRUE(app.run_on_main_thread([&] { ran_on_main = app.is_main_thread(); }));
    headless.drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "\"x\""}));
    EXPECT_TRUE(ran_on_main);

    // Zero is a real exit code, so "no exit yet" has to be nullopt.
    EXPECT_EQ(headless.exit_code(), std::nullopt);
    app.exit(0);
    app.exit(3);  // only the first request counts
    headless.drain();
    EXPECT_EQ(headless.exit_code(), 0);
    EXPECT_EQ(run_events, (std::vector<std::string>{"requested", "exit"}));
}

// State the application holds may call back into it through a weak handle without keeping
// it alive: the state goes with the application.
TEST(WeakApplication, DoesNotKeepTheApplicationAlive) {
    struct Callback {
        std::function<bool()> emit;
        bool* freed;
        ~Callback() { *freed = true; }
    };
    // Declared outside the block because ~Callback writes to it while the application is torn
    // down.
    bool freed = false;
    WeakApplication weak;
    {
        HeadlessApp headless(AppConfig{.identifier = "test.weak"});
        weak = WeakApplication(headless.app());
        std::vector<std::string> seen;
        headless.app().listen("tick", [&](const Event& e) { seen.push_back(e.payload); });
        auto emit = [weak] {
            auto app = weak.lock();
            if (app) app->emit_json("tick", "1");
            return app.has_value();
        };
        // make_shared builds the Callback in place; a temporary one would set freed as it died and
        // make the later check pass for nothing.
        headless.app().register_state(std::make_shared<Callback>(emit, &freed));
        EXPECT_TRUE(headless.app().fetch<Callback>().emit());
        headless.drain();
        EXPECT_EQ(seen, std::vector<std::string>{"1"});
    }
    EXPECT_TRUE(freed) << "the application's state outlived the application";
    EXPECT_FALSE(weak.lock().has_value());
}

}  // namespace
}  // namespace velq::shell
