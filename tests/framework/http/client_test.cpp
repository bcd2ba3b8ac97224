/*
 * Exercises the HTTP client end to end against small servers run inside the test process, plus the
 * pure helpers it leans on: status phrases, path escaping, charset decoding and the redirect
 * check. A typical test gives a server a handler that maps the seen request to a reply, sends
 * through a client from make_client, then compares both ends: the response or error the caller
 * got, and the requests the server recorded. Failures come back in two shapes that the tests keep
 * apart: no response at all when the exchange broke before an answer, or a response whose
 * body_error is set when it broke after the status. Redirect tests also follow the cookie jar,
 * which the caller's settings and the client share.
 */
#include "framework/http/async.hpp"
#include "framework/http/client.hpp"
#include "framework/http/cookie_jar.hpp"
#include "framework/http/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../../support/loaded_objects.hpp"
#include "../../support/scoped_env.hpp"
#include "../../support/test_http_server.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::http {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;
using ::testing::HasSubstr;

// The timeout argument overwrites whatever settings.timeout held, so a test with its own settings
// still sets its limit through the first argument. A build that fails is recorded as a failure of
// the calling test.
Client make_client(std::chrono::milliseconds timeout = 5s, ClientSettings settings = {}) {
    settings.timeout = timeout;
    auto client = Client::build(std::move(settings));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

// Fills in the URL and leaves the other fields at their defaults; tests that need headers, held
// cookies or a skipped body set them on the returned value.
Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// Asks the process which shared objects are mapped right now, so the answer changes once something
// opens the library. That is why the start-up value is kept in a constant of its own.
bool curl_mapped() { return !test::loaded_objects("libcurl").empty(); }

// Read before main(), so before any test in this process has built a client.
const bool curl_mapped_at_start = curl_mapped();

TEST(HttpClient, OpensTheHttpLibraryOnFirstUseNotAtStart) {
    // Checks the snapshot rather than calling curl_mapped() again: another test may have run
    // earlier in this process and opened the library, and the result must not depend on test
    // order.
    EXPECT_FALSE(curl_mapped_at_start);
    TestHttpServer server([](const SeenRequest&) { return Reply::text(200, "ok"); });
    auto response = make_client().request(get(server.base_url() + "/first"));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->body, "ok");
    // Here the live state is wanted, since a request has just gone through the library and it must
    // be mapped by now.
    EXPECT_TRUE(curl_mapped());
}

// A process that ends soon after it built a client, or after it started the library loading
// ahead and finished it, ends cleanly: the library's initialisation registers exit handlers of
// its own, and exit() must not run them while a thread is still initialising it. The delays
// sweep the moment of exit across the library's loading.
TEST(HttpClient, ProcessThatExitsWhileTheLibraryMayBeLoadingEndsCleanly) {
    // Runs the given function in a forked child and returns the child's raw wait status. That is 0
    // just when the child exited normally with code 0; a death by signal or another exit code
    // gives a nonzero value, and a hang gives -1, so one comparison with 0 covers all three.
    const auto exit_status = [](auto child) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            child();
            // std::exit, not _exit: the registered exit handlers have to run, because they are
            // what the test is about.
            std::exit(0);
        }
        // A process that hangs in its exit handlers fails as well as one that crashes there.
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running, so the loop polls
        // every 10 ms and leaves as soon as the child is reaped. The counter adds up the sleeps,
        // so the limit of 30,000 is reached after 3,000 polls, about thirty seconds.
        for (int waited_ms = 0; ::waitpid(pid, &status, WNOHANG) == 0; waited_ms += 10) {
            if (waited_ms >= 30'000) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                // The child was killed and reaped just above, so none is left behind, and -1
                // cannot be mistaken for a normal exit.
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return status;
    };
    // Steps of 2 ms from 0 to 60 ms give 31 exit moments. The multiples of 6 ms, 11 of them, also
    // try the path that loads ahead.
    for (int delay_us = 0; delay_us <= 60'000; delay_us += 2'000) {
        const auto build_then_exit = [delay_us] {
            (void)Client::build({});
            ::usleep(static_cast<useconds_t>(delay_us));
        };
        // The delay sits between starting the load and finishing it, so at 0 us the finish is
        // asked for straight after the start, while longer delays give the loading time to get
        // further by itself.
        const auto ahead_then_exit = [delay_us] {
            load_library_ahead();
            ::usleep(static_cast<useconds_t>(delay_us));
            finish_library_ahead();
        };
        EXPECT_EQ(exit_status(build_then_exit), 0) << "client built " << delay_us << " us before exit";
        // Each of these children opens the library: a coarser sweep keeps the test short.
        if (delay_us % 6'000 == 0) {
            EXPECT_EQ(exit_status(ahead_then_exit), 0) << "loading started " << delay_us << " us before exit";
        }
    }
}

