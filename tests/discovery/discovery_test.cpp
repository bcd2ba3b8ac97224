/*
 * Checks how the base address of the service is found. Relays are asked in order, the first usable
 * answer becomes the base, and the fallback serves when none is usable. Tables cover the pure
 * steps first: decoding an answer, judging an address and shortening it for the log. Then
 * discover() runs against a local HTTP server, with settings() building its input. The last test
 * feeds the settings of three HTTP clients to check_redirect, without any network traffic.
 */
#include "discovery/discovery.hpp"

#include <gtest/gtest.h>

#include "../support/test_http_server.hpp"
#include "api_client/api_client.hpp"
#include "framework/codec/base64_rc4.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/updater/updater.hpp"

namespace velq::discovery {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;

constexpr std::string_view kKey = "Relkey";

// Builds an encrypted answer: RC4 first, then base64, so the decoder has to undo them in reverse.
// RC4 is symmetric, which is why the same function and key serve both directions.
std::string sealed(std::string_view address) { return codec::base64_encode(codec::rc4(kKey, address)); }

// White space is trimmed both around the body and inside the decrypted text, and before the
// trailing slashes: "///\n" would otherwise keep its slashes behind the newline. A path such as
// "/base" stays. The scheme must be lower case and stand at the start, and an unusable answer
// gives nullopt instead of an error.
TEST(RelayAnswer, DecodingTable) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://api.example.com", "https://api.example.com"},
        {"https://api.example.com///\n", "https://api.example.com"},
        {"\r\n  " + sealed("https://api.example.com/") + " \n", "https://api.example.com"},
        {sealed("  https://api.example.com/base/  "), "https://api.example.com/base"},
        {"HTTPS://api.example.com", std::nullopt},
        {"see https://api.example.com", std::nullopt},
        {sealed("ftp://x"), std::nullopt},
        {"", std::nullopt},
        {"htt", std::nullopt},
        // Base64 that itself starts with "http" but decrypts to garbage: the text is the base.
        {"httpAAAA", "httpAAAA"},
    };
    for (const auto& [body, want] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(decode_relay_answer(body, kKey), want);
    }
}

TEST(ServiceAddress, HttpsOrPlainHttpOnLoopback) {
    struct Case {
        const char* address;
        bool acceptable;
    };
    for (const Case c :
         {Case{"https://api.example.com", true}, Case{"http://127.0.0.1:8080", true}, Case{"http://localhost/", true},
          Case{"http://[::1]:80", true}, Case{"http://api.example.com", false},
          Case{"http://127.0.0.1.example.com", false}, Case{"http://127.0.0.1.example.com/x", false},
          Case{"http://127.0.0.1@example.com", false}, Case{"ftp://127.0.0.1", false}}) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_acceptable_service_address(c.address), c.acceptable);
    }
}

TEST(RelayAnswer, RedactedForTheLog) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://10.0.0.12/x", "http://10.0*****/x"},
        {"http://a.b/", "***"},
        {"https://abcdefg/path", "https://abcdefg/path"},  // a 7-byte host stays whole
        {"https://relay.example.com", "https://rela*************"},
        {"relay.example.com/a", "relay.e**********/a"},
    };
    for (const auto& [address, want] : cases) EXPECT_EQ(redact_url(address), want) << address;
}

api_client::ServiceSettings settings(std::vector<std::string> relays, std::string fallback) {
    api_client::ServiceSettings s;
    s.relays = std::move(relays);
    // The same key that sealed() uses, so the encrypted answers of the test server can be decoded.
    s.relay_key = std::string(kKey);
    s.fallback_base = std::move(fallback);
    return s;
}

