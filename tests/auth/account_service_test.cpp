// The account client, discovery and the start-up command against the stand-in service.

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "../support/scratch.hpp"
#include "../support/standin_service.hpp"
#include "../support/test_http_server.hpp"
#include "api_client/cookie_file.hpp"
#include "api_client/login.hpp"
#include "api_client/replies.hpp"
#include "auth/discover_and_bootstrap.hpp"
#include "discovery/discovery.hpp"
#include "framework/http/async.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/runtime.hpp"
#include "user_agent/user_agent.hpp"

namespace velq::auth {
namespace {

using nlohmann::json;

api_client::ServiceSettings settings_for(const test::StandinService& service) {
    api_client::ServiceSettings s;
    s.relays = service.relays();
    s.relay_key = service.relay_key();
    return s;
}

// The sign-in request as the service expects it, through the account client.
bool sign_in(rt::Runtime& runtime, const api_client::ApiClient& api, const test::StandinService& service) {
    // Built by hand instead of through api_login, but sent with api.client so that the reply's
    // cookies land in the jar that save_cookies writes. The base must be known already, so
    // discovery has to come first.
    http::Request login;
    login.method = http::Method::Post;
    login.url = api_client::api_base(api) + "/v1/login";
    login.headers = {{"Content-Type", "application/json"}};
    login.body = json{{"password", service.password()}, {"username", service.email()}}.dump();
    auto reply = runtime.block_on(http::async_request(api.client, login));
    if (!reply || !reply->is_success()) return false;
    return api_client::unwrap_envelope<records::UserInfo>(reply->body, "Tulvomarkes").has_value();
}

TEST(AccountService, SignInCookiesAreKeptExactlyAndSentAfterARestart) {
    test::StandinService service;
    ASSERT_TRUE(service.started());
    test::ScratchDir dir("velq-account");
    const auto cookie_path = dir / "mirvek-configs" / "cookies.json";
    std::filesystem::create_directories(cookie_path.parent_path());
    rt::Runtime runtime;

    // The state and its client get the same path, one for saving the cookies and the other for
    // loading them.
    auto auth = std::make_shared<AuthState>(cookie_path,
                                            api_client::build_api_client(cookie_path, settings_for(service)));
    auto answer = runtime.block_on(discover_and_bootstrap(auth, dir.path()));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["base"], service.base());

    // These two moments enclose the reply. A Max-Age of 604800 seconds, seven days, counts from
    // somewhere between them, which bounds the expiry without knowing it exactly.
    const auto before = http::cookie_now();
    ASSERT_TRUE(sign_in(runtime, auth->api, service));
    const auto after = http::cookie_now();
    save_cookies(*auth);