TEST(HttpStatus, CodeWithStandardReasonPhrase) {
    // 299 and 599 lie in valid status classes but have no registered phrase; they must give the
    // placeholder text rather than an empty or borrowed phrase.
    const std::pair<int, std::string> cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
}

TEST(HttpPathSegment, EncodesEverythingButUnreserved) {
    // Escaping works byte by byte with upper-case hex: '#' is 0x23, so "#1" becomes "%231", and a
    // three-byte UTF-8 character becomes three escapes. The dot is unreserved and normally stays,
    // but a name that is exactly "." or ".." is escaped whole, since URL handling would otherwise
    // take it as a path step and drop it. "..." has no such meaning and is left as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"GLOBAL", "GLOBAL"},
        {"a.b-c_d~e09", "a.b-c_d~e09"},
        {"a/b", "a%2Fb"},
        {"a?b=c", "a%3Fb%3Dc"},
        {"#1", "%231"},
        {"100%", "100%25"},
        {"Hong Kong 01", "Hong%20Kong%2001"},
        {"a+b&c;d:e@f", "a%2Bb%26c%3Bd%3Ae%40f"},
        {"\xE9\xA6\x99\xE6\xB8\xAF", "%E9%A6%99%E6%B8%AF"},
        {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 JP", "%F0%9F%87%AF%F0%9F%87%B5%20JP"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

TEST(HttpPathSegment, ReachesThePeerUnchanged) {
    TestHttpServer server([](const SeenRequest&) { return Reply::text(200, "ok"); });
    auto client = make_client();
    // Names that would change the request if they went in raw: the first two hold dot segments,
    // the third would start a query and a fragment, and the last has a bare percent sign.
    for (const std::string name : {"a/../b", "..", "x?y#z", "50%"}) {
        // For "a/../b" this gives "/proxies/a%2F..%2Fb": with its slashes escaped the name is one
        // segment, so the dots inside it are no longer a step upwards.
        const auto path = "/proxies/" + encode_path_segment(name);
        ASSERT_TRUE(client.request(get(server.base_url() + path)).has_value());
        // The requests go out one after another, so the last one recorded is the one just sent.
        // Its raw target is compared, which shows that nothing on the way decoded or normalised
        // the path.
        EXPECT_EQ(server.requests().back().target, path) << name;
    }
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    TestHttpServer server([](const SeenRequest&) {
        Reply r = Reply::json(201, R"({"ok":true})");
        // The spaces around the value are there to be stripped: the client must report "padded",
        // and must find the header by a name in another case.
        r.headers.push_back({"X-Extra", "  padded  "});
        return r;
    });
    ClientSettings settings;
    settings.user_agent = "Agent/1.0";
    // Client-wide headers and the request's own headers use different names here, so both sets
    // must arrive side by side.
    settings.default_headers = {{"X-Default", "d"}};
    auto client = make_client(5s, settings);

    Request request;
    request.method = Method::Put;
    request.url = server.base_url() + "/configs?force=true";
    request.headers = {{"Content-Type", "application/json"}, {"X-Own", "o"}};
    request.body = R"({"path":"/tmp/c.yaml"})";
    auto response = client.request(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 201);
    EXPECT_TRUE(response->is_success());
    EXPECT_EQ(response->body, R"({"ok":true})");
    EXPECT_EQ(response->header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response->header("X-EXTRA"), "padded");
    EXPECT_FALSE(response->body_error);

    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/configs?force=true");
    EXPECT_EQ(seen.body, R"({"path":"/tmp/c.yaml"})");
    EXPECT_EQ(seen.header("User-Agent"), "Agent/1.0");
    EXPECT_EQ(seen.header("X-Default"), "d");
    EXPECT_EQ(seen.header("X-Own"), "o");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // libcurl can add "Expect: 100-continue" by itself to a request with a body and then hold the
    // body back for an interim answer; the peer must not see that header.
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
}

TEST(HttpClient, AddsNoUserAgentAndNoContentTypeOfItsOwn) {
    TestHttpServer server([](const SeenRequest&) { return Reply::text(204, ""); });
    auto client = make_client();
    Request request;
    request.method = Method::Patch;
    request.url = server.base_url() + "/configs";
    request.body = "{}";
    ASSERT_TRUE(client.request(request).has_value());
    // The same request object is used again, so the body has to be cleared, or the DELETE would
    // carry the "{}" of the PATCH.
    request.method = Method::Delete;
    request.body.reset();
    ASSERT_TRUE(client.request(request).has_value());

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PATCH");
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_EQ(seen[1].method, "DELETE");
    EXPECT_EQ(seen[1].body, "");
    for (const auto& s : seen) {
        EXPECT_EQ(s.header("User-Agent"), std::nullopt);
        // Given a request body, libcurl fills in a form Content-Type of its own unless told not
        // to. Naming the type is left to the caller, so its absence is checked on both requests.
        EXPECT_EQ(s.header("Content-Type"), std::nullopt);
        EXPECT_EQ(s.header("Proxy-Connection"), std::nullopt);
    }
}

TEST(HttpClient, DecodesTextByDeclaredCharset) {
    struct Case {
        std::string content_type;
        std::string body;
        std::string text;
    };
    // Without a charset the bytes are read as UTF-8, and a byte that cannot be decoded becomes
    // U+FFFD, so 0xFF turns into EF BF BD. Under Latin-1 each byte is a code point: 0xE9 becomes
    // C3 A9. The charset may be quoted, or follow the semicolon without a space. The literals with
    // an invalid byte are split because "b" is a hex digit and would otherwise be read as part of
    // the escape.
    const Case cases[] = {
        {"text/plain", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"text/plain; charset=utf-8",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"text/plain; charset=\"ISO-8859-1\"", "caf\xE9", "caf\xC3\xA9"},
        {"text/plain;charset=latin1", "\xFF", "\xC3\xBF"},
    };
    for (const auto& c : cases) {
        // The response is put together by hand: decoding depends on just the header and the body
        // bytes, so no server is needed.
        Response r;
        r.headers = {{"Content-Type", c.content_type}};
        r.body = c.body;
        EXPECT_EQ(r.text(), c.text) << c.content_type;
    }
}

TEST(HttpClient, RefusedConnectionIsAConnectErrorBeforeAnyAnswer) {
    const test::RefusingPort refusing;
    const auto url = refusing.base_url() + "/proxies";
    auto response = make_client(10s).request(get(url));
    ASSERT_FALSE(response.has_value());
    // A refusal has a kind of its own, unlike the closed connection and the cut body further down,
    // which are both Other.
    EXPECT_EQ(response.error().kind(), ErrorKind::ConnectionRefused);
    EXPECT_TRUE(response.error().is_connect());
    EXPECT_FALSE(response.error().during_body());
    // display() gives the outer message alone, while text() goes on with the cause after a colon;
    // the two checks pin that difference.
    EXPECT_EQ(response.error().display(), fmt::format("error sending request for url ({})", url));
    EXPECT_EQ(response.error().text(), fmt::format("error sending request for url ({}): connection refused", url));
}

TEST(HttpClient, SilentPeerTimesOutWhileSending) {
    TestHttpServer server([](const SeenRequest&) {
        Reply r;
        r.never_answer = true;
        return r;
    });
    const auto url = server.base_url() + "/proxies";
    auto response = make_client(500ms).request(get(url));
    ASSERT_FALSE(response.has_value());
    // No status line ever came, so the timeout is the result of the whole call rather than a
    // body_error on a response.
    EXPECT_TRUE(response.error().is_timeout());
    EXPECT_FALSE(response.error().during_body());
    EXPECT_EQ(response.error().text(), fmt::format("error sending request for url ({}): operation timed out", url));
}

TEST(HttpClient, DeadlineCoversTheWholeBody) {
    // 1200 bytes, one every 100 ms: two minutes in all, far past the 1 s limit, yet never idle long.
    TestHttpServer server([](const SeenRequest&) {
        Reply r = Reply::json(200, std::string(1200, ' '));
        r.trickle_bytes = 1;
        r.trickle_interval = 100ms;
        return r;
    });
    const auto started = std::chrono::steady_clock::now();
    auto response = make_client(1s).request(get(server.base_url() + "/proxies"));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The status and headers arrive well before the deadline, so the call itself succeeds and the
    // timeout is reported in body_error instead.
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200);
    ASSERT_TRUE(response->body_error.has_value());
    EXPECT_TRUE(response->body_error->is_timeout());
    EXPECT_TRUE(response->body_error->during_body());
    EXPECT_EQ(response->body_error->text(), "error reading response body: operation timed out");
    // About ten bytes had come in by the deadline, yet the body is empty: a body that was cut off
    // is not handed out in part.
    EXPECT_TRUE(response->body.empty());
    // Cut at the deadline, not after the whole trickle; the margin is for a loaded machine.
    EXPECT_LT(elapsed, 60s);
}

TEST(HttpClient, BodyCutShortIsABodyError) {
    TestHttpServer server([](const SeenRequest&) {
        Reply r = Reply::text(500, "partial");
        // Announces 100 bytes while the body has 7, so the connection ends with 93 still owed.
        r.content_length = 100;
        return r;
    });
    auto response = make_client().request(get(server.base_url() + "/x"));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 500);
    ASSERT_TRUE(response->body_error.has_value());
    // The cut is noticed when the connection ends, not when the 5 s deadline passes, so the kind
    // is not a timeout.
    EXPECT_EQ(response->body_error->kind(), ErrorKind::Other);
    EXPECT_TRUE(response->body_error->during_body());
    // Just the prefix is compared, because the cause that follows it is not a text this test
    // fixes.
    EXPECT_THAT(response->body_error->text(), ::testing::StartsWith("error reading response body: "));
}

