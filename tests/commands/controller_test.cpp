/*
 * Drives the controller request functions against a small local HTTP server and checks two sides
 * of each exchange: the value or exact error text the caller gets, and the method, target, headers
 * and body the server saw. The helpers fold differing result types into one string, so that a
 * single table can pair canned replies with operations. Later tests cover reuse of the parsed
 * proxies document, refused connections, the raw reply form and the defaults. The final two run
 * the awaitable forms on a runtime. In tests with a server the target is built after it, since it
 * takes its base address from there.
 */
#include "commands/controller/controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../support/test_http_server.hpp"
#include "framework/json/value.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;

// One request of the four operations; answers the error text or "ok:" and the value.
using Operation = std::function<std::expected<std::string, std::string>(const ControllerTarget&)>;

// A success without a value becomes "ok", one with a value "ok:" and its dump, so an empty body
// shows up as "ok:null" and cannot be mistaken for a plain success. An error text passes through
// unchanged.
template <typename T>
std::expected<std::string, std::string> as_outcome(const std::expected<T, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    // The branch must be chosen at compile time: for a void result r->dump() would not compile,
    // and the discarded branch is not instantiated.
    if constexpr (std::is_void_v<T>) {
        return std::string("ok");
    } else {
        return "ok:" + r->dump();
    }
}

// The path is captured by value because the returned operation is stored in a table and runs long
// after this call has ended.
Operation get_op(std::string path) {
    return [path](const ControllerTarget& t) { return as_outcome(controller_get_json_blocking("s", path, t)); };
}
// The /proxies reading, answered in the terms of get_op.
Operation proxies_op() {
    // as_outcome does not fit here: the success value is a shared pointer to the JSON value, so it
    // takes one dereference for the expected and one for the pointer.
    return [](const ControllerTarget& t) -> std::expected<std::string, std::string> {
        auto r = controller_get_proxies_blocking("s", t);
        if (!r) return std::unexpected(r.error());
        return "ok:" + (*r)->dump();
    };
}
// The body is the same for every path, since the table checks only the answer. What a PUT really
// sends is checked in RequestsCarryBearerSecretAndCompactJson.
Operation put_op(std::string path) {
    return [path](const ControllerTarget& t) {
        return as_outcome(controller_put_blocking("s", path, {{"name", "DIRECT"}}, t));
    };
}
Operation delete_op(std::string path) {
    return [path](const ControllerTarget& t) { return as_outcome(controller_delete_blocking("s", path, t)); };
}
// Takes no path because patch_core_mode_blocking chooses /configs itself. Its error label reads
// "PATCH /configs mode", while the address in the text ends in plain /configs.
Operation patch_op() {
    return [](const ControllerTarget& t) { return as_outcome(patch_core_mode_blocking("s", "Rule", t)); };
}

// Announces 200 bytes but holds only a few, so the status arrives and the body can never be
// complete. This separates a failed body read from a failed request.
Reply cut_short(int status, std::string part) {
    Reply r = Reply::json(status, std::move(part));
    r.content_length = 200;
    return r;
}
// Sends the body one byte every 100 ms. The 40 bytes used in the table need about 4 s, so the
// status arrives in time and the table's 1 s deadline passes in the middle of the body.
Reply trickle(int status, std::size_t bytes) {
    Reply r = Reply::json(status, std::string(bytes, ' '));
    r.trickle_bytes = 1;
    r.trickle_interval = 100ms;
    return r;
}
// The deadline passes before any status arrives, so the error is one of sending the request, not
// of reading the body.
Reply silent() {
    Reply r;
    r.never_answer = true;
    return r;
}

// One table row. It stays an aggregate with prefix last, so that rows comparing the whole text can
// leave prefix out.
struct Case {
    const char* name;
    Reply reply;
    Operation op;
    // "{url}" stands for the full request address, "{base}" for the server's base.
    std::string expected;
    // Compare only the start (library texts such as the JSON reader's follow it).
    bool prefix = false;
};

