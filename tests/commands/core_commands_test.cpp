// The core controller commands against a scripted controller on loopback.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/core_fixture.hpp"
#include "../support/test_http_server.hpp"
#include "commands/core_commands.hpp"
#include "framework/runtime/watch.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::commands {
namespace {

using clash::testing::CoreFixture;
using nlohmann::json;
using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;

// The commands' harness, built as a local object in plain TEST bodies instead of through TEST_F,
// so a loop can make a fresh one for each case. The secret given here is the one the Authorization
// header is compared with below.
class CoreCommands : public CoreFixture {
public:
    CoreCommands() : CoreFixture(velq::clash::testing::fake_proxy(), "ctl-secret-3") {}
    // Commands take their controller address as an argument, which is what lets a test send them
    // to a scripted server. The target also carries a limit of five seconds.
    ControllerTarget target(const TestHttpServer& server) const {
        return ControllerTarget(server.base_url(), std::chrono::seconds(5));
    }
};

TEST(CoreCommandsFake, AllowLanPatchesTheRunningCoreOnly) {
    CoreCommands f;
    TestHttpServer core([](const SeenRequest&) { return Reply::text(204, ""); });
    // The order matters: the server records requests as they arrive, and the checks below read
    // true from seen[0] and false from seen[1].
    for (bool enabled : {true, false}) {
        auto answer = f.run(set_allow_lan(f.app(), enabled, f.target(core)));
        ASSERT_TRUE(answer) << answer.error();
        // json() is null, so a 204 with an empty body counts as success with nothing to report.
        EXPECT_EQ(json(), *answer);
    }
    const auto seen = core.requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("PATCH", seen[0].method);
    EXPECT_EQ("/configs", seen[0].target);
    EXPECT_EQ(R"({"allow-lan":true})", seen[0].body);
    EXPECT_EQ(R"({"allow-lan":false})", seen[1].body);
    EXPECT_EQ("Bearer ctl-secret-3", seen[0].header("Authorization"));
    EXPECT_EQ("application/json", seen[0].header("Content-Type"));
    // No settings file may appear: this command changes the running core and leaves saving the
    // choice to someone else.
    EXPECT_FALSE(std::filesystem::exists(f.dir() / "mirvek-configs" / "configs.json"));
}

TEST(CoreCommandsFake, RefusalsCarryStatusAndBody) {
    CoreCommands f;
    // One refusal serves all five commands, so the expected texts differ only in the prefix that
    // names the request.
    TestHttpServer core([](const SeenRequest&) { return Reply::json(401, R"({"message":"Unauthorized"})"); });
    auto lan = f.run(set_allow_lan(f.app(), true, f.target(core)));
    // The error is built from the method, the path, the setting being changed, the status with its
    // reason and the body as received.
    EXPECT_EQ(R"(PATCH /configs allow-lan: 401 Unauthorized {"message":"Unauthorized"})", lan.error());
    auto close = f.run(close_all_connections(f.app(), f.target(core)));
    EXPECT_EQ(R"(DELETE /connections: 401 Unauthorized {"message":"Unauthorized"})", close.error());
    auto config = f.run(get_clash_config(f.app(), f.target(core)));
    EXPECT_EQ(R"(GET /configs: 401 Unauthorized {"message":"Unauthorized"})", config.error());
    auto proxies = f.run(get_proxies(f.app(), f.target(core)));
    EXPECT_EQ(R"(GET /proxies: 401 Unauthorized {"message":"Unauthorized"})", proxies.error());
    auto version = f.run(get_clash_version(f.app(), f.target(core)));
    EXPECT_EQ(R"(GET /version: 401 Unauthorized {"message":"Unauthorized"})", version.error());

    // Nobody listening: the client's own text behind the prefix.
    const test::RefusingPort refusing;
    // The same commands now fail before any status exists, so what follows the prefix comes from
    // the connection attempt.
    const ControllerTarget nowhere(refusing.base_url(), std::chrono::seconds(5));
    lan = f.run(set_allow_lan(f.app(), true, nowhere));
    ASSERT_FALSE(lan);
    EXPECT_TRUE(lan.error().starts_with("PATCH /configs allow-lan: ")) << lan.error();
    // The wording belongs to the HTTP client and is not fixed here; being longer than the prefix
    // proves that some text was added.
    EXPECT_GT(lan.error().size(), std::string("PATCH /configs allow-lan: ").size());
    close = f.run(close_all_connections(f.app(), nowhere));
    EXPECT_TRUE(close.error().starts_with("DELETE /connections: ")) << close.error();
    version = f.run(get_clash_version(f.app(), nowhere));
    EXPECT_TRUE(version.error().starts_with("GET /version: ")) << version.error();
}

TEST(CoreCommandsFake, VersionIsTheTextOrUnknown) {
    struct Case {
        std::string body;
        json answer;
    };
    // Only a string member of an object is passed on, and an empty string is still a string. A
    // number, null, a missing member, a body that is no object and an empty body all become
    // "unknown" without an error.
    const std::vector<Case> cases = {
        {R"({"meta":true,"version":"v1.19.2"})", "v1.19.2"},
        {R"({"version":""})", ""},
        {R"({"version":119})", "unknown"},
        {R"({"version":null})", "unknown"},
        {R"({})", "unknown"},
        {R"(["v1"])", "unknown"},
        {R"("v1")", "unknown"},
        {"", "unknown"},
    };
    CoreCommands f;
    // This first handler only gets the server started; the loop replaces it before the first
    // request is sent.
    TestHttpServer core([](const SeenRequest&) { return Reply::json(200, "{}"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The body is copied into the handler, which stays installed after this iteration until
        // the next one replaces it.
        core.set_handler([body = c.body](const SeenRequest&) { return Reply::json(200, body); });
        auto answer = f.run(get_clash_version(f.app(), f.target(core)));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(c.answer, *answer);
    }
    // Text that is there but does not parse is an error, unlike the empty body above. The added
    // word "parse" tells it from a failed request.
    core.set_handler([](const SeenRequest&) { return Reply::json(200, "{not json"); });
    auto broken = f.run(get_clash_version(f.app(), f.target(core)));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("GET /version parse: ")) << broken.error();
}

TEST(CoreCommandsFake, ReadersPassTheControllersJsonThrough) {
    CoreCommands f;
    // One handler serves both readers and picks the body by request path; whatever is not /proxies
    // gets the configuration.
    TestHttpServer core([](const SeenRequest& r) {
        if (r.target == "/proxies")
            return Reply::json(200, R"({"proxies":{"b":{"type":"Http"},"a":{"type":"Direct"}}})");
        return Reply::json(200, R"({"port":4780,"allow-lan":false,"mode":"rule"})");
    });
    auto proxies = f.run(get_proxies(f.app(), f.target(core)));
    ASSERT_TRUE(proxies) << proxies.error();
    // The controller sent "b" before "a", yet the text has "a" first: nlohmann's default object
    // keeps its keys sorted, so content survives the trip but member order does not.
    EXPECT_EQ(R"({"proxies":{"a":{"type":"Direct"},"b":{"type":"Http"}}})", proxies->dump());
    auto config = f.run(get_clash_config(f.app(), f.target(core)));
    ASSERT_TRUE(config) << config.error();
    // Compared as values, so member order plays no part here.
    EXPECT_EQ(json({{"port", 4780}, {"allow-lan", false}, {"mode", "rule"}}), *config);
}

TEST(CoreCommandsFake, IsRunningFollowsReadinessOnly) {
    CoreCommands f;
    // A core that was never started and one that is still starting both answer false; a process on
    // its way up is not yet running to the page. The answer is available at once, without the
    // runtime.
    EXPECT_EQ(json(false), is_running(f.app()).value());
    f.core().lock()->status = clash::starting_status();
    EXPECT_EQ(json(false), is_running(f.app()).value());
    f.core().lock()->status = clash::ready_status();
    EXPECT_EQ(json(true), is_running(f.app()).value());
}

// The stop is tried whatever the disconnect answered; a failed stop is the answer because the
// core may still run. The disconnect fails through the proxy switch, the stop through an exit
// monitor whose sender is gone.
TEST(CoreCommandsFake, StopClashAnswersTheStopsFailureFirstThenTheDisconnects) {
    struct Case {
        bool disconnect_fails, stop_fails;
        CommandAnswer answer;
    };
    const std::vector<Case> cases = {
        {false, false, json()},
        {true, false, std::unexpected(std::string("proxy switch failed"))},
        {false, true, std::unexpected(std::string("mihomo exit monitor: channel closed"))},
        {true, true, std::unexpected(std::string("mihomo exit monitor: channel closed"))},
    };
    // Each case needs its own fixture, because a stop takes the exit monitor and raises the
    // generation.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.disconnect_fails ? "disconnect fails" : "disconnect ok") + ", " +
                     (c.stop_fails ? "stop fails" : "stop ok"));
        CoreCommands f;
        if (c.disconnect_fails) f.proxy().failure = "proxy switch failed";
        // Only the receiving half is kept. The sender dies at the end of this statement, so
        // waiting on the monitor ends with "channel closed".
        if (c.stop_fails) f.core().lock()->exit_signal = rt::watch_channel(false).second;
        // Read before the stop, which raises it by one. The lock is a temporary and is released
        // before the command runs.
        const auto generation = f.core().lock()->generation;

        EXPECT_EQ(f.run(stop_clash(lib::core_context(f.app()))), c.answer);
        // One attempt per stop: a failed proxy switch is not retried.
        EXPECT_EQ(f.proxy().call_count(), 1);
        // The flag is cleared even when the proxy switch failed, so it records the request to
        // disconnect and not its success.
        EXPECT_FALSE(f.state().system_proxy_enabled.get());
        // The stop ran: a new generation, the exit monitor taken.
        EXPECT_EQ(f.core().lock()->generation, generation + 1);
        EXPECT_FALSE(f.core().lock()->exit_signal.has_value());
        // The lifecycle lock must be free again on the failing paths too, or the next start or
        // stop would wait on it.
        EXPECT_FALSE(f.core().lifecycle_lock.is_locked());
    }
}

}  // namespace
}  // namespace velq::commands