TEST(HttpClient, PeerClosingWithoutAnswerIsASendError) {
    TestHttpServer server([](const SeenRequest&) {
        Reply r;
        r.close_without_answer = true;
        return r;
    });
    auto response = make_client().request(get(server.base_url() + "/x"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ErrorKind::Other);
    EXPECT_FALSE(response.error().during_body());
    // The message about the request has exactly one cause beneath it.
    EXPECT_EQ(response.error().causes().size(), 1u);
}

TEST(HttpClient, SkippedSuccessBodyIsNotWaitedFor) {
    // A 2xx whose body would take far longer than the deadline, and an error status whose
    // body is still read.
    TestHttpServer server([](const SeenRequest& seen) {
        if (seen.target == "/ok") {
            Reply r = Reply::text(200, std::string(100, 'x'));
            // 100 bytes at one every 100 ms take ten seconds, five times the client's limit. A
            // client that waited for the body would end with a body_error.
            r.trickle_bytes = 1;
            r.trickle_interval = 100ms;
            return r;
        }
        return Reply::text(400, "bad input");
    });
    auto client = make_client(2s);
    Request request = get(server.base_url() + "/ok");
    request.skip_success_body = true;
    auto ok = client.request(request);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(ok->status, 200);
    EXPECT_FALSE(ok->body_error);
    EXPECT_TRUE(ok->body.empty());

    // The request still has skip_success_body set, so this shows that the flag leaves an error
    // status alone: the explanation in a 400 body still reaches the caller.
    request.url = server.base_url() + "/bad";
    auto bad = client.request(request);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, "bad input");
}

