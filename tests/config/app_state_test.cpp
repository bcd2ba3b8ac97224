/*
 * Builds the application state from a scratch data folder and checks what each part starts as. The
 * inputs are the core's config.yaml, for the secret and ports, and configs.json, for the startup
 * flags; both are read and neither is changed by loading. The first test then registers the state
 * with a headless app, since the settings functions and the secret lookup find it through the app.
 * The other two cover a folder with no files and a folder that can't be resolved.
 */
#include "config/app_state/app_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/core_fixture.hpp"
#include "commands/controller/controller.hpp"
#include "config/settings.hpp"
#include "lib/contexts/contexts.hpp"
#include "framework/qt/headless.hpp"
#include "framework/qt/paths.hpp"

namespace velq::config {
namespace {

using ::testing::MatchesRegex;
using clash::testing::ScopedEnv;
using clash::testing::ScratchDir;
using clash::testing::write_file;

TEST(LoadAppState, AssemblesTheInitialState) {
    ScratchDir dir;
    write_file(dir / "clash-configs" / "config.yaml", "port: 4780\nsecret: from-config\n");
    write_file(dir / "mirvek-configs" / "configs.json", R"({"holdProxy": true, "autoConnect": "true"})");
    // Has to be set before load_app_state, which works out the data folder through the app;
    // otherwise the test would look in the user's real folder.
    ScopedEnv data_dir(shell::kDataDirVariable, dir.path().string());
    shell::HeadlessApp headless(shell::AppConfig{.identifier = "test.appstate"});

    auto loaded = load_app_state(headless.app());
    ASSERT_TRUE(loaded);
    // One star unwraps the result and the other the pointer it holds. That same pointer is
    // registered further down.
    auto& state = **loaded;
    EXPECT_EQ(state.data_dir, dir.path());
    EXPECT_EQ(state.config_path, dir.path() / "clash-configs" / "config.yaml");
    EXPECT_EQ(state.secret.get(), "from-config");
    EXPECT_TRUE(state.hold_proxy.get());
    EXPECT_FALSE(state.pending_auto_connect.get());  // a string is not a bool
    EXPECT_EQ(state.http_port.get(), 4780);
    // No SOCKS port is configured, so it follows from the port in the file: 4780 gives 4781.
    EXPECT_EQ(state.socks_port.get(), 4781);
    EXPECT_FALSE(state.system_proxy_enabled.get());
    EXPECT_EQ(state.subscription_notice.get(), std::nullopt);
    EXPECT_EQ(state.tray_handle.get(), nullptr);
    EXPECT_EQ(state.tray_menu.get(), nullptr);
    EXPECT_FALSE(state.last_subscription_download.instant.has_value());

    auto& core = state.core_state;
    EXPECT_EQ(clash::core_status_snapshot(core), clash::idle_status());
    {
        // The lock is held for this block only, so the checks after it run with the core state
        // released.
        auto inner = core.lock();
        EXPECT_EQ(inner->generation, 0u);
        EXPECT_TRUE(inner->recent_output.empty());
        EXPECT_FALSE(inner->core_child.has_value());
        EXPECT_FALSE(inner->exit_signal.has_value());
    }
    EXPECT_FALSE(core.startup_cleanup.is_set());
    EXPECT_FALSE(core.lifecycle_lock.is_locked());
    EXPECT_FALSE(core.shutting_down.load());

    // Nothing was created or written.
    EXPECT_FALSE(std::filesystem::exists(dir / "clash-configs" / "Country.mmdb"));
    // The count covers only top-level entries: the two folders this test wrote itself. A third
    // would mean that loading left something behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

    // Registered, the settings functions and the controller secret find it.
    ASSERT_TRUE(headless.app().register_state<AppState>(*loaded));
    EXPECT_EQ(lib::controller_secret(headless.app()), "from-config");
    EXPECT_EQ(load_settings_json(headless.app())["holdProxy"], true);
    // The save goes through the app, while the check below reads by folder path, which shows that
    // the value reached the disk in the folder the state was built with.
    ASSERT_TRUE(save_settings_json(headless.app(), nlohmann::json{{"autoConnect", true}}));
    EXPECT_TRUE(read_settings_flag(dir.path(), "autoConnect"));
}

TEST(LoadAppState, RandomSecretAndFalseFlagsWithoutFiles) {
    ScratchDir dir;
    auto first = build_app_state(dir.path());
    auto second = build_app_state(dir.path());
    EXPECT_THAT(first->secret.get(), MatchesRegex("[0-9a-f]{32}"));
    // Both states come from the same empty folder, so the secret has to be drawn anew for each
    // build and not kept on disk.
    EXPECT_NE(first->secret.get(), second->secret.get());
    EXPECT_FALSE(first->hold_proxy.get());
    EXPECT_FALSE(first->pending_auto_connect.get());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LoadAppState, UnresolvableDataFolderIsFatal) {
    // The override and both fallback variables are replaced together; leaving one usable would let
    // the folder resolve. The failure has to come back as an error, not as a state with an empty
    // path.
    ScopedEnv data_dir(shell::kDataDirVariable, "");
    ScopedEnv home("HOME", "");
    ScopedEnv xdg("XDG_DATA_HOME", "");
    shell::HeadlessApp headless(shell::AppConfig{.identifier = "test.appstate"});
    auto loaded = load_app_state(headless.app());
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error(), ::testing::StartsWith("app_data_dir must resolve: "));
}

}  // namespace
}  // namespace velq::config
