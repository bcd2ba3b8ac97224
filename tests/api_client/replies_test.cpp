/*
 * Checks how an encoded reply body becomes a typed record or an ApiError. The cipher is first held
 * to known vectors, since the later tests build their bodies with the project's own encoder and
 * could miss a mistake shared by both directions. Tables then feed bodies straight to
 * unwrap_envelope and errors to the three text functions. The last test sends GET requests to a
 * local HTTP server that records what it saw, which covers the address, the headers and the
 * mapping of failures.
 */
#include "api_client/replies.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../support/test_http_server.hpp"
#include "framework/codec/base64_rc4.hpp"
#include "framework/runtime/runtime.hpp"
#include "user_agent/user_agent.hpp"

namespace velq::api_client {
namespace {

using test::Reply;
using test::SeenRequest;
using test::TestHttpServer;

// The GET test builds its client from default settings without passing this key, so it must equal
// their reply key or those replies would not decode.
constexpr std::string_view kKey = "Tulvomarkes";

std::string wrap(std::string_view json_text) { return encode_api_payload(json_text, kKey); }

// Gives depth opening brackets followed by as many closing ones, so nested(3) is [[[]]]. Placed
// inside an object, the total depth is one more than the argument.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ServiceCodec, Rc4MatchesTheStandardVectors) {
    // The published test vectors: key "Key" with "Plaintext", key "Secret" with "Attack at dawn".
    EXPECT_EQ(codec::base64_encode(codec::rc4("Key", "Plaintext")), "u/MW6NlArwrT");
    EXPECT_EQ(codec::base64_encode(codec::rc4("Secret", "Attack at dawn")), "RaKdDP/BGmv8JnMMj/O=");
    // RC4 XORs the text with a key stream, so applying it twice with one key gives back the input.
    EXPECT_EQ(codec::rc4("Key", codec::rc4("Key", "round trip")), "round trip");
}

// Every form of a reply body: what unwrap_envelope<PcAlert> answers.
TEST(ServiceReplies, DecodingAndUnwrappingTable) {
    const std::string good = wrap(R"({"code":200,"info":"ok","data":{"show":true,"title":"t","content":"c"}})");
    // The third character in info makes the JSON 46 bytes, one more than a multiple of three, so
    // its Base64 ends in two = signs that the loop can strip. With "ok" it would be 45 bytes and
    // need no padding.
    std::string unpadded = wrap(R"({"code":200,"info":"ok!","data":{"show":true}})");
    while (unpadded.ends_with('=')) unpadded.pop_back();
    ASSERT_NE(unpadded, wrap(R"({"code":200,"info":"ok!","data":{"show":true}})")) << "fixture needs padding";
    std::string urlsafe = good;
    for (char& c : urlsafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    ASSERT_NE(urlsafe, good) << "fixture needs + or /";
    std::string wrapped = good;
    // Eight symbols are two whole Base64 groups. The break lies inside the text, where trimming
    // the ends cannot remove it.
    wrapped.insert(8, "\n");
    std::string bad_bits = wrap(R"({"code":200,"info":"ok","data":{"show":false}})");
    // Unused low bits of the last symbol set: not canonical.
    ASSERT_TRUE(bad_bits.ends_with("="));
    const auto last = bad_bits.find_last_not_of('=');
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A 46-byte body leaves one byte for the last group, so its second symbol holds two data bits
    // and four zero bits. Setting the lowest bit of the index, say from 16 (Q) to 17 (R), keeps
    // the decoded bytes the same, so a lenient decoder would accept it.
    bad_bits[last] = alphabet[alphabet.find(bad_bits[last]) | 1];

    const auto ok = [](bool show) { return std::expected<records::PcAlert, ApiError>(records::PcAlert{show, {}, {}}); };
    // The shared answer for a body that cannot be turned into one JSON value within the depth
    // limit. It is an Api error with code 500, unlike the Decode errors of the second table.
    const auto undecodable = std::expected<records::PcAlert, ApiError>(
        std::unexpected(ApiError::api("服务器解析错误", 500)));
    struct Case {
        std::string name;
        std::string body;
        std::expected<records::PcAlert, ApiError> want;
    };
    // In the depth rows the outer object counts as one level: nested(127) reaches 128 and is read,
    // nested(128) reaches 129 and is refused. The unknown field x is ignored but still parsed. A
    // code other than 200 becomes the error whatever data holds, while 200 demands data that is
    // present and not null.
    const Case cases[] = {
        {"plain", good, records::PcAlert{true, "t", "c"}},
        {"surrounding blanks and a line feed", "  \t" + good + "\r\n", records::PcAlert{true, "t", "c"}},
        {"no padding", unpadded, undecodable},
        {"url-safe alphabet", urlsafe, undecodable},
        {"wrapped over lines", wrapped, undecodable},
        {"unused bits set", bad_bits, undecodable},
        {"empty body", "", undecodable},
        {"plain JSON", R"({"code":200,"info":"ok","data":{"show":true}})", undecodable},
        {"code 401", wrap(R"({"code":401,"info":"登录过期","data":{"show":true}})"),
         std::unexpected(ApiError::api("登录过期", 401))},
        {"code 403 ignores data", wrap(R"({"code":403,"info":"disabled"})"),
         std::unexpected(ApiError::api("disabled", 403))},
        {"code 200 without data", wrap(R"({"code":200,"info":"ok"})"),
         std::unexpected(ApiError::api("missing data field", 200))},
        {"code 200 data null", wrap(R"({"code":200,"info":"ok","data":null})"),
         std::unexpected(ApiError::api("missing data field", 200))},
        {"positional form", wrap(R"([200,"ok",[false]])"), ok(false)},
        {"trailing white space after the JSON",
         wrap(R"({"code":200,"info":"","data":{"show":false}} )"
              "\n\t\r"),
         ok(false)},
        {"trailing text after the JSON", wrap(R"({"code":200,"info":"","data":{"show":false}}x)"), undecodable},
        {"depth 128", wrap(R"({"code":500,"info":"deep","data":null,"x":)" + nested(127) + "}"),
         std::unexpected(ApiError::api("deep", 500))},
        {"depth 129", wrap(R"({"code":500,"info":"deep","data":null,"x":)" + nested(128) + "}"), undecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((unwrap_envelope<records::PcAlert>(c.body, kKey)), c.want);
    }

    // Shape failures carry the JSON reader's text and are Decode errors.
    struct DecodeCase {
        std::string name;
        std::string json;
        std::string reader_text;
    };
    const DecodeCase decode_cases[] = {
        {"missing info", R"({"code":200,"data":{"show":true}})", "missing field `info`"},
        {"missing code", R"({"info":"ok","data":{"show":true}})", "missing field `code`"},
        {"data lacks a field", R"({"code":200,"info":"ok","data":{"title":"t"}})", "missing field `show`"},
        {"code as text", R"({"code":"200","info":"ok","data":{"show":true}})", "invalid type"},
    };
    for (const auto& c : decode_cases) {
        SCOPED_TRACE(c.name);
        auto got = unwrap_envelope<records::PcAlert>(wrap(c.json), kKey);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, ApiError::Kind::Decode);
        EXPECT_NE(got.error().text.find(c.reader_text), std::string::npos) << got.error().text;
        EXPECT_TRUE(format_api_error(got.error()).starts_with("decode: "));
    }

    // A reply for the online notes must carry an object.
    EXPECT_EQ((unwrap_envelope<records::OnlineMap>(wrap(R"({"code":200,"info":"","data":{}})"), kKey)),
              records::OnlineMap{});
    // An alert may come as an array of its fields, but the notes are a map, so even an empty array
    // is refused.
    auto list = unwrap_envelope<records::OnlineMap>(wrap(R"({"code":200,"info":"","data":[]})"), kKey);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().kind, ApiError::Kind::Decode);
}

TEST(ServiceReplies, ErrorTextForms) {
    struct Case {
        ApiError error;
        std::string log, user, page;
    };
    // A network failure shows its detail in the log form and a fixed text in the other two. For a
    // service refusal the page form puts the code in front of the message.
    const Case cases[] = {
        {ApiError::api("账号已禁用", 403), "server error code=403: 账号已禁用", "账号已禁用", "CODE:403:账号已禁用"},
        {ApiError::network("error sending request"), "network failure: error sending request", "网络连接异常",
         "网络连接异常"},
        {ApiError::http(502), "unexpected HTTP status: 502", "HTTP 502", "HTTP 502"},
        {ApiError::decode("missing field `info`"), "decode failure: missing field `info`",
         "decode: missing field `info`", "decode: missing field `info`"},
        {ApiError::discovery("relay HTTP failure: x"), "discovery failure: relay HTTP failure: x",
         "discovery: relay HTTP failure: x", "discovery: relay HTTP failure: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(fmt_api_error(c.error), c.log);
        EXPECT_EQ(api_error_user_text(c.error), c.user);
        EXPECT_EQ(format_api_error(c.error), c.page);
    }
}

ApiClient client_for(std::string base) {
    auto api = build_api_client({}, ServiceSettings{});
    set_api_base(api, std::move(base));
    return api;
}

TEST(ServiceRequests, GetReachesTheVersionedPathAndMapsFailures) {
    TestHttpServer server([](const SeenRequest& r) {
        if (r.target == "/v1/bad") return Reply::text(502, "bad gateway");
        if (r.target == "/v1/cut") {
            Reply cut = Reply::text(200, "abc");
            // The reply promises 100 bytes and sends three, so the connection ends in the middle
            // of the body and the client must not return abc as the answer.
            cut.content_length = 100;
            return cut;
        }
        // Every other path gets the same alert, so a success proves nothing about the address; the
        // test compares the recorded target instead.
        return Reply::text(200, wrap(R"({"code":200,"info":"","data":{"show":true}})"));
    });
    rt::Runtime runtime;
    auto api = client_for(server.base_url());

    for (const std::string path : {"pc-alert", "/pc-alert", "///pc-alert"}) {
        auto alert = runtime.block_on(api_get_envelope<records::PcAlert>(api, path));
        ASSERT_TRUE(alert.has_value()) << path;
        EXPECT_EQ(server.requests().back().target, "/v1/pc-alert") << path;
    }
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.header("User-Agent").value_or(""), user_agent::USER_AGENT());
    // No stored cookies were loaded and no reply sets one.
    EXPECT_FALSE(seen.header("Cookie").has_value());

    auto bad = runtime.block_on(api_get_text(api, "bad"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), ApiError::http(502));

    auto cut = runtime.block_on(api_get_text(api, "cut"));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, ApiError::Kind::Network);

    // Before discovery the address has no scheme or host: a network failure, nothing sent.
    const auto before = server.requests().size();
    auto empty = runtime.block_on(api_get_envelope<records::PcAlert>(client_for(""), "pc-alert"));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, ApiError::Kind::Network);
    EXPECT_EQ(format_api_error(empty.error()), "网络连接异常");
    EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace velq::api_client