TEST(HttpClient, StatusErrorNamesStatusAndUrl) {
    // No request is made: the error is built from the two values, and its text takes the phrase
    // that belongs to the code.
    const Error e = status_error(401, "http://127.0.0.1:4788/proxies");
    EXPECT_EQ(e.kind(), ErrorKind::Status);
    EXPECT_EQ(e.text(), "server answered 401 Unauthorized for url (http://127.0.0.1:4788/proxies)");
}

TEST(HttpClient, ProxyVariablesOfTheEnvironmentChangeNothing) {
    TestHttpServer server([](const SeenRequest&) { return Reply::text(200, "direct"); });
    // A proxy that would answer if it were used.
    TestHttpServer proxy([](const SeenRequest&) { return Reply::text(200, "via proxy"); });
    const test::RefusingPort refusing;
    const auto dead = refusing.base_url();
    // The two proxies catch different mistakes: going through the dead one would fail the request,
    // and going through the live one would succeed with the wrong body.
    for (const auto& proxy_url : {dead, proxy.base_url()}) {
        // Both spellings of each name are set, because libcurl reads the lower-case and, for most
        // of them, the upper-case form too. The client is built inside this scope, so the
        // variables are in place both when it is made and when it sends.
        test::ScopedEnv env({{"http_proxy", proxy_url},
                             {"HTTP_PROXY", proxy_url},
                             {"https_proxy", proxy_url},
                             {"HTTPS_PROXY", proxy_url},
                             {"all_proxy", proxy_url},
                             {"ALL_PROXY", proxy_url},
                             {"no_proxy", ""},
                             {"NO_PROXY", ""}});
        auto response = make_client().request(get(server.base_url() + "/version"));
        ASSERT_TRUE(response.has_value()) << proxy_url << ": " << response.error().text();
        EXPECT_EQ(response->body, "direct");
    }
    // Stronger than the body check: the live proxy was not even connected to. The server's two
    // requests are one for each round of the loop.
    EXPECT_EQ(proxy.connection_count(), 0u);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, RedirectsCarryAndStoreCookiesOnEveryHop) {
    TestHttpServer server([](const SeenRequest& r) {
        auto to = [](int status, std::string where, std::string cookie) {
            Reply reply = Reply::text(status, "");
            reply.headers = {{"Location", std::move(where)}, {"Set-Cookie", std::move(cookie)}};
            return reply;
        };
        // Each route sets a cookie and moves on, so the cookies seen on a later hop tell which
        // earlier hops were stored. The last line answers with the method and body, which lets a
        // test see what a redirect carried over.
        if (r.target == "/start") return to(302, "/next", "first=1; Path=/");
        if (r.target == "/next") return to(303, "/done?x=1", "second=2; Path=/");
        if (r.target == "/post") return to(307, "/echo", "third=3; Path=/");
        if (r.target == "/loop") return to(302, "/loop", "loop=1; Path=/");
        if (r.target == "/file") return to(302, "file:///etc/passwd", "f=1; Path=/");
        return Reply::text(200, r.method + " " + r.body);
    });
    ClientSettings settings;
    settings.cookies = std::make_shared<SharedCookieJar>();
    settings.max_redirects = 10;
    auto client = make_client(5s, settings);

    auto done = client.request(get(server.base_url() + "/start"));
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(done->status, 200);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The cookie set by the 302 itself must already be sent on the very next hop, and the hop
    // after that has both.
    EXPECT_EQ(seen[1].header("Cookie"), "first=1");
    EXPECT_EQ(seen[2].target, "/done?x=1");
    EXPECT_EQ(seen[2].header("Cookie"), "first=1; second=2");

    // 307 keeps the method and the body.
    Request post;
    post.method = Method::Post;
    post.url = server.base_url() + "/post";
    post.body = "payload";
    auto echoed = client.request(post);
    ASSERT_TRUE(echoed.has_value());
    // The 307 led to /echo, whose answer repeats the method and body it received.
    EXPECT_EQ(echoed->body, "POST payload");

    auto loop = client.request(get(server.base_url() + "/loop"));
    ASSERT_FALSE(loop.has_value());
    EXPECT_THAT(loop.error().text(), HasSubstr("too many redirects"));
    // Three requests came from /start, two from /post. /loop adds eleven: with a limit of ten, the
    // first request and ten followed redirects are sent, and the eleventh redirect is refused.
    EXPECT_EQ(server.requests().size(), 3u + 2u + 11u) << "the first request and ten redirects";

    // Only http and https are ever fetched.
    auto file = client.request(get(server.base_url() + "/file"));
    EXPECT_FALSE(file.has_value());
    // The scheme is checked on the first URL as well, not just on the target of a redirect.
    EXPECT_FALSE(client.request(get("file:///etc/passwd")).has_value());

    // Without a redirect limit the reply is answered as it is.
    auto plain = make_client(5s).request(get(server.base_url() + "/start"));
    ASSERT_TRUE(plain.has_value());
    // This client was built with default settings, which follow no redirects, so the first reply
    // comes back untouched.
    EXPECT_EQ(plain->status, 302);
}