// Each key is searched again from the start until none is left. This ends only because the
// inserted addresses do not contain the key themselves; a value holding its own key would loop
// forever.
std::string fill(std::string text, const std::string& base, const std::string& url) {
    // The first pair spells out its type, which fixes the element type of the list; the bare
    // braces of the second can then convert to it.
    for (auto [key, value] : {std::pair{std::string("{url}"), url}, {"{base}", base}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

TEST(Controller, AnswersAndErrorTexts) {
    // Compact and with one key per object, so dumping the parsed value gives back these very bytes
    // whatever key order the JSON type keeps.
    const std::string proxies_json = R"({"proxies":{"GLOBAL":{"type":"Selector"}}})";
    const std::vector<Case> cases = {
        {"get value", Reply::json(200, proxies_json), get_op("/proxies"), "ok:" + proxies_json},
        {"get empty body is null", Reply::json(200, ""), get_op("/proxies"), "ok:null"},
        {"get blank body", Reply::json(200, "  \n "), get_op("/proxies"),
         "GET /proxies parse: EOF while parsing a value at line 2 column 1"},
        {"get invalid json", Reply::json(200, "{\"proxies\":"), get_op("/configs"), "GET /configs parse: ", true},
        {"get 401 with a word", Reply::text(401, "Unauthorized"), get_op("/proxies"),
         "GET /proxies: 401 Unauthorized Unauthorized"},
        {"get 404 json body", Reply::json(404, R"({"message":"resource not found"})"), get_op("/proxies/x"),
         R"(GET /proxies/x: 404 Not Found {"message":"resource not found"})"},
        {"get 500 unreadable body", cut_short(500, "{\"mess"), get_op("/version"),
         "read body: error reading response body: ", true},
        {"get body past deadline", trickle(200, 40), get_op("/proxies"),
         "read body: error reading response body: operation timed out"},
        {"get never answers", silent(), get_op("/proxies"),
         "GET /proxies: error sending request for url ({url}): operation timed out"},
        {"proxies value", Reply::json(200, proxies_json), proxies_op(), "ok:" + proxies_json},
        {"proxies empty body is null", Reply::json(200, ""), proxies_op(), "ok:null"},
        {"proxies blank body", Reply::json(200, "  \n "), proxies_op(),
         "GET /proxies parse: EOF while parsing a value at line 2 column 1"},
        {"proxies 401", Reply::text(401, "Unauthorized"), proxies_op(), "GET /proxies: 401 Unauthorized Unauthorized"},
        {"proxies unreadable body", cut_short(200, "{\"prox"), proxies_op(),
         "read body: error reading response body: ", true},
        {"proxies never answers", silent(), proxies_op(),
         "GET /proxies: error sending request for url ({url}): operation timed out"},
        {"put 204", Reply::text(204, ""), put_op("/proxies/GLOBAL"), "ok"},
        {"put 200 body never finishes", trickle(200, 40), put_op("/proxies/GLOBAL"), "ok"},
        {"put 400 with body", Reply::json(400, R"({"message":"Body invalid"})"), put_op("/proxies/GLOBAL"),
         R"(PUT /proxies/GLOBAL: 400 Bad Request {"message":"Body invalid"})"},
        {"put 400 unreadable body", cut_short(400, "{\"mess"), put_op("/configs?force=true"),
         "PUT /configs?force=true: 400 Bad Request "},
        {"put error body past deadline", trickle(500, 40), put_op("/configs?force=true"),
         "PUT /configs?force=true: 500 Internal Server Error "},
        {"put never answers", silent(), put_op("/configs?force=true"),
         "PUT /configs?force=true: error sending request for url ({url}): operation timed out"},
        {"delete 204", Reply::text(204, ""), delete_op("/connections"), "ok"},
        {"delete 404", Reply::json(404, R"({"message":"resource not found"})"), delete_op("/proxies/Auto"),
         R"(DELETE /proxies/Auto: 404 Not Found {"message":"resource not found"})"},
        {"delete unreadable body", cut_short(503, "x"), delete_op("/connections"),
         "DELETE /connections: 503 Service Unavailable "},
        {"patch 204", Reply::text(204, ""), patch_op(), "ok"},
        {"patch 400", Reply::json(400, R"({"message":"Body invalid"})"), patch_op(),
         R"(PATCH /configs mode: 400 Bad Request {"message":"Body invalid"})"},
        {"patch never answers", silent(), patch_op(),
         "PATCH /configs mode: error sending request for url ({base}/configs): operation timed out"},
        {"unknown status code", Reply::text(599, "odd"), get_op("/version"),
         "GET /version: 599 <unknown status code> odd"},
    };
    for (const auto& c : cases) {
        // A fresh server per row makes the request count below belong to that row alone. The
        // handler refers to c, which outlives the server within the iteration.
        TestHttpServer server([&](const SeenRequest&) { return c.reply; });
        // The silent and trickling rows that end in a timeout wait this whole time, so it sets how
        // long the table runs. It must stay below the 4 s a trickled body takes.
        const ControllerTarget target{server.base_url(), 1s};
        auto outcome = c.op(target);
        const std::string text = outcome ? *outcome : outcome.error();
        const auto& seen = server.requests();
        // Exactly one request also means that nothing is retried after an error or a timeout. The
        // assertion has to stop the test here, because seen[0] is read next.
        ASSERT_EQ(seen.size(), 1u) << c.name;
        // The address is put together from the target the server really saw, for example the base
        // followed by "/proxies/GLOBAL".
        const std::string expected = fill(c.expected, server.base_url(), server.base_url() + seen[0].target);
        if (c.prefix) {
            EXPECT_THAT(text, StartsWith(expected)) << c.name;
        } else {
            EXPECT_EQ(text, expected) << c.name;
        }
    }
}

// The kept /proxies reading answers only for the very bytes it was parsed from: a changed
// answer, even one of the same length, is read afresh, and a failed parse keeps nothing.
TEST(Controller, ProxiesReadingIsReusedOnlyForTheSameBytes) {
    const std::string a = R"({"proxies":{"P":{"now":"a","type":"Selector"}}})";
    const std::string b = R"({"proxies":{"P":{"now":"b","type":"Selector"}}})";
    // The handler runs while the test thread is blocked in its request, so the two are on
    // different threads and share answer under this lock.
    std::mutex mutex;
    std::string answer;
    TestHttpServer server([&](const SeenRequest&) {
        std::lock_guard lock(mutex);
        return Reply::json(200, answer);
    });
    const ControllerTarget target{server.base_url(), 5s};
    // Sets the next answer and then requests it, so each call is one full round trip to the
    // server.
    const auto read = [&](const std::string& body) {
        {
            // The inner block releases the lock before the request goes out. Held any longer, it
            // would keep the handler waiting for the mutex while this thread waits for the
            // handler's reply, until the 5 s deadline.
            std::lock_guard lock(mutex);
            answer = body;
        }
        return controller_get_proxies_blocking("s", target);
    };
    const auto now_of = [](const std::shared_ptr<const json::Value>& v) {
        return v->at("proxies").at("P").at("now").get<std::string>();
    };

    auto first = read(a);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(now_of(*first), "a");
    auto again = read(a);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->get(), first->get());  // the same bytes: the kept value, no second parse
    // The probe parses the text it fetched itself through the same keeper.
    auto probe_text = parse_proxies_text(a);
    ASSERT_TRUE(probe_text) << probe_text.error();
    // Equal pointers, not just equal contents: the text parsed directly and the fetched one share
    // a single kept value.
    EXPECT_EQ(probe_text->get(), first->get());

    auto changed = read(b);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(now_of(*changed), "b");
    EXPECT_EQ(now_of(*first), "a");  // a value already handed out never changes

    // Only the content is checked for the return to the first text. Whether it is parsed anew or
    // found again is left open.
    auto back = read(a);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(now_of(*back), "a");

    auto broken = read(R"({"proxies":)");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error(), StartsWith("GET /proxies parse: "));
    // A good answer after the broken one must be read normally, so the failed parse may not leave
    // its error behind.
    auto after = read(b);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(now_of(*after), "b");
    EXPECT_FALSE(parse_proxies_text(R"({"proxies":)"));
    // The six are a, a, b, a, the broken text and b. The two direct parse_proxies_text calls send
    // nothing, and the reused reading still cost a request.
    EXPECT_EQ(server.requests().size(), 6u);  // every reading asked the core
}

TEST(Controller, NoListenerFailsWithTheConnectionError) {
    const test::RefusingPort refusing;
    // The long timeout keeps the deadline out of play, so the refusal decides the error text.
    const ControllerTarget target{refusing.base_url(), 10s};
    const auto url = [&](std::string_view path) { return target.base + std::string(path); };
    const std::pair<Operation, std::string> cases[] = {
        {get_op("/version"),
         fmt::format("GET /version: error sending request for url ({}): connection refused", url("/version"))},
        {put_op("/proxies/GLOBAL"),
         fmt::format("PUT /proxies/GLOBAL: error sending request for url ({}): connection refused",
                     url("/proxies/GLOBAL"))},
        {delete_op("/connections"),
         fmt::format("DELETE /connections: error sending request for url ({}): connection refused",
                     url("/connections"))},
        {patch_op(),
         fmt::format("PATCH /configs mode: error sending request for url ({}): connection refused", url("/configs"))},
    };
    // Each operation puts its own label in front, but the transport part of the text is the same
    // for all four methods.
    for (const auto& [op, expected] : cases) {
        auto outcome = op(target);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), expected);
    }
}

