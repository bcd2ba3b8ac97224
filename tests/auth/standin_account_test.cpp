// Sign-in, the subscription update and sign-out as the page sends them through the command
// table, against the stand-in account service and the stand-in core on the core's fixed
// ports (suites named CorePorts*).

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "../commands/connect_support.hpp"
#include "../support/standin_service.hpp"
#include "api_client/api_client.hpp"
#include "auth/sign_in.hpp"
#include "commands/connection/connection.hpp"
#include "commands/controller/controller.hpp"
#include "config/settings.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Joins the connect fixture's running program to an account service of its own, so a test can send
// the page's commands and then look at the files, the core and the proxy they changed. service_
// belongs to this class, so it is built after the base fixture and before the constructor body
// asks it for its relays and key.
class StandinAccount : public commands::testing::ConnectFixture {
public:
    StandinAccount() {
        // The connect profile the base fixture writes would count as a fresh subscription.
        fs::remove(state().config_path);
        // The state is taken by reference, so the path and client set here replace the ones the
        // commands use. The path comes first because the client is built from it below.
        auto& auth = app().fetch<AuthState>();
        auth.cookie_path = data_dir() / "mirvek-configs" / "cookies.json";
        api_client::ServiceSettings settings;
        settings.relays = service_.relays();
        settings.relay_key = service_.relay_key();
        auth.api = api_client::build_api_client(auth.cookie_path, std::move(settings));
        // The listener owns its count: it may run until the base fixture stops the event thread.
        app().listen("subscription-updated", [count = subscription_updates_](const shell::Event&) { ++*count; });
    }

    const test::StandinService& service() const { return service_; }
    AuthState& auth() { return app().fetch<AuthState>(); }
    // Uses the credentials the service itself gives out, so the test and the service cannot
    // disagree about them.
    commands::testing::InvokeAnswer sign_in() {
        return invoke("login", json{{"username", service_.email()}, {"password", service_.password()}}.dump());
    }
    int subscription_updates() {
        (void)event_labels();  // delivers pending events
        return subscription_updates_->load();
    }
    // Matches by prefix, so a label with more text after the event's name counts too.
    bool saw_ready() {
        for (const auto& label : event_labels()) {
            if (label.starts_with("mihomo-ready")) return true;
        }
        return false;
    }
    // Asks the running core through its controller, which shows what the core has loaded and not
    // just what a file says. A failed request gives a null value, on which contains() is false, so
    // the test fails at its expectation.
    json core_proxies() {
        auto got = runtime().block_on(commands::controller_get_json(state().secret.get(), "/proxies"));
        return got ? *got : json();
    }

private:
    test::StandinService service_;
    // Shared because the members of this class are destroyed before the base fixture, while the
    // listener may still add to the count. It is atomic because the event thread adds and the test
    // reads.
    std::shared_ptr<std::atomic<int>> subscription_updates_ = std::make_shared<std::atomic<int>>(0);
};

TEST(CorePortsStandinAccount, DiscoveryThenSignInRunsTheCoreOnTheDemoSubscription) {
    StandinAccount f;
    ASSERT_TRUE(f.service().started());
    auto discovered = f.invoke("discover_and_bootstrap");
    ASSERT_TRUE(discovered.ok) << discovered.value;
    EXPECT_EQ(f.service().base(), discovered.value.at("base"));

    auto user = f.sign_in();
    ASSERT_TRUE(user.ok) << user.value;
    EXPECT_EQ(f.service().base() + "/sub/demo.yaml", user.value.at("pc_sub"));
    EXPECT_TRUE(f.auth().signed_in.load());

    // The constructor removed the configuration file, so whatever is read here was written after
    // it.
    const std::string config = clash::testing::read_file(f.state().config_path);
    EXPECT_NE(std::string::npos, config.find("standin-http-1")) << config;
    EXPECT_NE(std::string::npos, config.find("standin-socks5-1")) << config;
    EXPECT_TRUE(f.core_running());
    EXPECT_TRUE(f.saw_ready());
    const json proxies = f.core_proxies();
    // The copy is const, and the library's const operator[] requires the key to exist, so this
    // check has to end the test before the next line indexes it.
    ASSERT_TRUE(proxies.contains("proxies")) << proxies;
    EXPECT_TRUE(proxies["proxies"].contains("standin-socks5-1"));
    EXPECT_TRUE(config::load_settings_json(f.data_dir()).at("subscriptionUpdatedAt").is_number_unsigned());

    const auto cookies = f.auth().cookie_path;
    ASSERT_TRUE(fs::exists(cookies));
    // Compared with the full mask, the mode must be exactly 0600: an extra group bit fails as
    // surely as a missing owner bit.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(cookies).permissions() & fs::perms::mask);
    const std::string jar = clash::testing::read_file(cookies);
    EXPECT_NE(std::string::npos, jar.find("session=")) << jar;
    // Not armed: sign-in leaves the system proxy alone.
    EXPECT_FALSE(f.lan_proxy_is_ours());
}

