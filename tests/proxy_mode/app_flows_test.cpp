/*
 * Checks that the proxy mode flows, when started from an application, work on that application's
 * registered state, files, locks and seams. The fixture registers an AppState over a scratch
 * directory, installs fakes for the tray and other seams, and records the payloads of one event.
 * Each test then builds a ModeContext from the application and passes it, or its paths, to the
 * code under test. Failures are told apart by their error text, which shows how far a flow got
 * before it stopped.
 */
#include "lib/contexts/contexts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/core_fixture.hpp"
#include "../support/eventually.hpp"
#include "clash/addresses/core_addresses.hpp"
#include "config/app_state/app_state.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/runtime.hpp"
#include "proxy_mode/mode_switch.hpp"
#include "proxy_mode/node_choice.hpp"
#include "support.hpp"

namespace velq::proxy_mode {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The runtime first, so that it outlives the application. No core runs: the profile is
// missing, so every flow stops at reading it, before any request.
class AppForms : public ::testing::Test {
protected:
    AppForms() : headless(shell::AppConfig{.identifier = "test.proxy-mode"}) {
        // The state is kept in the fixture as well as registered, so that a test can hold or
        // inspect the same lifecycle lock that a flow is given.
        state = std::make_shared<config::AppState>(dir.path(), "app-secret", false, false);
        app().register_state<config::AppState>(state);
        EXPECT_TRUE(lib::install_seams(app(), {.system_proxy = clash::testing::fake_proxy(),
                                               .tray = tray,
                                               .core = lib::program_core_seams(),
                                               .profiles = profiles,
                                               .clipboard = std::make_shared<clash::testing::FakeClipboard>()}));
        app().listen("proxy-mode-changed", [this](const shell::Event& e) {
            std::lock_guard lock(mutex);
            events.push_back(e.payload);
        });
    }

    shell::Application app() const { return headless.app(); }

    rt::Runtime runtime;
    testing::ScratchDir dir;
    // Written by listeners on the app's event thread: they outlive `headless`, which stops it.
    std::mutex mutex;
    std::vector<std::string> events;
    std::shared_ptr<clash::testing::FakeTray> tray = std::make_shared<clash::testing::FakeTray>();
    // Held here so that a test can compare pointers: the context must carry this very reader, not
    // another one.
    std::shared_ptr<ProfileReader> profiles = std::make_shared<ProfileReader>(rt::steady_clock());
    shell::HeadlessApp headless;
    std::shared_ptr<config::AppState> state;
};

TEST_F(AppForms, ContextComesFromTheStateTheEmitterAndTheTraySeam) {
    ModeContext ctx = lib::mode_context(app());
    EXPECT_EQ(ctx.data_dir, dir.path());
    EXPECT_EQ(ctx.config_path, dir.path() / "clash-configs" / "config.yaml");
    EXPECT_EQ(ctx.secret, "app-secret");
    EXPECT_EQ(ctx.profiles, profiles);
    EXPECT_EQ(ctx.target.base, clash::kControllerBase);

    ctx.refresh_tray_nodes("smart");

    ctx.emit_json("proxy-mode-changed", "\"smart\"");
    // Drain before taking the mutex: the listener locks it to store the payload, so draining with
    // it held could block both sides.
    headless.drain();
    std::lock_guard lock(mutex);
    // The payload is JSON text, so its quotes stay; the tray gets the bare mode name.
    EXPECT_THAT(events, ElementsAre("\"smart\""));
    EXPECT_THAT(tray->modes_shown(), ElementsAre("smart"));
}

TEST_F(AppForms, HomeNodeTakesTheStatesLifecycleLockFirst) {
    // With the lock held here, the flow spawned below has to queue, which makes the order of the
    // two locks observable.
    auto held = runtime.block_on(state->core_state.lifecycle_lock.lock());
    auto task = runtime.spawn(
        select_home_proxy_flow(lib::mode_context(app()), state->core_state.lifecycle_lock, "jp", true));
    // The task runs concurrently, so poll until it is queued; checking the mode lock any earlier
    // could pass before the flow had started.
    ASSERT_TRUE(velq::test::eventually([&] { return state->core_state.lifecycle_lock.waiting() == 1; }));
    EXPECT_FALSE(task.is_finished());
    EXPECT_FALSE(proxy_mode_lock().is_locked()) << "the mode lock is only taken after the lifecycle lock";
    // The flow now goes on and fails at the missing config.yaml; both locks must be free again
    // even on that error path.
    held.unlock();
    auto result = task.join_blocking();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("read proxy config: "));
    EXPECT_FALSE(state->core_state.lifecycle_lock.is_locked());
    EXPECT_FALSE(proxy_mode_lock().is_locked());
}

TEST_F(AppForms, FlowsReadTheStatesFiles) {
    testing::write_settings(dir.path(), {{"proxyMode", "advanced"}});
    EXPECT_EQ(load_saved_proxy_mode(lib::mode_context(app()).data_dir), records::ProxyMode::Advanced);

    const ModeContext ctx = lib::mode_context(app());
    auto groups = read_profile_groups(ctx.profile_reader(), ctx.data_dir, ctx.config_path);
    ASSERT_FALSE(groups);
    EXPECT_THAT(groups.error(), StartsWith("read proxy config: "));
    // The same context and reader are used again, so the earlier failure must not stick once the
    // file exists. The settings name no current profile, so the groups come from config_path.
    testing::write_file(dir.path() / "clash-configs" / "config.yaml", "proxy-groups:\n  - {name: G, type: select}\n");
    groups = read_profile_groups(ctx.profile_reader(), ctx.data_dir, ctx.config_path);
    ASSERT_TRUE(groups) << groups.error();
    EXPECT_EQ(groups->front().name, "G");

    // In advanced mode the group choice reaches the core; in smart mode it is refused before.
    testing::write_settings(dir.path(), {{"proxyMode", "smart"}});
    auto refused = runtime.block_on(select_proxy_in_group(lib::mode_context(app()), "G", "n", false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "proxy group selection requires advanced mode");
}

}  // namespace
}  // namespace velq::proxy_mode