// A request that holds its cookies back: each later hop still sends what earlier hops set,
// the jar is left as it was, and the caller gets every hop's cookies, also when a later hop
// fails.
TEST(HttpClient, HeldCookiesReachLaterHopsButNotTheJar) {
    // Declared before the server, whose handler keeps a reference to it, so that it is destroyed
    // after the server.
    test::RefusingPort refusing;
    TestHttpServer server([&refusing](const SeenRequest& r) {
        auto to = [](std::string where, std::string cookie) {
            Reply reply = Reply::text(302, "");
            reply.headers = {{"Location", std::move(where)}, {"Set-Cookie", std::move(cookie)}};
            return reply;
        };
        if (r.target == "/start") return to("/next", "first=1; Path=/");
        if (r.target == "/next") return to("/done", "second=2; Path=/");
        // The hop after this one is refused, so the request fails when a cookie has already been
        // received.
        if (r.target == "/away") return to(refusing.base_url() + "/gone", "third=3; Path=/");
        return Reply::text(200, "done");
    });
    ClientSettings settings;
    settings.cookies = std::make_shared<SharedCookieJar>();
    // Seeds the jar, so the test can tell a cookie that comes from the jar from those the request
    // holds back.
    settings.cookies->store(server.base_url() + "/", std::vector<std::string>{"kept=0; Path=/"});
    settings.max_redirects = 10;
    auto client = make_client(5s, settings);
    // Returns the Cookie header the jar alone would send to the server, which shows whether
    // anything was added to it.
    auto jar_lines = [&] {
        return settings.cookies->with_jar(
            [&](const CookieJar& jar) { return jar.header_for(server.base_url() + "/", cookie_now()); });
    };

    Request request = get(server.base_url() + "/start");
    request.held_cookies = std::make_shared<HeldCookies>();
    auto done = client.request(request);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(done->status, 200);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // A later hop sends the jar's cookies together with those held so far, though the jar itself
    // still has just kept=0.
    EXPECT_EQ(seen[1].header("Cookie"), "kept=0; first=1");
    EXPECT_EQ(seen[2].header("Cookie"), "kept=0; first=1; second=2");
    EXPECT_EQ(jar_lines(), "kept=0");
    // Three requests were made but two hops are listed: the final reply set no cookie and has no
    // entry. Each entry keeps the URL that set the cookies, which a caller needs if it stores them
    // later.
    ASSERT_EQ(request.held_cookies->hops.size(), 2u);
    EXPECT_EQ(request.held_cookies->hops[0].url, server.base_url() + "/start");
    EXPECT_EQ(request.held_cookies->hops[0].set_cookies, std::vector<std::string>{"first=1; Path=/"});
    EXPECT_EQ(request.held_cookies->hops[1].set_cookies, std::vector<std::string>{"second=2; Path=/"});

    Request away = get(server.base_url() + "/away");
    away.held_cookies = std::make_shared<HeldCookies>();
    // The call returns an error, so the shared HeldCookies object is the caller's way to the
    // cookie that came before the failure.
    EXPECT_FALSE(client.request(away).has_value());
    ASSERT_EQ(away.held_cookies->hops.size(), 1u);
    EXPECT_EQ(away.held_cookies->hops[0].set_cookies, std::vector<std::string>{"third=3; Path=/"});
    EXPECT_EQ(jar_lines(), "kept=0");
}