TEST(CorePortsStandinAccount, ASubscriptionAddressThatRedirectsIsInstalledBySignIn) {
    StandinAccount f;
    ASSERT_TRUE(f.service().started());
    // The service names old.yaml as the subscription and answers it with a 302 to demo.yaml.
    // Sign-in must report the address it was given, while the configuration comes from the address
    // it was sent on to.
    f.service().set({{"subPath", "/sub/old.yaml"}, {"redirect", {{"/sub/old.yaml", {302, "/sub/demo.yaml"}}}}});
    ASSERT_TRUE(f.invoke("discover_and_bootstrap").ok);

    auto user = f.sign_in();
    ASSERT_TRUE(user.ok) << user.value;
    EXPECT_EQ(f.service().base() + "/sub/old.yaml", user.value.at("pc_sub"));
    const std::string config = clash::testing::read_file(f.state().config_path);
    EXPECT_NE(std::string::npos, config.find("standin-http-1")) << "not the direct-only fallback:\n" << config;
    EXPECT_TRUE(f.core_proxies()["proxies"].contains("standin-socks5-1"));
    // Keeps the order and the repeats of the requests, so a second download, or a fetch that went
    // straight to demo.yaml, fails the comparison.
    std::vector<std::string> fetched;
    for (const auto& r : f.service().log()) {
        if (r.at("path").get<std::string>().starts_with("/sub/")) fetched.push_back(r.at("path"));
    }
    EXPECT_EQ((std::vector<std::string>{"/sub/old.yaml", "/sub/demo.yaml"}), fetched);
}

TEST(CorePortsStandinAccount, AnArmedAutoConnectPointsTheLanProxyAtTheCoreBeforeTheAnswer) {
    StandinAccount f;
    ASSERT_TRUE(f.service().started());
    ASSERT_TRUE(f.invoke("discover_and_bootstrap").ok);
    auto armed = f.invoke("set_auto_connect", R"({"enabled":true})");
    ASSERT_TRUE(armed.ok) << armed.value;
    // The setting arms the next sign-in of a later start; that start reads it from the file.
    const bool pending = config::load_startup_flags(f.data_dir()).pending_auto_connect;
    ASSERT_TRUE(pending);
    // The test does that later start's part by hand. Sign-in must then use the flag up, which is
    // why it is expected to be false at the end.
    f.state().pending_auto_connect.set(pending);

    auto user = f.sign_in();
    ASSERT_TRUE(user.ok) << user.value;
    // Checked straight after the answer with no waiting, so the connect has to be complete by the
    // time login returns.
    EXPECT_TRUE(f.lan_proxy_is_ours()) << f.lan_proxy().server;
    EXPECT_TRUE(f.state().system_proxy_enabled.get());
    EXPECT_FALSE(f.state().pending_auto_connect.get());
}