TEST(Controller, RequestsCarryBearerSecretAndCompactJson) {
    // One bodiless reply serves all four methods, because this test looks at what was sent and not
    // at what came back.
    TestHttpServer server([](const SeenRequest&) { return Reply::text(204, ""); });
    const ControllerTarget target{server.base_url(), 5s};
    ASSERT_TRUE(patch_core_mode_blocking("s3cret", "Global", target).has_value());
    ASSERT_TRUE(
        controller_put_blocking("", "/configs?force=true", {{"path", "/home/u/clash-configs/config.yaml"}}, target)
            .has_value());
    ASSERT_TRUE(controller_delete_blocking("s3cret", "/connections", target).has_value());
    // The 204 has no body, and an empty body reads as null, so the GET succeeds too.
    ASSERT_TRUE(controller_get_json_blocking("s3cret", "/version", target).has_value());

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "PATCH");
    EXPECT_EQ(seen[0].target, "/configs");
    // Compared as text, not as parsed JSON, so a blank after the colon would already fail.
    EXPECT_EQ(seen[0].body, R"({"mode":"Global"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cret");

    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].target, "/configs?force=true");
    EXPECT_EQ(seen[1].body, R"({"path":"/home/u/clash-configs/config.yaml"})");
    // An empty secret still sends the blank after "Bearer".
    EXPECT_THAT(seen[1].head, ::testing::HasSubstr("\r\nAuthorization: Bearer \r\n"));

    EXPECT_EQ(seen[2].method, "DELETE");
    EXPECT_EQ(seen[2].target, "/connections");
    EXPECT_EQ(seen[2].body, "");
    EXPECT_EQ(seen[3].method, "GET");
    // No request names a user agent, which matches the client settings checked in
    // DefaultsAreTheCoreControllerOnLoopback.
    for (const auto& s : seen) {
        EXPECT_EQ(s.header("User-Agent"), std::nullopt) << s.method;
    }
    EXPECT_EQ(bearer_value(""), "Bearer ");
    EXPECT_EQ(bearer_value("abc"), "Bearer abc");
}

