// Sign-in, sign-out and the account refresh through the command table, against a scripted
// loopback account service and the stand-in core. Suites that start the core use its fixed
// ports and are named CorePorts*.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/sign_in.hpp"
#include "clash/state/core_state.hpp"
#include "commands/controller/controller.hpp"
#include "config/settings.hpp"
#include "subscription/core_config.hpp"
#include "support.hpp"

namespace velq::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using clash::testing::LogCapture;
using testing::envelope;
using testing::read_file;
using testing::Reply;
using testing::SignInFixture;
using testing::user_json;
using testing::write_file;

fs::file_time_type two_hours_ago() { return fs::file_time_type::clock::now() - std::chrono::hours(2); }

TEST(CorePortsSignIn, TheDemoAccountEndsWithTheCoreReadyOnItsSubscription) {
    SignInFixture f;
    auto user = f.sign_in();
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(f.sub_url(), user->value().at("pc_sub"));
    EXPECT_TRUE(f.auth().signed_in.load());
    EXPECT_EQ(f.sub_url(), f.auth().user_snapshot()->pc_sub);
    EXPECT_NE(std::string::npos, read_file(f.auth().cookie_path).find("s3ss10n"));

    auto& state = f.state();
    EXPECT_NE(std::string::npos, read_file(state.config_path).find("node-2"));
    EXPECT_FALSE(fs::exists(state.config_path.parent_path() / "config.login.yaml"));
    EXPECT_TRUE(clash::core_status_snapshot(f.core()).ready);
    auto proxies = f.run(commands::controller_get_json(SignInFixture::kSecret, "/proxies"));
    ASSERT_TRUE(proxies) << proxies.error();
    EXPECT_TRUE(proxies->at("proxies").contains("node-1"));
    EXPECT_TRUE(config::load_settings_json(state.data_dir).at("subscriptionUpdatedAt").is_number_unsigned());
    EXPECT_FALSE(state.subscription_notice.get().has_value());
    EXPECT_TRUE(f.core().lifecycle_lock.try_lock().has_value());
}

TEST(CorePortsSignIn, A503IsRetriedOnceAfterAPauseWithOneLogLine) {
    SignInFixture f;
    LogCapture log("velquarrine_dero_lib::api_client");
    f.on_login([&f](int attempt) {
        return attempt == 1 ? Reply::text(503, "busy") : Reply::text(200, envelope(200, "ok", user_json(f.sub_url())));
    });
    const auto started = std::chrono::steady_clock::now();
    auto user = f.sign_in();
    ASSERT_TRUE(user) << user.error();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ("info login retry attempt 2\n", log.text());
    EXPECT_EQ(2u, f.requests_to("/v1/login"));
    EXPECT_TRUE(f.auth().signed_in.load());
}