TEST(CorePortsStandinAccount, AForcedUpdateReloadsOnceAndSignOutLeavesNothingBehind) {
    StandinAccount f;
    ASSERT_TRUE(f.service().started());
    ASSERT_TRUE(f.invoke("discover_and_bootstrap").ok);
    ASSERT_TRUE(f.sign_in().ok);
    // Turned on here so that the sign-out below has a proxy setting to take back.
    ASSERT_TRUE(f.invoke("set_system_proxy", R"({"enabled":true})").ok);
    ASSERT_TRUE(f.lan_proxy_is_ours());
    // Taken after sign-in, so only what is delivered from here on counts: the forced update must
    // add one and no more.
    const int before = f.subscription_updates();

    // The sign-in's download was just now; a minute passes before the next is let through.
    f.state().last_subscription_download.instant.reset();
    auto updated = f.invoke("update_subscription", R"({"force":true})");
    ASSERT_TRUE(updated.ok) << updated.value;
    EXPECT_EQ((json{{"needUpdate", true}, {"updated", true}}), updated.value);
    EXPECT_EQ(before + 1, f.subscription_updates());
    EXPECT_TRUE(f.core_proxies()["proxies"].contains("standin-http-2"));
    const json log = f.service().log();
    int downloads = 0;
    // Each matching entry adds 1. The sign-in's download and the forced one make 2, so an update
    // that fetched twice, or not at all, would show.
    for (const auto& r : log) downloads += r.at("path") == "/sub/demo.yaml";
    EXPECT_EQ(2, downloads) << log;

    auto out = f.invoke("logout");
    ASSERT_TRUE(out.ok) << out.value;
    EXPECT_FALSE(fs::exists(f.auth().cookie_path));
    EXPECT_FALSE(f.core_running());
    EXPECT_FALSE(f.lan_proxy_is_ours()) << f.lan_proxy().server;
    EXPECT_FALSE(f.auth().signed_in.load());
}

// After the writes a new user goes through (the start-up preparation, sign-in, an update and an
// added subscription), no file that holds a secret can be read by anyone but its user, and the
// folders the program made are its user's alone, even under a umask that opens new files.
TEST(CorePortsStandinAccount, NoFileHoldingASecretIsReadableByOthers) {
    StandinAccount f;
    ASSERT_TRUE(f.service().started());
    // The umask belongs to the whole process, so the destructor restores it even when an ASSERT
    // leaves the test early. With 022 a file created as 0666 comes out as 0644, readable by
    // others, unless the program narrows it itself.
    struct OpenUmask {
        mode_t before = ::umask(022);
        ~OpenUmask() { ::umask(before); }
    } open_umask;
    // Folders made earlier would keep the mode they already have. Removing them forces the program
    // to create them again under the new umask.
    fs::remove_all(f.data_dir() / "clash-configs");
    fs::remove_all(f.data_dir() / "mirvek-configs");

    const std::string token = "walk-token-5b2";
    // The pairs run in the order written, which matters: discovery comes before sign-in, and the
    // update and the added subscription follow it.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"init_app", "{}"},
             {"discover_and_bootstrap", "{}"},
             {"login", json{{"username", f.service().email()}, {"password", f.service().password()}}.dump()},
             {"update_subscription", R"({"force":true})"},
             {"add_subscription", json{{"url", "https://sub.example/a?token=" + token}}.dump()}}) {
        SCOPED_TRACE(name);
        // The sign-in's download was just now; the forced update is let through at once.
        f.state().last_subscription_download.instant.reset();
        auto answer = f.invoke(name, args);
        ASSERT_TRUE(answer.ok) << answer.value;
    }

    // A file holds a secret when it contains the exact text of the controller secret, the token in
    // the added address or the value of a cookie the client has.
    std::vector<std::string> secrets = {f.state().secret.get(), token};
    for (const auto& cookie : api_client::export_cookies(f.auth().api)) secrets.push_back(cookie.value);
    std::set<std::string> holding;
    for (const auto& entry : fs::recursive_directory_iterator(f.data_dir())) {
        if (!entry.is_regular_file()) continue;
        const std::string text = clash::testing::read_file(entry.path());
        const bool holds = std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
            // An empty string is found in any text, so without this test an empty secret would
            // make each file count as holding one.
            return !secret.empty() && text.find(secret) != std::string::npos;
        });
        if (!holds) continue;
        holding.insert(fs::relative(entry.path(), f.data_dir()).string());
        // Only the group and other bits are kept: 0600 leaves none, while 0644 leaves 044 and
        // fails.
        EXPECT_EQ(fs::perms::none, entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all))
            << entry.path();
    }
    // Guards the walk above, which would pass without checking anything if no file were found to
    // hold a secret.
    for (const char* expected :
         {"clash-configs/config.yaml", "mirvek-configs/cookies.json", "mirvek-configs/subscriptions.json"}) {
        EXPECT_TRUE(holding.contains(expected)) << expected;
    }
    for (const char* folder : {"clash-configs", "mirvek-configs"}) {
        // The mode must be exactly 0700. Under the umask of 022 a folder created with the usual
        // 0777 would be 0755.
        EXPECT_EQ(fs::perms::owner_all, fs::status(f.data_dir() / folder).permissions() & fs::perms::mask) << folder;
    }
}

}  // namespace
}  // namespace velq::auth