// The raw form leaves the answer to the caller: an error status is an answer, not a failure.
TEST(Controller, RawGetAnswersTheReplyAsItCame) {
    // Both pairs deduce to an int and a character pointer, as one braced list requires. The
    // server's handler refers to the two names and ends within the same iteration.
    for (const auto& [status, body] : {std::pair{200, R"({"A":12})"}, std::pair{503, "busy"}}) {
        SCOPED_TRACE(status);
        TestHttpServer server([&](const SeenRequest&) { return Reply::text(status, body); });
        auto client = build_http_client(5s);
        ASSERT_TRUE(client.has_value());
        const ControllerTarget target{server.base_url(), 5s};
        // The client comes from the caller here, and the query is part of the path, which must
        // arrive at the server unchanged.
        auto response = controller_get_blocking(*client, "s3cret", "/group/G/delay?timeout=5000", target);
        // This form fails with an error object whose text() gives the message, not with a plain
        // string. The 503 must still arrive as a value.
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->body, body);
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].target, "/group/G/delay?timeout=5000");
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cret");
    }
}

TEST(Controller, EncodedNamesAddressOneNode) {
    TestHttpServer server([](const SeenRequest&) { return Reply::text(204, ""); });
    const ControllerTarget target{server.base_url(), 5s};
    // Unescaped, this name would change the target: the slashes and dots climb to /configs, "?"
    // opens a query and "#" a fragment. Encoded, "/" becomes %2F, "?" %3F, "#" %23, the blank %20
    // and "%" %25, while the dots stay, so the whole name remains one path segment.
    const std::string group = "Proxy/../configs?x#1 50%";
    const auto path = fmt::format("/proxies/{}", http::encode_path_segment(group));
    ASSERT_TRUE(controller_put_blocking("s", path, {{"name", "HK 01"}}, target).has_value());
    EXPECT_EQ(server.requests().at(0).target, "/proxies/Proxy%2F..%2Fconfigs%3Fx%231%2050%25");
}