// Failures of the service call answer at once or after the one retry; nothing is kept.
TEST(SignIn, ServiceFailuresAnswerTheirTextAndKeepNothing) {
    struct Case {
        std::string name;
        std::function<Reply(int)> login;
        std::string error;
        std::size_t attempts;
        // How far the client's clock moves while the service works on each attempt.
        std::chrono::seconds service_time{0};
    };
    const std::vector<Case> cases = {
        {"401 envelope", [](int) { return Reply::text(200, envelope(401, "登录已过期", nullptr)); },
         "CODE:401:登录已过期", 1},
        {"200 without data", [](int) { return Reply::text(200, envelope(200, "ok", nullptr)); },
         "CODE:200:missing data field", 1},
        {"two 502", [](int) { return Reply::text(502, "bad gateway"); }, "HTTP 502", 2},
        {"two undecodable", [](int) { return Reply::text(200, "%%%"); }, "CODE:500:服务器解析错误", 2},
        // The body ends before its announced length: no code form, the network text alone.
        {"two unreadable bodies",
         [](int) {
             Reply cut = Reply::text(200, "partial");
             cut.content_length = 4096;
             return cut;
         },
         "网络连接异常", 2},
        // The answer comes a moment later in real time, after the 60-second deadline on the clock.
        {"two answers past the deadline",
         [](int) {
             Reply late = Reply::text(200, envelope(200, "ok", user_json("   ")));
             late.head_delay = std::chrono::milliseconds(5000);
             return late;
         },
         "CODE:500:网络连接异常", 2, api_client::kServiceTimeout + std::chrono::seconds(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInFixture f;
        f.on_login([&f, &c](int attempt) {
            f.service_clock().advance(c.service_time);
            return c.login(attempt);
        });
        auto failed = f.sign_in();
        ASSERT_FALSE(failed);
        EXPECT_EQ(c.error, failed.error());
        EXPECT_EQ(c.attempts, f.requests_to("/v1/login"));
        EXPECT_FALSE(f.auth().signed_in.load());
        EXPECT_FALSE(f.auth().user_snapshot().has_value());
        EXPECT_FALSE(fs::exists(f.auth().cookie_path));
        EXPECT_FALSE(fs::exists(f.state().config_path));
    }
    // No base yet: both attempts fail to send.
    SignInFixture f;
    api_client::set_api_base(f.auth().api, "");
    auto unsent = f.sign_in();
    ASSERT_FALSE(unsent);
    EXPECT_EQ("CODE:500:网络连接异常", unsent.error());
}

TEST(CorePortsSignIn, AnArmedAutoConnectConnectsBeforeTheAnswer) {
    auto connects = std::make_shared<std::atomic<int>>(0);
    SignInFixture f(std::make_shared<clash::testing::ConnectReplaced>([connects] {
        ++*connects;
        return clash::FlowOutcome{};
    }));
    f.state().pending_auto_connect.set(true);

    auto user = f.sign_in();
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(1, connects->load());
    EXPECT_FALSE(f.state().pending_auto_connect.get());
}

TEST(CorePortsSignIn, AnAccountWithoutSubscriptionGetsTheDirectConfigurationAndNoConnect) {
    SignInFixture f;
    LogCapture log(kLogTarget);
    f.on_login([](int) { return Reply::text(200, envelope(200, "ok", user_json("   "))); });
    write_file(f.state().config_path, subscription_update::testing::working_config(SignInFixture::kSecret));
    f.state().pending_auto_connect.set(true);

    auto user = f.sign_in();
    ASSERT_TRUE(user) << user.error();
    EXPECT_NE(std::string::npos,
              log.text().find("warning post-login subscription sync failed: No subscription is available for this "
                              "account.\n"));
    EXPECT_FALSE(subscription::config_has_nodes(f.state().config_path));
    EXPECT_EQ("No subscription is available for this account.", f.state().subscription_notice.get());
    EXPECT_TRUE(clash::core_status_snapshot(f.core()).ready);
    EXPECT_FALSE(config::load_settings_json(f.state().data_dir).contains("subscriptionUpdatedAt"));
    EXPECT_EQ(0u, f.requests_to("/sub"));
}

// Without a core (a first run of the package) the download is installed on its own reading,
// with no direct-only fallback; the one core start reports the missing core, once.
TEST(CorePortsSignIn, WithoutACoreTheSubscriptionIsInstalledAndTheMissingCoreReportedOnce) {
    SignInFixture f;
    LogCapture log(kLogTarget);
    f.sidecar().remove();

    auto user = f.sign_in();
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(std::string::npos, log.text().find("post-login subscription sync failed")) << log.text();
    EXPECT_NE(std::string::npos, read_file(f.state().config_path).find("node-2"));
    EXPECT_FALSE(fs::exists(f.state().config_path.parent_path() / "config.login.yaml"));
    EXPECT_FALSE(f.state().subscription_notice.get().has_value());
    // The start failed: the download is not counted as an update yet.
    EXPECT_FALSE(config::load_settings_json(f.state().data_dir).contains("subscriptionUpdatedAt"));
    const auto status = clash::core_status_snapshot(f.core());
    ASSERT_TRUE(status.error.has_value());
    EXPECT_EQ(0u, status.error->find("The mihomo core is not installed.\nLooked for ")) << *status.error;
    std::vector<std::string> failures;
    for (const auto& e : f.events_named("mihomo-status")) {
        const auto payload = json::parse(e.payload);
        if (!payload.at("error").is_null()) failures.push_back(payload.at("error").get<std::string>());
    }
    EXPECT_EQ(failures, std::vector<std::string>{*status.error});

    // Once a core is there, the next start runs the installed subscription.
    f.sidecar().use_standin();
    auto started = f.invoke("start_clash");
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(clash::core_status_snapshot(f.core()).ready);
}

// A passing sync failure keeps a working config.yaml and signs in on it.
TEST(CorePortsSignIn, ATransientSyncFailureKeepsTheWorkingConfiguration) {
    SignInFixture f;
    LogCapture log(kLogTarget);
    f.on_subscription(Reply::text(503, "busy"));
    const std::string working = subscription_update::testing::working_config(SignInFixture::kSecret);
    write_file(f.state().config_path, working);
    fs::last_write_time(f.state().config_path, two_hours_ago());

    auto user = f.sign_in();
    ASSERT_TRUE(user) << user.error();
    EXPECT_NE(std::string::npos,
              log.text().find("warning post-login subscription sync failed: unexpected HTTP status: 503\n"));
    EXPECT_NE(std::string::npos, read_file(f.state().config_path).find("old-1"));
    EXPECT_FALSE(f.state().subscription_notice.get().has_value());
    EXPECT_TRUE(clash::core_status_snapshot(f.core()).ready);
    EXPECT_FALSE(config::load_settings_json(f.state().data_dir).contains("subscriptionUpdatedAt"));
    EXPECT_EQ(0, f.subscription_updates());
}

// A file younger than an hour with nodes is kept: nothing is downloaded, the update time stays.
TEST(CorePortsSignIn, AFreshConfigurationWithNodesIsKeptWithoutADownload) {
    SignInFixture f;
    write_file(f.state().config_path, subscription_update::testing::working_config(SignInFixture::kSecret));
    write_file(f.settings_path(), R"({"subscriptionUpdatedAt": 1700000000000})");

    auto user = f.sign_in();
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(0u, f.requests_to("/sub"));
    // The core's start adds its DNS defaults; the nodes are still the file's own.
    EXPECT_NE(std::string::npos, read_file(f.state().config_path).find("old-1"));
    EXPECT_EQ(std::string::npos, read_file(f.state().config_path).find("node-1"));
    EXPECT_EQ(1700000000000u, config::load_settings_json(f.state().data_dir).at("subscriptionUpdatedAt"));
    EXPECT_TRUE(clash::core_status_snapshot(f.core()).ready);
}

// The first sign-in's download stamps the throttle; a second one within the minute, on a file
// that is no longer fresh, is refused by it. A file that still has nodes is kept for the
// sign-in; one without nodes gives way to the direct-only fallback with the throttle's text.
TEST(CorePortsSignIn, ASecondSignInWithinTheThrottleKeepsNodesOrFallsBackWithItsText) {
    for (const bool has_nodes : {true, false}) {
        SCOPED_TRACE(has_nodes ? "file with nodes" : "file without nodes");
        SignInFixture f;
        LogCapture log(kLogTarget);
        auto first = f.sign_in();
        ASSERT_TRUE(first) << first.error();
        ASSERT_EQ(1u, f.requests_to("/sub"));
        if (!has_nodes) write_file(f.state().config_path, subscription::direct_config_text(SignInFixture::kSecret));
        fs::last_write_time(f.state().config_path, two_hours_ago());

        auto second = f.sign_in();
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(1u, f.requests_to("/sub"));
        EXPECT_NE(std::string::npos, log.text().find("warning post-login subscription sync failed: Please wait "))
            << log.text();
        EXPECT_EQ(has_nodes, subscription::config_has_nodes(f.state().config_path));
        const auto notice = f.state().subscription_notice.get();
        if (has_nodes) {
            EXPECT_FALSE(notice.has_value()) << *notice;
        } else {
            ASSERT_TRUE(notice.has_value());
            EXPECT_TRUE(notice->starts_with("Please wait ")) << *notice;
            EXPECT_TRUE(notice->ends_with(" before updating the subscription again.")) << *notice;
        }
        EXPECT_TRUE(clash::core_status_snapshot(f.core()).ready);
    }
}

// When the direct-only fallback fails as well, the user is still signed in and answered, but
// no core is started and an armed automatic connection stays armed.
TEST(CorePortsSignIn, AFailedFallbackAnswersTheUserAndStartsNoCore) {
    SignInFixture f;
    f.on_login([](int) { return Reply::text(200, envelope(200, "ok", user_json("   "))); });
    f.proxy().failure = "proxy switch failed";
    f.state().pending_auto_connect.set(true);

    auto user = f.sign_in();
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ("demo@example.test", user->value().at("username"));
    EXPECT_TRUE(f.auth().signed_in.load());
    EXPECT_EQ("proxy switch failed", clash::core_status_snapshot(f.core()).error);
    EXPECT_FALSE(clash::core_status_snapshot(f.core()).ready);
    EXPECT_FALSE(f.core().lock()->core_child.has_value());
    EXPECT_TRUE(f.state().pending_auto_connect.get());
    EXPECT_EQ("No subscription is available for this account.", f.state().subscription_notice.get());
}

TEST(SignOut, WithTheServiceUnreachableEverythingLocalIsCleared) {
    SignInFixture f;
    f.auth().api.cookies->store(f.server().base_url() + "/v1/login",
                                std::vector<std::string>{"sid=s3ss10n; Max-Age=3600; Path=/"});
    f.auth().signed_in.store(true);
    write_file(f.auth().cookie_path, "[]\n");
    f.state().pending_auto_connect.set(true);
    velq::test::RefusingPort refusing;
    api_client::set_api_base(f.auth().api, refusing.base_url());

    auto answer = f.invoke("logout");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json(), *answer);
    EXPECT_FALSE(fs::exists(f.auth().cookie_path));
    EXPECT_TRUE(f.jar_empty());
    EXPECT_FALSE(f.auth().signed_in.load());
    EXPECT_FALSE(f.auth().user_snapshot().has_value());
    EXPECT_FALSE(f.state().pending_auto_connect.get());
    EXPECT_EQ(1, f.proxy().call_count());
    EXPECT_FALSE(f.core().lock()->core_child.has_value());

    // The ended session is not sent again in this run.
    api_client::set_api_base(f.auth().api, f.server().base_url());
    (void)f.invoke("refresh_userinfo");
    ASSERT_EQ("/v1/userinfo", f.server().requests().back().target);
    EXPECT_FALSE(f.server().requests().back().header("Cookie").has_value());
}

TEST(SignOut, AFailedDisconnectIsTheAnswerAndEverythingElseStillRuns) {
    SignInFixture f;
    f.proxy().failure = "proxy switch failed";
    f.auth().signed_in.store(true);
    write_file(f.auth().cookie_path, "[]\n");
    auto answer = f.invoke("logout");
    ASSERT_FALSE(answer);
    EXPECT_EQ("proxy switch failed", answer.error());
    EXPECT_EQ(1u, f.requests_to("/v1/logout"));
    EXPECT_FALSE(fs::exists(f.auth().cookie_path));
    EXPECT_FALSE(f.auth().signed_in.load());
}

TEST(AccountRefresh, AnExpiredAccountFallsBackOnceAndAServiceErrorKeepsTheRecord) {
    SignInFixture f;
    write_file(f.state().config_path, subscription_update::testing::working_config(SignInFixture::kSecret));
    f.on_userinfo(Reply::text(200, envelope(200, "ok", user_json(f.sub_url(), "2020-01-01 00:00:00"))));

    auto first = f.invoke("refresh_userinfo");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ("2020-01-01 00:00:00", first->value().at("class_expire"));
    EXPECT_FALSE(subscription::config_has_nodes(f.state().config_path));
    EXPECT_EQ(1, f.subscription_updates());
    EXPECT_FALSE(f.auth().signed_in.load());  // a refresh does not sign in

    auto second = f.invoke("refresh_userinfo");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(1, f.subscription_updates());

    f.on_userinfo(Reply::text(200, envelope(401, "请重新登录", nullptr)));
    auto expired = f.invoke("refresh_userinfo");
    ASSERT_FALSE(expired);
    EXPECT_EQ("CODE:401:请重新登录", expired.error());
    EXPECT_EQ("2020-01-01 00:00:00", f.auth().user_snapshot()->class_expire);
}

}  // namespace
}  // namespace velq::auth
