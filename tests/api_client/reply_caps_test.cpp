// Every client of a remote party reads its reply up to a limit of its own: a body of exactly
// the limit is read whole, one byte more fails with an error that names the limit.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "../support/log_capture.hpp"
#include "../support/scratch.hpp"
#include "../support/test_http_server.hpp"
#include "api_client/bootstrap_config.hpp"
#include "api_client/login.hpp"
#include "api_client/replies.hpp"
#include "discovery/discovery.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/updater/updater.hpp"

namespace velq::api_client {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;

constexpr std::string_view kConfig =
    R"({"bootstrap":{"width":1100,"height":720},"login":{"bgImg":"","bgDesc":"d"},"nav":[],"levelDesc":{"l0":"Free"}})";

// `text` followed by blanks up to `size` bytes: every reader here trims them.
std::string padded(std::string text, std::size_t size) {
    // resize would cut a text longer than size, so the limits must stay above the length of the
    // fixtures.
    text.resize(size, ' ');
    return text;
}

TEST(ReplyCaps, EachCallerReadsUpToItsLimitAndNamesItPast) {
    // The handler runs on a thread of the server while the test waits for its client, so body and
    // status are shared and need the guard.
    std::mutex mutex;
    std::string body;
    int status = 200;
    TestHttpServer server([&](const SeenRequest&) {
        std::lock_guard lock(mutex);
        return Reply::text(status, body);
    });
    rt::Runtime runtime;
    test::ScratchDir dir("velq-reply-caps");
    ApiClient api = build_api_client(dir / "cookies.json", ServiceSettings{});
    set_api_base(api, server.base_url());
    rt::SteadyClock clock;

    // Each caller answers nothing on success and its error text on failure.
    struct Row {
        std::string name;
        std::size_t cap;
        // Builds the reply for a given size; the loop asks for the limit and for one byte more.
        std::function<std::string(std::size_t)> body;
        std::function<std::expected<void, std::string>()> run;
        // The answer's status: a sign-out never reads a 2xx body.
        int status = 200;
    };
    const Row rows[] = {
        {"service reply", kMaxServiceReplyBytes, [](std::size_t n) { return std::string(n, 'a'); },
         [&]() -> std::expected<void, std::string> {
             // api_get_text hands back the body undecoded, so plain filler serves as a valid
             // reply.
             auto text = runtime.block_on(api_get_text(api, "anno"));
             if (!text) return std::unexpected(fmt_api_error(text.error()));
             return {};
         }},
        {"sign-in reply", kMaxServiceReplyBytes,
         [](std::size_t n) {
             return padded(encode_api_payload(R"({"code":403,"info":"refused","data":null})", "Tulvomarkes"), n);
         },
         [&]() -> std::expected<void, std::string> {
             auto user = runtime.block_on(api_login(api, "u", "p", clock));
             // The whole body was read and decoded: the service's own refusal.
             if (!user && user.error().kind == ApiError::Kind::Api && user.error().code == 403) return {};
             // A sign-in that succeeds also counts as a failure, since the fixture can only
             // refuse.
             return std::unexpected(user ? std::string("signed in") : fmt_api_error(user.error()));
         }},
        {"sign-out reply", kMaxServiceReplyBytes, [](std::size_t n) { return std::string(n, 'a'); },
         [&]() -> std::expected<void, std::string> {
             // The status is the whole result of a sign-out, so a 500 that reaches the caller
             // means that the body fitted the limit.
             auto status = runtime.block_on(api_logout(api));
             if (!status) return std::unexpected(fmt_api_error(status.error()));
             if (*status != 500) return std::unexpected(fmt::format("status {}", *status));
             return {};
         },
         500},
        {"start-up configuration", kMaxBootstrapReplyBytes,
         [](std::size_t n) { return padded(std::string(kConfig), n); },
         [&]() -> std::expected<void, std::string> {
             // load_bootstrap_config gives no reason when it fails, so the captured log stands in
             // as the error text that must name the limit.
             test::LogCapture log("velquarrine_dero_lib::api_client");
             auto config = runtime.block_on(load_bootstrap_config(api, dir / "absent" / "panel-config.json"));
             // A configuration that was read is kept on disk and used when a later fetch fails.
             // Without the removal, the run one byte past the limit could find the copy from the
             // first run and succeed.
             std::filesystem::remove_all(dir / "absent");
             if (config) return {};
             return std::unexpected(log.text());
         }},
        {"relay answer", discovery::kMaxRelayReplyBytes,
         [](std::size_t n) { return padded("http://127.0.0.1:7001", n); },
         [&]() -> std::expected<void, std::string> {
             ServiceSettings settings;
             settings.relays = {server.base_url() + "/relay"};
             auto base = runtime.block_on(discovery::discover(settings));
             if (!base) return std::unexpected(base.error().text());
             // The exact comparison also shows that the blanks after the address were trimmed.
             if (*base != "http://127.0.0.1:7001") return std::unexpected("wrong base " + *base);
             return {};
         }},
        {"update release", updater::kMaxReleaseReplyBytes,
         [](std::size_t n) { return padded(R"({"version":"1.2.3"})", n); },
         [&]() -> std::expected<void, std::string> {
             // http_fetch returns a callable that gives its result directly, so the runtime is not
             // involved.
             auto release = updater::http_fetch()(server.base_url() + "/release");
             if (!release) return std::unexpected(release.error());
             return {};
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard lock(mutex);
            // The lock ends with this block, before the request: the handler takes the same mutex,
            // and holding it through run would leave the client waiting for a reply.
            body = row.body(row.cap);
            status = row.status;
        }
        auto whole = row.run();
        EXPECT_TRUE(whole.has_value()) << whole.error();
        {
            std::lock_guard lock(mutex);
            // The status stays as the first half set it; the body grows by a single byte, so the
            // limit is the sole cause of the failure.
            body = row.body(row.cap + 1);
        }
        auto over = row.run();
        ASSERT_FALSE(over.has_value());
        // The text must give the limit itself, not the size of the body, which here is one higher.
        EXPECT_NE(std::string::npos, over.error().find(fmt::format("the body is larger than {} bytes", row.cap)))
            << over.error();
    }
}

}  // namespace
}  // namespace velq::api_client
