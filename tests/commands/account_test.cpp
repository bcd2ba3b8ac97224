/*
 * Tests the commands that bring service notices and the user's record to the page. Notices are
 * checked twice: by calling the fetch functions directly against a local HTTP server, then by
 * command name through the dispatcher once discovery has run. Both ways, the code inside the reply
 * envelope decides between a reshaped record and an error text. The user's record is read from the
 * shared AuthState alone, so that test needs neither server nor runtime.
 */
#include "commands/account.hpp"

#include <gtest/gtest.h>

#include "../support/standin_service.hpp"
#include "../support/test_http_server.hpp"
#include "api_client/api_client.hpp"
#include "api_client/replies.hpp"
#include "auth/state/auth_state.hpp"
#include "dispatch_support.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::commands {
namespace {

using nlohmann::json;
using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;

// Encodes the envelope as a reply body, so the fetch functions are tested through decoding as well
// as reshaping.
std::string wrap(const json& envelope) { return api_client::encode_api_payload(envelope.dump(), "Tulvomarkes"); }

TEST(NoticeCommands, AnswerTheRecordsInTheProgramsForm) {
    TestHttpServer server([](const SeenRequest& r) {
        // The target includes the query, so this matches only when the version 0 passed to
        // fetch_pc_update reaches the URL.
        if (r.target == "/v1/pc-update?curVersion=0") {
            return Reply::text(
                200, wrap({{"code", 200}, {"info", ""}, {"data", {{"update", true}, {"desc", "new"}, {"extra", 1}}}}));
        }
        // The record is positional here: the braces build the array [true, "T", "C"], which the
        // command must turn into show, title and content.
        if (r.target == "/v1/pc-alert")
            return Reply::text(200, wrap({{"code", 200}, {"info", ""}, {"data", {true, "T", "C"}}}));
        if (r.target == "/v1/anno") {
            return Reply::text(200, wrap({{"code", 200},
                                          {"info", ""},
                                          {"data", json::array({{{"date", "2"}, {"markdown", "b"}},
                                                                {{"date", "1"}, {"markdown", "a"}}})}}));
        }
        if (r.target == "/v1/online")
            return Reply::text(200, wrap({{"code", 200}, {"info", ""}, {"data", json::object()}}));
        // An unexpected path or query is refused, so the has_value assertions below fail and print
        // the refusal.
        return Reply::text(200, wrap({{"code", 403}, {"info", "账号已禁用"}}));
    });
    rt::Runtime runtime;
    auto api = api_client::build_api_client({}, api_client::ServiceSettings{});

    // Before discovery: the network form, no request.
    auto early = runtime.block_on(fetch_pc_alert(api));
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), "网络连接异常");
    EXPECT_TRUE(server.requests().empty());

    // The early fetch has to stay above this line: with a base address set, it would reach the
    // server and succeed.
    api_client::set_api_base(api, server.base_url());
    auto update = runtime.block_on(fetch_pc_update(api, 0));
    ASSERT_TRUE(update.has_value()) << update.error();
    // Keys missing from the reply come out as null and "extra" is dropped. The text comparison is
    // stable because nlohmann::json keeps object keys sorted.
    EXPECT_EQ(update->dump(), R"({"desc":"new","download":null,"mac":null,"mac-intel":null,"pc":null,"update":true})");
    auto alert = runtime.block_on(fetch_pc_alert(api));
    ASSERT_TRUE(alert.has_value()) << alert.error();
    EXPECT_EQ(*alert, (json{{"show", true}, {"title", "T"}, {"content", "C"}}));
    auto anno = runtime.block_on(fetch_anno(api));
    ASSERT_TRUE(anno.has_value()) << anno.error();
    EXPECT_EQ(anno->dump(), R"([{"date":"2","markdown":"b"},{"date":"1","markdown":"a"}])") << "service order kept";
    auto online = runtime.block_on(fetch_online(api));
    ASSERT_TRUE(online.has_value()) << online.error();
    EXPECT_EQ(*online, json::object());

    // Any other code: the "CODE:" form the page reads.
    server.set_handler([](const SeenRequest&) {
        // The HTTP status stays 200, so the refusal comes from the envelope's code alone.
        return Reply::text(200, wrap({{"code", 403}, {"info", "账号已禁用"}}));
    });
    auto refused = runtime.block_on(fetch_online(api));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "CODE:403:账号已禁用");
}

