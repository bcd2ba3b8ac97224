// The seams setup hands every context: a missing one refuses setup before anything is
// registered, and the exit path turns the same switch as connect and disconnect. The account
// is installed whole or not at all, and the account flows are handed the installed one.

#include <gtest/gtest.h>

#include <stdexcept>

#include "../support/core_fixture.hpp"
#include "../support/scoped_env.hpp"
#include "../support/scratch.hpp"
#include "auth/context.hpp"
#include "auth/state/auth_state.hpp"
#include "config/app_state/app_state.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/clock.hpp"
#include "lib/contexts/contexts.hpp"
#include "lib/lib.hpp"
#include "proxy_mode/groups.hpp"

namespace velq::lib {
namespace {

using clash::testing::FakeSystemProxy;
using clash::testing::FakeTray;

// Each row nulls exactly one of the five seams and keeps the other four, so the refusal can only
// be about that seam. The row's name doubles as the tail of the expected message: "tray" must give
// "missing seam: tray". A new seam needs its own row here, and its value in the existing rows.
TEST(Seams, SetupRefusesAMissingSeamBeforeItRegistersAnything) {
    struct Case {
        const char* missing;
        Seams seams;
    };
    const auto proxy = std::make_shared<FakeSystemProxy>();
    const auto tray = std::make_shared<FakeTray>();
    const auto core = program_core_seams();
    const auto profiles = std::make_shared<proxy_mode::ProfileReader>(rt::steady_clock());
    const auto clipboard = std::make_shared<clash::testing::FakeClipboard>();
    const std::vector<Case> cases = {
        {"system proxy switch",
         {.system_proxy = nullptr, .tray = tray, .core = core, .profiles = profiles, .clipboard = clipboard}},
        {"tray", {.system_proxy = proxy, .tray = nullptr, .core = core, .profiles = profiles, .clipboard = clipboard}},
        {"core seams",
         {.system_proxy = proxy, .tray = tray, .core = nullptr, .profiles = profiles, .clipboard = clipboard}},
        {"profile reader",
         {.system_proxy = proxy, .tray = tray, .core = core, .profiles = nullptr, .clipboard = clipboard}},
        {"clipboard", {.system_proxy = proxy, .tray = tray, .core = core, .profiles = profiles, .clipboard = nullptr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        // A fresh application for each row, so that state registered by one row could not be
        // found, or get in the way, in the next.
        shell::HeadlessApp headless(shell::AppConfig{.identifier = "test.seams"});
        auto set_up = setup_app(headless.app(), rt::steady_clock().now(), c.seams);
        ASSERT_FALSE(set_up);
        EXPECT_EQ(set_up.error(), std::string("missing seam: ") + c.missing);
        // The error alone would not show when the check ran. Null lookups for the seams, the app
        // state and the runtime show that a refused setup left none of them registered.
        EXPECT_EQ(headless.app().try_fetch<Seams>(), nullptr);
        EXPECT_EQ(headless.app().try_fetch<config::AppState>(), nullptr);
        EXPECT_EQ(headless.app().try_fetch<rt::Runtime>(), nullptr);
    }
}

// The running program turns the desktop's own proxy setting; the stand-in of the Windows
// setting only when its store is named.
TEST(Seams, ProgramSwitchIsTheDesktopsUnlessTheStandInStoreIsNamed) {
    test::ScratchDir store("velq-seams-store");
    shell::HeadlessApp headless(shell::AppConfig{.identifier = "test.seams"});
    {
        // The variables hold only inside this block, so the seams are built and used before it
        // closes. The desktop name is the same in both blocks, which leaves the store variable as
        // the one difference behind the two outcomes.
        test::ScopedEnv env{{"VELQUARRINE_PROXY_STORE", store.path().string()}, {"XDG_CURRENT_DESKTOP", "XFCE"}};
        const auto proxy = program_seams(headless.app()).system_proxy;
        EXPECT_TRUE(proxy->sets_system_proxy());
        ASSERT_TRUE(proxy->enable(4780));
        // Searches the text for host and port instead of comparing the whole file, so the layout
        // of the JSON may change without breaking the test.
        EXPECT_NE(test::read_file(store / "lan-proxy.json").find("127.0.0.1:4780"), std::string::npos);
    }
    {
        test::ScopedEnv env{{"VELQUARRINE_PROXY_STORE", ""}, {"XDG_CURRENT_DESKTOP", "XFCE"}};
        const auto proxy = program_seams(headless.app()).system_proxy;
        // A desktop without a setting programs follow: connect goes on, and nothing is written.
        EXPECT_FALSE(proxy->sets_system_proxy());
        EXPECT_TRUE(proxy->enable(4780));
        // Disabling also reports success where no setting was ever written, so a disconnect on
        // such a desktop does not fail.
        EXPECT_TRUE(proxy->disable_if_ours(4780, 4781));
    }
}

// The fixture has already installed its fakes, so the install below is the second one for this
// application. The contexts are then checked against the fixture's own objects.
TEST(Seams, InstalledOnceAndHandedToEveryContext) {
    clash::testing::CoreFixture f(clash::testing::fake_proxy());
    // Kept as a reference, not a copy: the address comparison after the second attempt needs the
    // registered object itself.
    const Seams& installed = installed_seams(f.app());
    // All five seams are given here, so the refusal can't come from the missing-seam check and
    // must come from the earlier install.
    auto again = install_seams(f.app(), {.system_proxy = std::make_shared<FakeSystemProxy>(),
                                         .tray = std::make_shared<FakeTray>(),
                                         .core = program_core_seams(),
                                         .profiles = std::make_shared<proxy_mode::ProfileReader>(rt::steady_clock()),
                                         .clipboard = std::make_shared<clash::testing::FakeClipboard>()});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "seams are already installed");
    EXPECT_EQ(&installed_seams(f.app()), &installed);

    const clash::CoreContext ctx = core_context(f.app());
    // The address check above would miss an object overwritten in place. Comparing the pointers
    // handed out with the fixture's proxy and tray shows that the contents are still the first
    // ones too.
    EXPECT_EQ(ctx.system_proxy.get(), &f.proxy());
    EXPECT_EQ(ctx.tray.get(), &f.tray());
    EXPECT_EQ(ctx.seams, installed.core);
    EXPECT_EQ(mode_context(f.app()).profiles, installed.profiles);
    // Goes through the mode context to the fake tray, which records the mode it was shown. The
    // single "global" shows that the context reaches the installed tray, and that nothing had
    // shown a mode before.
    mode_context(f.app()).refresh_tray_nodes("global");
    EXPECT_EQ(f.tray().modes_shown(), std::vector<std::string>{"global"});
}

// The first two rows offer half an account to an empty application; the last two offer a complete
// account to an application that already holds one half. Both kinds must be refused without adding
// the other half.
TEST(Seams, AccountInstallRefusesAMissingOrHalfInstalledAccountAndRegistersNothing) {
    struct Case {
        const char* why;
        Account account;
        bool state_before;   // an AuthState registered by hand first
        bool update_before;  // an UpdateAccount registered by hand first
        std::string error;
    };
    const auto state = std::make_shared<auth::AuthState>();
    // Built on the same state it is offered with, so in the last two rows the offered pair is
    // complete and only the earlier registration can cause the refusal.
    const auto update = service_account(state);
    const std::vector<Case> cases = {
        {"no state", {.state = nullptr, .update = update}, false, false, "missing seam: account state"},
        {"no update account", {.state = state, .update = nullptr}, false, false, "missing seam: update account"},
        {"state there", {.state = state, .update = update}, true, false, "the account is already installed"},
        {"update there", {.state = state, .update = update}, false, true, "the account is already installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        shell::HeadlessApp headless(shell::AppConfig{.identifier = "test.seams"});
        const shell::Application app = headless.app();
        // Separate objects from the pair on offer, so the pointer checks below can tell a kept
        // registration from a replaced one.
        const auto earlier_state = std::make_shared<auth::AuthState>();
        const auto earlier_update = service_account(earlier_state);
        if (c.state_before) ASSERT_TRUE(app.register_state(earlier_state));
        if (c.update_before) ASSERT_TRUE(app.register_state(earlier_update));
        auto installed = install_account(app, c.account);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        // What was there stays and nothing joins it. In the row "state there" this lookup must
        // give the earlier state and the next one null; an install that registered the update
        // account before noticing the state would fail there.
        EXPECT_EQ(app.try_fetch<auth::AuthState>(), c.state_before ? earlier_state.get() : nullptr);
        EXPECT_EQ(app.try_fetch<subscription_update::UpdateAccount>(),
                  c.update_before ? earlier_update.get() : nullptr);
    }
}

TEST(Seams, AccountInstalledOnceAndHandedToTheAccountFlows) {
    clash::testing::CoreFixture f(clash::testing::fake_proxy());
    const auto state = std::make_shared<auth::AuthState>();
    const auto update = service_account(state);
    ASSERT_TRUE(install_account(f.app(), {.state = state, .update = update}));
    // A second complete account with a state of its own. If it replaced the first, the identity
    // checks below would see different pointers.
    const auto other = std::make_shared<auth::AuthState>();
    auto again = install_account(f.app(), {.state = other, .update = service_account(other)});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "the account is already installed");

    // Both halves are compared with the first pair, by identity: the update account here, the
    // state through the context below. Equal contents would not be enough, since two fresh
    // accounts could look alike.
    EXPECT_EQ(update_account(f.app()), update);
    const auth::AuthContext ctx = auth_context(f.app());
    EXPECT_EQ(&ctx.account(), state.get());
    // The account context carries a core context within it, and that one must hold the installed
    // switch as well.
    EXPECT_EQ(ctx.core.system_proxy.get(), &f.proxy());
    // Handed no account state, the account flows refuse to start rather than work on a default.
    EXPECT_THROW(auth::AuthContext(core_context(f.app()), nullptr), std::logic_error);
}

// Quit, the exit signals and the end of the session all end in the run event's exit steps.
TEST(Seams, TheExitClearsTheProxyThroughTheInstalledSwitch) {
    // Either event must do the whole clean-up alone. Each gets its own fixture, because the first
    // exit leaves the shutdown flag set and a call recorded on the fake proxy, which would spoil
    // the count for the second.
    for (auto kind : {shell::RunEventKind::ExitRequested, shell::RunEventKind::Exit}) {
        SCOPED_TRACE(static_cast<int>(kind));
        clash::testing::CoreFixture f(clash::testing::fake_proxy());
        // Marks the program as connected first; otherwise the flag would already be false and the
        // check after the exit would prove nothing.
        f.state().system_proxy_enabled.set(true);
        on_run_event_exit(f.app(), shell::RunEvent{kind});
        EXPECT_TRUE(f.core().shutting_down.load());
        EXPECT_FALSE(f.state().system_proxy_enabled.get());
        // Exactly one call on the fake, made with the port pair 4780 and 4781. The count comes
        // before the ports so that a missing call is reported as such.
        EXPECT_EQ(f.proxy().call_count(), 1);
        EXPECT_EQ(f.proxy().ports.at(0), (std::pair<std::uint16_t, std::uint16_t>(4780, 4781)));
    }
}

}  // namespace
}  // namespace velq::lib
