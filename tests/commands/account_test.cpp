#include "commands/account.hpp"

#include <gtest/gtest.h>

#include "../support/test_http_server.hpp"
#include "api_client/replies.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::commands {
namespace {

using nlohmann::json;
using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;

std::string wrap(const json& envelope) { return api_client::encode_api_payload(envelope.dump(), "Tulvomarkes"); }

TEST(NoticeCommands, AnswerTheRecordsInTheProgramsForm) {
    TestHttpServer server([](const SeenRequest& r) {
        if (r.target == "/v1/pc-update?curVersion=0") {
            return Reply::text(
                200, wrap({{"code", 200}, {"info", ""}, {"data", {{"update", true}, {"desc", "new"}, {"extra", 1}}}}));
        }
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
        return Reply::text(200, wrap({{"code", 403}, {"info", "账号已禁用"}}));
    });
    rt::Runtime runtime;
    auto api = api_client::build_api_client({}, api_client::ServiceSettings{});

    // Before discovery: the network form, no request.
    auto early = runtime.block_on(fetch_pc_alert(api));
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), "网络连接异常");
    EXPECT_TRUE(server.requests().empty());

    api_client::set_api_base(api, server.base_url());
    auto update = runtime.block_on(fetch_pc_update(api, 0));
    ASSERT_TRUE(update.has_value()) << update.error();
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
        return Reply::text(200, wrap({{"code", 403}, {"info", "账号已禁用"}}));
    });
    auto refused = runtime.block_on(fetch_online(api));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "CODE:403:账号已禁用");
}

TEST(NoticeCommands, MeAnswersTheStoredRecordWithoutARequest) {
    auth::AuthState auth;
    EXPECT_EQ(me(auth), json());
    records::UserInfo user;
    user.username = "demo";
    user.pc_sub = "https://sub.example.com/x";
    user.node_speedlimit = json(0);
    user.node_connector = json(3);
    {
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

}  // namespace
}  // namespace velq::commands