TEST(HttpRedirectCheck, EveryHopKeepsTheSchemeTheBodysOriginAndTheHostRule) {
    using enum HopRule;
    struct Row {
        const char* from;
        const char* to;
        bool carries_body;
        HopRule rule;
        const char* refusal;  // nullptr: followed
    };
    const Row rows[] = {
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b?x", true, HttpsOffLoopback, nullptr},
        {"http://127.0.0.1/a", "http://127.0.0.1:80/b", true, AnyHttp, nullptr},
        {"https://Example.COM/a", "https://example.com:443/b", true, HttpsOffLoopback, nullptr},
        {"http://example.com/a", "https://example.org/b", false, HttpsOffLoopback, nullptr},
        {"http://example.com/a", "http://example.org/b", false, AnyHttp, nullptr},
        {"http://127.0.0.1:1/a", "http://[::1]:2/b", false, HttpsOffLoopback, nullptr},
        {"https://example.com/a", "http://example.com/b", false, AnyHttp, "from https to http"},
        {"https://127.0.0.1:8443/a", "http://127.0.0.1:8443/b", false, AnyHttp, "from https to http"},
        {"http://127.0.0.1/a", "file:///etc/passwd", false, AnyHttp, "leaves http and https"},
        {"http://127.0.0.1/a", "ftp://127.0.0.1/x", false, AnyHttp, "leaves http and https"},
        {"http://127.0.0.1:1/a", "http://127.0.0.1:2/b", true, AnyHttp, "another origin"},
        {"http://127.0.0.1/a", "http://localhost/b", true, AnyHttp, "another origin"},
        {"http://127.0.0.1/a", "https://127.0.0.1/b", true, AnyHttp, "another origin"},
        {"http://127.0.0.1/a", "http://example.com/b", false, HttpsOffLoopback, "https off loopback"},
        {"http://127.0.0.1/a", "http://127.0.0.1.example.com/b", false, HttpsOffLoopback, "https off loopback"},
        {"http://127.0.0.1/a", "http://[::ffff:10.0.0.1]/b", false, HttpsOffLoopback, "https off loopback"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} -> {} body={}", row.from, row.to, row.carries_body));
        auto checked = check_redirect(row.from, row.to, row.carries_body, row.rule);
        if (row.refusal == nullptr) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_THAT(checked.error(), HasSubstr(row.refusal));
        }
    }
}