    // The session token is the service's; the Max-Age cookie's expiry depends on the moment
    // of the reply, so both are read back and the rest is compared byte for byte.
    const std::string text = test::read_file(cookie_path);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m,
        std::regex(
            R"re(session=([0-9a-f]{32}); HttpOnly; SameSite=Strict; Secure; Path=/; Domain=\.127\.0\.0\.1; Expires=([^"]+ GMT))re")))
        << text;
    const std::string token = m[1];
    const std::string expires = m[2];
    const auto session_expiry = http::parse_cookie_date(expires);
    ASSERT_TRUE(session_expiry.has_value());
    std::smatch at;
    // The first AtUtc in the file belongs to uid, the first cookie written. The email cookie came
    // in the same reply with the same Max-Age, so the expected text reuses this value for it.
    ASSERT_TRUE(std::regex_search(text, at, std::regex(R"re("AtUtc": "([^"]+)")re")));
    const auto uid_expiry = api_client::parse_rfc3339(at[1].str());
    ASSERT_TRUE(uid_expiry.has_value());
    EXPECT_GE(*uid_expiry, before + std::chrono::seconds(604800));
    EXPECT_LE(*uid_expiry, after + std::chrono::seconds(604800));
    // Cookies with a Domain attribute are stored under Suffix, the one without under HostOnly. For
    // session the AtUtc value is worked out from its own Expires text, so both notations in the
    // file must name the same moment.
    const std::string want =
        "[\n"
        "  {\n"
        "    \"raw_cookie\": \"uid=1001; HttpOnly; SameSite=Lax; Path=/; Domain=.127.0.0.1; Max-Age=604800\",\n"
        "    \"path\": [\n      \"/\",\n      true\n    ],\n"
        "    \"domain\": {\n      \"Suffix\": \"127.0.0.1\"\n    },\n"
        "    \"expires\": {\n      \"AtUtc\": \"" +
        at[1].str() +
        "\"\n    }\n"
        "  },\n"
        "  {\n"
        "    \"raw_cookie\": \"session=" +
        token + "; HttpOnly; SameSite=Strict; Secure; Path=/; Domain=.127.0.0.1; Expires=" + expires +
        "\",\n"
        "    \"path\": [\n      \"/\",\n      true\n    ],\n"
        "    \"domain\": {\n      \"Suffix\": \"127.0.0.1\"\n    },\n"
        "    \"expires\": {\n      \"AtUtc\": \"" +
        api_client::format_rfc3339(*session_expiry) +
        "\"\n    }\n"
        "  },\n"
        "  {\n"
        "    \"raw_cookie\": \"email=demo%40velquarrine.test; SameSite=None; Partitioned; Secure; Path=/v1; Max-Age=604800\",\n"
        "    \"path\": [\n      \"/v1\",\n      true\n    ],\n"
        "    \"domain\": {\n      \"HostOnly\": \"127.0.0.1\"\n    },\n"
        "    \"expires\": {\n      \"AtUtc\": \"" +
        at[1].str() +
        "\"\n    }\n"
        "  }\n"
        "]\n";
    EXPECT_EQ(text, want);

    // A restart: a new client reads the file and the service sees the kept cookies (the
    // session-only "lang" is gone).
    auto restarted = api_client::build_api_client(cookie_path, settings_for(service));
    // The base is not part of the cookie file, so the new client has to be told it.
    api_client::set_api_base(restarted, service.base());
    auto user = runtime.block_on(api_client::api_get_envelope<records::UserInfo>(restarted, "userinfo"));
    ASSERT_TRUE(user.has_value()) << api_client::fmt_api_error(user.error());
    EXPECT_EQ(user->pc_sub, service.base() + "/sub/demo.yaml");
    const auto last = service.log().back();
    EXPECT_EQ(last["path"], "/v1/userinfo");
    // The cookie with the longer path, /v1, goes before those for /, and uid goes before session
    // as in the file. The Secure cookies are expected too, although the base is plain http on
    // loopback.
    EXPECT_EQ(last["cookie"], "email=demo%40velquarrine.test; uid=1001; session=" + token);
    EXPECT_EQ(last["userAgent"], user_agent::USER_AGENT());
}

TEST(AccountService, StartUpConfigurationOncePerRunWithTheSnapshotAsFallback) {
    test::StandinService service;
    ASSERT_TRUE(service.started());
    test::ScratchDir dir("velq-bootstrap");
    rt::Runtime runtime;
    const auto snapshot = dir / "mirvek-configs" / "panel-config.json";

    // First run: fetched once, kept on disk, the same answer on the second call.
    {
        // An AuthState stands for one run of the program: the configuration it has fetched, or
        // failed to fetch, is remembered as long as it lives.
        auto auth = std::make_shared<AuthState>(dir / "mirvek-configs" / "cookies.json",
                                                api_client::build_api_client({}, settings_for(service)));
        auto first = runtime.block_on(discover_and_bootstrap(auth, dir.path()));
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_EQ((*first)["loggedIn"], false);
        EXPECT_EQ((*first)["bootstrap"]["bootstrap"], (json{{"width", 1100}, {"height", 720}}));
        auto second = runtime.block_on(discover_and_bootstrap(auth, dir.path()));
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(*second, *first);
        int config_requests = 0, relay_requests = 0;
        for (const auto& r : service.log()) {
            // A comparison adds 0 or 1, so each counter ends as the number of requests to its
            // path.
            config_requests += r["path"] == "/v1/config";
            relay_requests += r["path"] == "/relay/encrypted";
        }
        EXPECT_EQ(config_requests, 1);
        EXPECT_EQ(relay_requests, 2) << "discovery runs on every call";
        // The snapshot is compared as exact text, so field order and spacing are fixed too.
        EXPECT_EQ(
            test::read_file(snapshot),
            R"({"bootstrap":{"width":1100,"height":720},"login":{"bgImg":"","bgDesc":"Velquarrine stand-in service"},)"
            R"("nav":[{"desc":"Help","color":"#3b82f6","link":"https://example.invalid/help"}],)"
            R"("levelDesc":{"l0":"Free","l1":"Standard"}})");
    }
    // Next run with the service failing: the snapshot answers.
    service.set({{"status", {{"/v1/config", 503}}}});
    {
        auto auth = std::make_shared<AuthState>(dir / "mirvek-configs" / "cookies.json",
                                                api_client::build_api_client({}, settings_for(service)));
        {
            // The inner scope releases the lock before the command runs, since that has to look at
            // user to answer loggedIn. Any record counts as signed in, even an empty one.
            std::lock_guard lock(auth->user_mutex);
            auth->user = records::UserInfo{};
        }
        auto answer = runtime.block_on(discover_and_bootstrap(auth, dir.path()));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ((*answer)["bootstrap"]["levelDesc"]["l1"], "Standard");
        EXPECT_EQ((*answer)["loggedIn"], true);
    }
    // And without a snapshot: null for the rest of the run.
    std::filesystem::remove(snapshot);
    {
        auto auth = std::make_shared<AuthState>(dir / "c.json",
                                                api_client::build_api_client({}, settings_for(service)));
        for (int call = 0; call < 2; ++call) {
            // The service works again before the second call, yet the answer stays null: the
            // failed load is remembered and not tried again in this run.
            if (call == 1) service.reset();
            auto answer = runtime.block_on(discover_and_bootstrap(auth, dir.path()));
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_TRUE((*answer)["bootstrap"].is_null()) << call;
        }
    }
}

TEST(AccountService, RelaysFollowRedirectsAndTheSignInNeverLeavesItsOrigin) {
    test::StandinService service;
    ASSERT_TRUE(service.started());
    rt::Runtime runtime;
    const std::string other_origin = "http://localhost:" + service.base().substr(service.base().rfind(':') + 1);
    // A 307 keeps the method and body, so following it would send the password to the other
    // origin. The relay redirect stays within one origin.
    service.set(
        {{"redirect", {{"/relay/moved", {302, "/relay/plain"}}, {"/v1/login", {307, other_origin + "/v1/login"}}}}});

    api_client::ServiceSettings settings = settings_for(service);
    settings.relays = {service.base() + "/relay/moved"};
    auto found = runtime.block_on(discovery::discover(settings));
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(*found, service.base());

    auto api = api_client::build_api_client({}, settings);
    api_client::set_api_base(api, *found);
    auto user = runtime.block_on(api_client::api_login(api, service.email(), service.password(), rt::steady_clock()));
    ASSERT_FALSE(user.has_value());
    int logins = 0;
    for (const auto& r : service.log()) {
        if (r["path"] != "/v1/login") continue;
        ++logins;
        // The host tells the two origins apart, as both arrive at one server. substr drops the
        // scheme and leaves host and port.
        EXPECT_EQ(r["host"], service.base().substr(std::string("http://").size())) << r;
    }
    // Without this the loop could pass by never seeing a sign-in request.
    EXPECT_GE(logins, 1);
}

// One deadline for the whole request, redirects included, on the clock the client is given:
// each hop moves the clock by its time and then answers a moment later in real time.
TEST(AccountService, TheClientGivesUpSixtySecondsIntoTheRequestOnItsClock) {
    using std::chrono::seconds;
    struct Row {
        std::string name;
        seconds first_hop;   // the time a redirect to /v1/next takes (zero: no redirect)
        seconds final_hop;   // the time the answer takes
        std::string answer;  // the body, or the error with {base} for the service's address
    };
    // The deadline is 60 s and no row lands on it exactly. The two-hop rows add up to 30 + 29 = 59
    // s and 40 + 21 = 61 s. Both hops of the last row are under 60 s on their own, so a deadline
    // restarted at the redirect would wrongly let it succeed. The error names the address being
    // waited for when time ran out, which is /v1/next there.
    const Row rows[] = {
        {"answered at 59 s", seconds(0), seconds(59), "ok"},
        {"no answer by 61 s", seconds(0), seconds(61),
         "network failure: error sending request for url ({base}/v1/anno): operation timed out"},
        {"two hops within the deadline", seconds(30), seconds(29), "ok"},
        {"two hops past it together", seconds(40), seconds(21),
         "network failure: error sending request for url ({base}/v1/next): operation timed out"},
    };
    rt::Runtime runtime;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh clock for each row, shared by the client that reads it and the handler that
        // moves it. It is declared before the server, so it is destroyed after the handler that
        // uses it.
        auto clock = std::make_shared<rt::ManualClock>();
        test::TestHttpServer server([&](const test::SeenRequest& seen) {
            if (seen.target == "/v1/anno" && row.first_hop.count() > 0) {
                clock->advance(row.first_hop);
                test::Reply moved = test::Reply::text(302, "");
                moved.headers.emplace_back("Location", "/v1/next");
                return moved;
            }
            // Moving the clock before the reply is sent puts the passed time inside the client's
            // wait for an answer.
            clock->advance(row.final_hop);
            // Long enough for the client to look at its clock (about once a second) first; an
            // answer expected in time comes sooner, so the rows that wait it out stay short.
            test::Reply late = test::Reply::text(200, "ok");
            late.head_delay = row.answer == "ok" ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(5000);
            return late;
        });
        auto api = api_client::build_api_client({}, api_client::ServiceSettings{}, clock);
        api_client::set_api_base(api, server.base_url());
        auto text = runtime.block_on(api_client::api_get_text(api, "anno"));
        const std::string got = text ? *text : api_client::fmt_api_error(text.error());
        // The expected text is known at run time, hence fmt::runtime; "ok" has no placeholder and
        // comes through unchanged.
        EXPECT_EQ(fmt::format(fmt::runtime(row.answer), fmt::arg("base", server.base_url())), got);
    }
}

TEST(AccountService, DiscoveryFailureChangesNothing) {
    test::ScratchDir dir("velq-discovery");
    rt::Runtime runtime;
    api_client::ServiceSettings s;
    // Plain http to an address that is not loopback is refused, so this relay fails without
    // depending on a network.
    s.relays = {"http://192.0.2.10/relay"};
    auto auth = std::make_shared<AuthState>(dir / "c.json", api_client::build_api_client({}, s));
    // Set beforehand so that a base overwritten or cleared by the failed discovery would show.
    api_client::set_api_base(auth->api, "https://kept.example.com");
    auto answer = runtime.block_on(discover_and_bootstrap(auth, dir.path()));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(
        answer.error(),
        "discovery failure: insecure service address: relay http://192.******/relay is not https and not on loopback");
    EXPECT_EQ(api_client::api_base(auth->api), "https://kept.example.com");
    // An unset bootstrap means that no outcome was recorded for the configuration, so a later call
    // in this run can still load it.
    EXPECT_FALSE(auth->api.bootstrap->is_set());
}

}  // namespace
}  // namespace velq::auth
