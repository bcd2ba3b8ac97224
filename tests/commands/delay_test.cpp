/*
 * Checks how the delay of one proxy node is requested from the controller and how the reply is
 * read. The first two tests call the pure helpers for body parsing and path building. The fixture
 * then runs the whole command against a scripted server, whose next reply a test sets before each
 * call. A refused request is an error, while a successful reply without a usable delay is -1.
 */
#include "commands/delay.hpp"

#include <gtest/gtest.h>

#include "../support/test_http_server.hpp"
#include "framework/http/form_encode.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::commands {
namespace {

using velq::test::Reply;
using velq::test::SeenRequest;
using velq::test::TestHttpServer;

TEST(DelayAnswer, OnlyAnIntegerDelayOfAnObjectCounts) {
    struct Case {
        const char* body;
        std::int64_t delay;
    };
    // The number must be written as an integer and fit in 64 signed bits: 9223372036854775807 is
    // taken, one more gives -1. 123.0 and 1e3 are whole in value but floating point in JSON, so
    // they give -1 too.
    for (const Case& c :
         {Case{R"({"delay":0})", 0}, Case{R"({"delay":123})", 123}, Case{R"({"delay":-7})", -7},
          Case{R"({"delay":9223372036854775807})", INT64_MAX}, Case{R"({"delay":9223372036854775808})", -1},
          Case{R"({"delay":123456789012345678901234})", -1}, Case{R"({"delay":123.0})", -1},
          Case{R"({"delay":1e3})", -1}, Case{R"({"delay":"12"})", -1}, Case{R"({"delay":null})", -1},
          Case{R"({"message":"Timeout"})", -1}, Case{"", -1}, Case{"not json", -1}, Case{"[1]", -1}, Case{"42", -1}}) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(delay_from_body(c.body), c.delay);
    }
}

TEST(DelayRequest, NameIsOneEncodedSegmentAndTheQueryIsFormEncoded) {
    EXPECT_EQ(delay_request_path("jp-1.a_b~"),
              "/proxies/jp-1.a_b~/delay?timeout=5000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204");
    // The slash becomes %2F, or the name would split into two path segments. The space is %20 and
    // é its two UTF-8 bytes.
    EXPECT_EQ(delay_request_path("hk 1/é"),
              "/proxies/hk%201%2F%C3%A9/delay?timeout=5000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204");
    // Form encoding follows other rules than the path: a space is "+", "*" stays and "~" is
    // encoded.
    EXPECT_EQ(http::form_encode("a b+c/é*-._~"), "a+b%2Bc%2F%C3%A9*-._%7E");
}

class DelayCommand : public ::testing::Test {
protected:
    // Declared before server_, whose handler reads it on each request: it is built first and
    // destroyed last, and assigning it changes the next answer.
    Reply reply_ = Reply::json(200, R"({"delay":87})");
    TestHttpServer server_{[this](const SeenRequest&) { return reply_; }};
    rt::Runtime runtime_;

    // An empty base means the fixture's own server; block_on turns the asynchronous command into a
    // plain call.
    std::expected<std::int64_t, std::string> test(std::string name, std::string base = {}) {
        ControllerTarget target(base.empty() ? server_.base_url() : base, std::chrono::seconds(10));
        return runtime_.block_on(test_delay("delay-secret", std::move(name), std::move(target)));
    }
};

TEST_F(DelayCommand, SendsOneAuthorisedGetAndAnswersTheDelay) {
    auto answer = test("hk 1 é");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, 87);
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target,
              "/proxies/hk%201%20%C3%A9/delay?timeout=5000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer delay-secret");
}

TEST_F(DelayCommand, ErrorsNameTheNodeUnencodedWithStatusReasonAndBody) {
    struct Case {
        const char* name;
        Reply reply;
        std::string error;
    };
    for (const Case& c :
         {Case{"404", Reply::json(404, R"({"message":"resource not found"})"),
               R"(GET /proxies/hk 1/delay: 404 Not Found {"message":"resource not found"})"},
          Case{"504", Reply::json(504, R"({"message":"Timeout"})"),
               R"(GET /proxies/hk 1/delay: 504 Gateway Timeout {"message":"Timeout"})"},
          Case{"unknown code", Reply::text(599, "odd"), "GET /proxies/hk 1/delay: 599 <unknown status code> odd"}}) {
        SCOPED_TRACE(c.name);
        reply_ = c.reply;
        auto answer = test("hk 1");
        ASSERT_FALSE(answer);
        // The request carried hk%201, but the error shows the name as the user knows it.
        EXPECT_EQ(answer.error(), c.error);
    }
    // 2xx without a usable delay is -1, not an error.
    reply_ = Reply::text(200, "");
    // This compares the whole result, so it holds only for a success whose value is -1.
    EXPECT_EQ(test("hk 1"), -1);
    reply_ = Reply::json(204, "");
    EXPECT_EQ(test("hk 1"), -1);

    velq::test::RefusingPort refusing;
    auto refused = test("hk 1", refusing.base_url());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("GET /proxies/hk 1/delay: ", 0), 0u) << refused.error();
    EXPECT_GT(refused.error().size(), std::string("GET /proxies/hk 1/delay: ").size());
}

}  // namespace
}  // namespace velq::commands