TEST(Discovery, RelaysInOrderThenTheFallback) {
    TestHttpServer server([](const SeenRequest& r) {
        if (r.target == "/plain") return Reply::text(200, "http://127.0.0.1:7001/");
        if (r.target == "/sealed") return Reply::text(200, "  " + sealed("https://api.example.com/") + "\n");
        if (r.target == "/upper") return Reply::text(200, "HTTPS://api.example.com");
        if (r.target == "/offloopback") return Reply::text(200, "http://203.0.113.5");
        if (r.target == "/cut") {
            // The body is 18 bytes but 200 are announced, so the client gets a good status and
            // then fails while reading the body.
            Reply cut = Reply::text(200, "http://127.0.0.1:1");
            cut.content_length = 200;
            return cut;
        }
        if (r.target == "/stall") {
            Reply stall = Reply::text(200, "http://127.0.0.1:1");
            stall.content_length = 200;
            stall.trickle_bytes = 1;
            // Longer than the 1500 ms relay timeout set below, so time runs out in the middle of
            // the body, after the status has arrived.
            stall.trickle_interval = std::chrono::milliseconds(2000);
            return stall;
        }
        // Any other target, such as "/missing", gets a 404, which discovery passes over.
        return Reply::text(404, "no");
    });
    const std::string b = server.base_url();
    const test::RefusingPort refusing;
    const std::string refused = refusing.base_url() + "/";
    rt::Runtime runtime;
    DiscoveryOptions quick;
    quick.relay_timeout = std::chrono::milliseconds(1500);

    struct Case {
        std::string name;
        std::vector<std::string> relays;
        std::string fallback;
        std::expected<std::string, std::string> want;  // base or error text
    };
    // Two distinctions matter here. A refused connection or a bad status moves on to the next
    // relay, but a body that breaks off ends discovery, even with a good relay or a fallback left.
    // Likewise an insecure address inside an answer is passed over, while an insecure address in
    // the configuration itself is an error.
    const Case cases[] = {
        {"plain answer", {b + "/plain"}, "", "http://127.0.0.1:7001"},
        {"encrypted answer", {b + "/sealed"}, "", "https://api.example.com"},
        {"404, refused and upper-case scheme passed over",
         {b + "/missing", refused, b + "/upper", b + "/sealed"},
         "",
         "https://api.example.com"},
        {"plain http off loopback passed over",
         {b + "/offloopback"},
         "https://fallback.example.com//",
         "https://fallback.example.com"},
        {"all relays down: fallback",
         {refused, b + "/missing"},
         "https://fallback.example.com/",
         "https://fallback.example.com"},
        {"unreadable body ends discovery",
         {b + "/cut", b + "/plain"},
         "https://fallback.example.com",
         std::unexpected(std::string("relay HTTP failure: error reading response body"))},
        {"stalled body ends discovery",
         {b + "/stall"},
         "https://fallback.example.com",
         std::unexpected(std::string("relay HTTP failure: error reading response body: operation timed out"))},
        {"nothing configured: empty base", {}, "", ""},
        {"plain http relay off loopback refused",
         {"http://192.0.2.1/relay"},
         "",
         std::unexpected(
             std::string("insecure service address: relay http://192.*****/relay is not https and not on loopback"))},
        {"plain http fallback off loopback refused",
         {},
         "http://fallback.example.com",
         std::unexpected(std::string("insecure service address: fallback base http://fall**************** is not https "
                                     "and not on loopback"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = runtime.block_on(discover(settings(c.relays, c.fallback), quick));
        // Tests whether a base is expected, not whether it is empty: the row with nothing
        // configured wants success with an empty string.
        if (c.want) {
            // Has to be an ASSERT, since the next line dereferences the result. A failure here
            // also skips the remaining rows.
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value()) << *got;
            // Only the beginning is compared, so details after the wanted text may vary.
            EXPECT_TRUE(got.error().text().starts_with(c.want.error())) << got.error().text();
        }
    }
    // Nothing was ever sent off loopback: the refused relay never saw a request.
    for (const auto& r : server.requests()) EXPECT_NE(r.target, "/relay");
}

// The relays, the service and the update check follow redirects under a rule that keeps a
// public hop from turning to the user's machine or network.
TEST(Discovery, RelayServiceAndUpdateClientsNeverTurnInward) {
    const auto service = api_client::build_api_client({}, api_client::ServiceSettings{});
    const http::ClientSettings settings[] = {relay_client_settings({}), service.client.settings(),
                                             updater::release_client_settings(std::chrono::seconds(1))};
    for (const auto& s : settings) {
        // With redirects switched off the hop rule would not matter, so each client must really
        // follow some.
        EXPECT_GT(s.max_redirects, 0);
        auto inward = http::check_redirect("https://relay.example.com/a", "https://192.168.0.1/b", false, s.hop_rule);
        ASSERT_FALSE(inward.has_value());
        EXPECT_EQ(inward.error(), "the redirect turns from a public address to a local one");
        // The counterpart: a hop between two public hosts must pass, so a rule that refuses
        // everything fails the test.
        EXPECT_TRUE(
            http::check_redirect("https://relay.example.com/a", "https://cdn.example.org/b", false, s.hop_rule));
    }
}

}  // namespace
}  // namespace velq::discovery