// Local: loopback, RFC 1918, link-local, unique-local, the unspecified address, IPv4-mapped
// forms of these, and localhost; judged on the literal host as libcurl normalises it.
TEST(HttpRedirectCheck, APublicAddressNeverTurnsInward) {
    using enum HopRule;
    const char* local[] = {
        "127.0.0.1",
        "127.255.0.9",
        "2130706433",
        "0x7f.1",
        "localhost",
        "LOCALHOST.",
        "api.localhost",
        "0.0.0.0",
        "10.1.2.3",
        "10.0.0.1.",
        "172.16.0.1",
        "172.31.255.255",
        "192.168.1.1",
        "169.254.169.254",
        "[::1]",
        "[::]",
        "[fe80::1%25eth0]",
        "[febf::1]",
        "[fc00::1]",
        "[FD12:3456::1]",
        "[::ffff:127.0.0.1]",
        "[::ffff:a9fe:a9fe]",
        "[0:0:0:0:0:ffff:192.168.0.1]",
    };
    for (const char* host : local) {
        // Both rules must refuse the hop, for each of the three public starting points: a name, an
        // IPv4 and an IPv6 address.
        for (const HopRule rule : {NeverInward, HttpsOffLoopback}) {
            for (const char* from : {"http://sub.example.com/a", "http://8.8.8.8/a", "http://[2606:4700::1111]/a"}) {
                const std::string to = fmt::format("http://{}:25500/b", host);
                SCOPED_TRACE(fmt::format("{} -> {} rule={}", from, to, static_cast<int>(rule)));
                auto checked = check_redirect(from, to, false, rule);
                ASSERT_FALSE(checked.has_value());
                // The whole message is compared on purpose. Under HttpsOffLoopback a plain http
                // hop to a LAN address breaks two rules, and the turn inward is the one that must
                // be reported.
                EXPECT_EQ(checked.error(), "the redirect turns from a public address to a local one");
            }
        }
        // The same hop from a local address goes on: a converter on this machine or the LAN.
        for (const char* from : {"http://192.168.1.5:25500/sub", "http://localhost/sub", "http://[fd00::5]/sub"}) {
            // NeverInward is used here because HttpsOffLoopback would refuse the plain http hops
            // to LAN addresses for another reason.
            EXPECT_TRUE(check_redirect(from, fmt::format("http://{}/b", host), false, NeverInward)) << from << host;
        }
    }
    // Public on both sides, edges of the ranges, names that only look local (names are not
    // resolved), and the rule that opts out.
    struct Row {
        const char* from;
        const char* to;
        HopRule rule;
    };
    const Row followed[] = {
        {"http://sub.example.com/a", "http://172.32.0.1/b", NeverInward},
        {"http://sub.example.com/a", "http://172.15.255.255/b", NeverInward},
        {"http://sub.example.com/a", "http://11.0.0.1/b", NeverInward},
        {"http://sub.example.com/a", "http://192.169.0.1/b", NeverInward},
        {"http://sub.example.com/a", "http://169.255.0.1/b", NeverInward},
        {"http://sub.example.com/a", "http://1.0.0.1/b", NeverInward},
        {"http://sub.example.com/a", "http://[fe00::1]/b", NeverInward},
        {"http://sub.example.com/a", "http://[fec0::1]/b", NeverInward},
        {"http://sub.example.com/a", "http://[::ffff:8.8.8.8]/b", NeverInward},
        {"http://sub.example.com/a", "http://10.0.0.1.example.com/b", NeverInward},
        {"http://sub.example.com/a", "http://localhost.example.com/b", NeverInward},
        {"https://sub.example.com/a", "https://cdn.example.org/b", HttpsOffLoopback},
        {"http://192.168.1.5/a", "https://cdn.example.org/b", NeverInward},
        {"http://127.0.0.1/a", "https://10.0.0.1/b", HttpsOffLoopback},
        {"http://sub.example.com/a", "http://127.0.0.1/b", AnyHttp},
    };
    for (const auto& row : followed) {
        auto checked = check_redirect(row.from, row.to, false, row.rule);
        EXPECT_TRUE(checked.has_value()) << row.from << " -> " << row.to << ": " << checked.error();
    }
    // https to https into the LAN is refused as well, not only the http hops.
    auto https = check_redirect("https://sub.example.com/a", "https://192.168.0.1/b", false, HttpsOffLoopback);
    ASSERT_FALSE(https.has_value());
    EXPECT_THAT(https.error(), HasSubstr("from a public address to a local one"));
}

