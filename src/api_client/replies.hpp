#pragma once
// Requests to the account service and its replies: the body is trimmed base64 of RC4 (the
// settings' reply key, "Tulvomarkes" by default) of the JSON envelope {code, info, data}.
//
// `ApiError`, the error of every account-service call, and its three text forms:
//   kind       fmt_api_error (log)          api_error_user_text     format_api_error (page)
//   Api        "server error code={}: {}"   the message             "CODE:{}:{}"
//   Network    "network failure: {}"        "网络连接异常"          "网络连接异常"
//   Http       "unexpected HTTP status: {}" "HTTP {}"               "HTTP {}"
//   Decode     "decode failure: {}"         "decode: {}"            "decode: {}"
//   Discovery  "discovery failure: {}"      "discovery: {}"         "discovery: {}"
//
// Nothing here logs or retries; the calls run in the calling task and take only the base
// mutex (to copy it), the jar's lock inside the HTTP client, and the session mutex when a
// reply's cookies are kept (keep_reply_cookies: only while the session the request was sent
// in is current).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/api_client.hpp"
#include "framework/json/value_fwd.hpp"
#include "records/account.hpp"

namespace velq::api_client {

inline constexpr std::string_view kNetworkUserText = "网络连接异常";
inline constexpr std::string_view kUndecodableMessage = "服务器解析错误";
inline constexpr std::string_view kMissingDataMessage = "missing data field";

// Largest reply body read from the service (envelopes, sign-in); a real one is a few KiB.
// A longer body is Network("error reading response body: the body is larger than N bytes").
inline constexpr std::size_t kMaxServiceReplyBytes = std::size_t{8} << 20;

struct ApiError {
    enum class Kind { Api, Network, Http, Decode, Discovery };
    Kind kind = Kind::Network;
    // Api: the message; Network: the HTTP client's text; Decode: the JSON reader's text;
    // Discovery: the discovery error's display text.
    std::string text;
    std::uint32_t code = 0;    // Api
    std::uint16_t status = 0;  // Http

    static ApiError api(std::string message, std::uint32_t code) { return {Kind::Api, std::move(message), code, 0}; }
    static ApiError network(std::string text) { return {Kind::Network, std::move(text), 0, 0}; }
    static ApiError http(std::uint16_t status) { return {Kind::Http, {}, 0, status}; }
    static ApiError decode(std::string text) { return {Kind::Decode, std::move(text), 0, 0}; }
    static ApiError discovery(std::string text) { return {Kind::Discovery, std::move(text), 0, 0}; }
    bool operator==(const ApiError&) const = default;
};

std::string fmt_api_error(const ApiError& error);
std::string api_error_user_text(const ApiError& error);
std::string format_api_error(const ApiError& error);

// Trim (Unicode white space), strict base64, RC4 with `key`, strict JSON (depth 128, UTF-8).
// The error is opaque: callers do not tell its causes apart.
struct PayloadError {};
std::expected<json::Value, PayloadError> decode_api_payload(std::string_view body, std::string_view key);

// The reverse, for peers and tests: base64 of RC4 of the text.
std::string encode_api_payload(std::string_view json_text, std::string_view key);

// Decode and unwrap a reply into T: Api{"服务器解析错误", 500} when the payload does not decode,
// Decode when it does not fit the envelope or T, T for code 200 with data, Api{"missing data
// field", 200} for code 200 without, Api{info, code} for any other code.
// Instances: UserInfo, AnnouncementList, OnlineMap, PcAlert, PcUpdate.
template <class T>
std::expected<T, ApiError> unwrap_envelope(std::string_view body, std::string_view key);

// One GET of "{base}/v1/{path}" (leading "/" of the path removed): the body text, Network
// when it cannot be sent or read (an empty base included, and a body over `max_bytes`), Http
// for a status outside 2xx.
boost::asio::awaitable<std::expected<std::string, ApiError>> api_get_text(
    ApiClient api, std::string path, std::size_t max_bytes = kMaxServiceReplyBytes);

// api_get_text, then unwrap_envelope with the client's reply key.
template <class T>
boost::asio::awaitable<std::expected<T, ApiError>> api_get_envelope(ApiClient api, std::string path);

// The address of a service path: "{base}/v1/{path}" with every leading "/" of path removed.
std::string service_url(std::string_view base, std::string_view path);

}  // namespace velq::api_client