TEST(NoticeCommands, MeAnswersTheStoredRecordWithoutARequest) {
    auth::AuthState auth;
    // With no user stored the answer is JSON null, not an empty object.
    EXPECT_EQ(me(auth), json());
    records::UserInfo user;
    user.username = "demo";
    user.pc_sub = "https://sub.example.com/x";
    user.node_speedlimit = json(0);
    user.node_connector = json(3);
    {
        // The user is written under its mutex, and the scope releases it before me() is called.
        std::lock_guard lock(auth.user_mutex);
        auth.user = user;
    }
    EXPECT_EQ(me(auth), json::parse(records::user_info_to_json(user)));
    EXPECT_EQ(me(auth)["pc_sub"], "https://sub.example.com/x");
    {
        std::lock_guard lock(auth.user_mutex);
        auth.user.reset();
    }
    EXPECT_EQ(me(auth), json());
}

// The notice commands as the page sends them, against the stand-in service found through its
// relays: each answers the service's record in the program's form, or the service's refusal
// in the "CODE:" form, and asks the service's own path.
TEST(NoticeCommands, ThroughTheTableAnswerTheServicesRecordsOrItsRefusal) {
    test::StandinService service;
    ASSERT_TRUE(service.started());
    testing::CommandFixture f("notice-secret");
    const auto cookie_path = f.dir() / "mirvek-configs" / "cookies.json";
    api_client::ServiceSettings settings;
    settings.relays = service.relays();
    settings.relay_key = service.relay_key();
    f.app().register_state(
        std::make_shared<auth::AuthState>(cookie_path, api_client::build_api_client(cookie_path, settings)));
    // Discovery must succeed first; without a base address the fetches would end in the network
    // error instead.
    ASSERT_TRUE(f.call("discover_and_bootstrap").ok);

    struct Row {
        std::string command;
        std::string args;
        std::string service_name;  // the envelope's name in the stand-in's switches
        std::string path;
        json answer;
    };
    // Arguments must show up in the path: {"curVersion": 250} becomes ?curVersion=250.
    const std::vector<Row> rows = {
        {"fetch_pc_alert",
         "{}",
         "pc-alert",
         "/v1/pc-alert",
         {{"show", false}, {"title", nullptr}, {"content", nullptr}}},
        {"fetch_anno", "{}", "anno", "/v1/anno",
         json::array(
             {{{"date", "2026-03-01"}, {"markdown", "# Welcome\nStand-in notice."}},
              {{"date", "2026-02-01"},
               {"markdown", "## New nodes\nMore **nodes** in `Proxy`:\n\n- Tokyo\n- Singapore"}},
              {{"date", "2026-01-01"}, {"markdown", "## Maintenance\nA short break on the *first* of the month."}}})},
        {"fetch_online", "{}", "online", "/v1/online", {{"support", {{"text", "Online"}, {"color", "#22c55e"}}}}},
        {"fetch_pc_update",
         R"({"curVersion": 250})",
         "pc-update",
         "/v1/pc-update?curVersion=250",
         {{"update", false},
          {"desc", "Stand-in build"},
          {"pc", nullptr},
          {"mac", nullptr},
          {"mac-intel", nullptr},
          {"download", nullptr}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        // Each row needs an empty request log, or the count below would include discovery and the
        // previous row's calls.
        service.reset();
        const testing::Answer answer = f.call(row.command, row.args);
        ASSERT_TRUE(answer.ok) << answer;
        EXPECT_EQ(json::parse(answer.payload), row.answer);
        const json log = service.log();
        ASSERT_EQ(log.size(), 1u) << log;
        EXPECT_EQ(log[0]["path"], row.path);

        // Set only after the log is checked, since the refused call is a second request.
        service.set({{"envelope", {{row.service_name, {403, "账号已禁用"}}}}});
        // An error payload is plain text, so it is compared as it stands instead of being parsed
        // as JSON.
        EXPECT_EQ(f.call(row.command, row.args), (testing::Answer{false, "CODE:403:账号已禁用"}));
    }
}

}  // namespace
}  // namespace velq::commands