// Calls that pass no target or timeout depend on these values, and the timeout has to agree
// between the target and the client.
TEST(Controller, DefaultsAreTheCoreControllerOnLoopback) {
    const ControllerTarget target;
    EXPECT_EQ(target.base, "http://127.0.0.1:4788");
    EXPECT_EQ(target.timeout, 10s);
    auto client = build_http_client();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->settings().timeout, 10s);
    EXPECT_FALSE(client->settings().user_agent.has_value());
    EXPECT_TRUE(client->settings().default_headers.empty());
}

namespace asio = boost::asio;

// Waits until the server has seen a request, then lets the server answer it.
asio::awaitable<void> release_when_seen(const TestHttpServer* server, std::promise<void>* release) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (server->requests().empty()) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    release->set_value();
}

TEST(ControllerAsync, RequestDoesNotHoldTheRuntimeWorker) {
    // One worker: if the request blocked it, the releasing task could never run and the
    // server would answer "blocked" after its wait.
    rt::Runtime runtime(rt::Runtime::Options{1, 2});
    std::promise<void> release;
    // A shared future can be copied into the handler and waited on from there; a plain future can
    // only be moved.
    auto released = release.get_future().share();
    TestHttpServer server([released](const SeenRequest&) {
        // The wait is bounded, so a blocked worker ends in a readable wrong answer and not in a
        // test that hangs.
        const bool freed = released.wait_for(60s) == std::future_status::ready;
        return Reply::json(200, freed ? R"({"proxies":{}})" : R"({"blocked":true})");
    });
    // The 90 s must stay above the server's 60 s wait. Otherwise a blocked worker would show as a
    // timeout and not as the "blocked" answer.
    const ControllerTarget target(server.base_url(), 90s);
    auto get = runtime.spawn(controller_get_json("s", "/proxies", target));
    auto releaser = runtime.spawn(release_when_seen(&server, &release));
    // Blocks the test thread, not the runtime's worker, so the releasing task still gets its turn.
    auto value = get.join_blocking();
    releaser.join_blocking();
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(value->dump(), R"({"proxies":{}})");
}

// The target is taken by value so that the coroutine frame owns it across every suspension; the
// caller passes a temporary. The calls run one after another, which fixes the order the server
// sees, and a failure is recorded as text without stopping the rest.
asio::awaitable<std::vector<std::string>> all_four(ControllerTarget target) {
    std::vector<std::string> out;
    auto got = co_await controller_get_json("k", "/version", target);
    out.push_back(got ? got->dump() : got.error());
    // Lives in the coroutine frame and so stays valid while the PUT is suspended.
    const json::Value body{{"name", "HK 01"}};
    auto put = co_await controller_put("k", "/proxies/GLOBAL", body, target);
    out.push_back(put ? "ok" : put.error());
    auto del = co_await controller_delete("k", "/connections", target);
    out.push_back(del ? "ok" : del.error());
    auto patch = co_await patch_core_mode("k", "Direct", target);
    out.push_back(patch ? "ok" : patch.error());
    co_return out;
}

TEST(ControllerAsync, AwaitableFormsAnswerLikeTheBlockingOnes) {
    TestHttpServer server([](const SeenRequest& seen) {
        if (seen.method == "GET") return Reply::json(200, R"({"version":"v1.18.0"})");
        if (seen.method == "PUT") return Reply::json(400, R"({"message":"Body invalid"})");
        return Reply::text(204, "");
    });
    rt::Runtime runtime;
    const auto out = runtime.block_on(all_four(ControllerTarget(server.base_url(), 5s)));
    // The order is GET, PUT, DELETE, PATCH. The failed PUT gives the same text as the blocking
    // form in the table above.
    EXPECT_EQ(out, (std::vector<std::string>{R"({"version":"v1.18.0"})",
                                             R"(PUT /proxies/GLOBAL: 400 Bad Request {"message":"Body invalid"})", "ok",
                                             "ok"}));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].body, R"({"name":"HK 01"})");
    EXPECT_EQ(seen[3].method, "PATCH");
    EXPECT_EQ(seen[3].body, R"({"mode":"Direct"})");
    for (const auto& s : seen) EXPECT_EQ(s.header("Authorization"), "Bearer k");
}

}  // namespace
}  // namespace velq::commands