TEST(HttpClient, ARedirectTakesNeitherTheBodyNorTheCallersCredentialsToAnotherOrigin) {
    TestHttpServer other([](const SeenRequest& r) { return Reply::text(200, r.method + " " + r.body); });
    const std::string elsewhere = fmt::format("http://localhost:{}", other.port());
    TestHttpServer server([elsewhere](const SeenRequest& r) {
        auto to = [](int status, std::string where) {
            Reply reply = Reply::text(status, "");
            reply.headers = {{"Location", std::move(where)}, {"Set-Cookie", "here=1; Path=/"}};
            return reply;
        };
        if (r.target == "/login") return to(307, elsewhere + "/login");
        if (r.target == "/form") return to(302, elsewhere + "/landing");
        if (r.target == "/go") return to(302, "/stay");
        if (r.target == "/stay") return to(302, elsewhere + "/landing");
        return Reply::text(404, "");
    });
    ClientSettings settings;
    settings.cookies = std::make_shared<SharedCookieJar>();
    settings.max_redirects = kDefaultMaxRedirects;
    // Plain http to localhost passes this rule, so the refusal below comes from the body and not
    // from the scheme.
    settings.hop_rule = HopRule::HttpsOffLoopback;
    auto client = make_client(5s, settings);

    // A 307 would send the password again, to a host the caller never chose: refused unsent.
    Request login;
    login.method = Method::Post;
    login.url = server.base_url() + "/login";
    login.body = R"({"password":"secret"})";
    auto refused = client.request(login);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().text(), HasSubstr("another origin"));
    // Checked before the next request, while the other server's record must still be empty: the
    // refusal came before anything was sent there.
    EXPECT_TRUE(other.requests().empty());

    // A 302 after a POST continues as a GET without the body: allowed.
    Request form = login;
    form.url = server.base_url() + "/form";
    auto landed = client.request(form);
    ASSERT_TRUE(landed.has_value()) << landed.error().text();
    // The server answers with the method, a space and the body, so "GET " means that the method
    // changed and the body was dropped.
    EXPECT_EQ(landed->body, "GET ");

    // The caller's Authorization stays with its origin, same-origin hops included; the jar's
    // cookie of 127.0.0.1 is not sent to localhost.
    Request get_with_token = get(server.base_url() + "/go");
    get_with_token.headers = {{"Authorization", "Bearer tok"}};
    // Two hops: /go to /stay within the origin, then on to the other server. The token must
    // survive the first and be left out of the second.
    auto done = client.request(get_with_token);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(done->status, 200);
    const auto seen = server.requests();
    ASSERT_GE(seen.size(), 2u);
    // /stay is the last request this server gets, because the chain then leaves it, so back() is
    // the same-origin hop.
    EXPECT_EQ(seen.back().target, "/stay");
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen.back().header("Cookie"), "here=1");
    const auto landed_seen = other.requests();
    // One landing from the form and one from the token request; the refused login is not among
    // them.
    ASSERT_EQ(landed_seen.size(), 2u);
    for (const auto& r : landed_seen) {
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
        EXPECT_EQ(r.header("Cookie"), std::nullopt);
    }
}

TEST(HttpClient, OneClientServesManyThreads) {
    TestHttpServer server([](const SeenRequest& seen) { return Reply::text(200, seen.target); });
    // One const client is shared by reference, with no lock around it; the threads are joined
    // before it goes out of scope.
    const auto client = make_client();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // The path is unique to the thread and the turn, and the server echoes it, so an
                // answer handed to the wrong caller is not counted. Eight threads with five
                // requests each make 40.
                const auto path = fmt::format("/t{}/{}", t, i);
                auto r = client.request(get(server.base_url() + path));
                if (r && r->body == path) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 40);
}

// The client and base URL are taken by value, so they live in the coroutine's frame and stay valid
// across the awaits even when the caller passes temporaries.
boost::asio::awaitable<std::string> fetch_twice(Client client, std::string base) {
    Request request = get(base + "/one");
    auto first = co_await async_request(client, request);
    // The request is changed after the first await has finished, so the two calls run one after
    // the other.
    request.url = base + "/missing";
    auto second = co_await async_request(client, request);
    // A failure does not throw: the first request shows its error text and the second shows 0, so
    // a failed comparison tells which one went wrong. A 404 counts as a response here, with its
    // body.
    co_return fmt::format("{} {} {}", first ? first->body : first.error().text(), second ? second->status : 0,
                          second ? second->body : "");
}

TEST(HttpClient, AwaitableRequestRunsInsideTheRuntime) {
    TestHttpServer server([](const SeenRequest& seen) {
        return seen.target == "/one" ? Reply::text(200, "first") : Reply::text(404, "none");
    });
    rt::Runtime runtime;
    // block_on drives the coroutine to its end on this thread's behalf and returns the joined
    // text, so both results are checked in one comparison.
    EXPECT_EQ(runtime.block_on(fetch_twice(make_client(), server.base_url())), "first 404 none");
}

}  // namespace
}  // namespace velq::http
