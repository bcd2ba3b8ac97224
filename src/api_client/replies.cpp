/*
 * Turns service replies into typed records or an ApiError, and an ApiError into text.
 * api_get_envelope fetches the body through api_get_text and hands it to unwrap_envelope, where
 * decode_api_payload undoes base64 and RC4 and parses the JSON before the envelope's code is
 * judged. The error kind tells the stage that failed: Network for transport or body, Http for the
 * status, Decode for an envelope that does not fit, Api for an undecodable payload or a code that
 * yields no record.
 */
#include "api_client/replies.hpp"

#include <memory>

#include <fmt/format.h>

#include "framework/codec/base64_rc4.hpp"
#include "framework/http/async.hpp"
#include "framework/json/value.hpp"
#include "framework/text.hpp"
#include "records/envelope.hpp"

namespace velq::api_client {

std::string fmt_api_error(const ApiError& e) {
    switch (e.kind) {
        case ApiError::Kind::Api: return fmt::format("server error code={}: {}", e.code, e.text);
        case ApiError::Kind::Network: return fmt::format("network failure: {}", e.text);
        case ApiError::Kind::Http: return fmt::format("unexpected HTTP status: {}", e.status);
        case ApiError::Kind::Decode: return fmt::format("decode failure: {}", e.text);
        case ApiError::Kind::Discovery: return fmt::format("discovery failure: {}", e.text);
    }
    return e.text;
}

std::string api_error_user_text(const ApiError& e) {
    switch (e.kind) {
        case ApiError::Kind::Api: return e.text;
        // The client's own text is replaced by a fixed message here; fmt_api_error is where the
        // detail survives.
        case ApiError::Kind::Network: return std::string(kNetworkUserText);
        case ApiError::Kind::Http: return fmt::format("HTTP {}", e.status);
        case ApiError::Kind::Decode: return fmt::format("decode: {}", e.text);
        case ApiError::Kind::Discovery: return fmt::format("discovery: {}", e.text);
    }
    return e.text;
}

std::string format_api_error(const ApiError& e) {
    // Api code 403 with text "denied" gives "CODE:403:denied", while an Http 502 falls through to
    // "HTTP 502".
    if (e.kind == ApiError::Kind::Api) return fmt::format("CODE:{}:{}", e.code, e.text);
    return api_error_user_text(e);
}

std::expected<json::Value, PayloadError> decode_api_payload(std::string_view body, std::string_view key) {
    // Trimming needs UTF-8; a body that is not UTF-8 cannot be base64 anyway.
    if (!text::is_valid_utf8(body)) return std::unexpected(PayloadError{});
    auto bytes = codec::base64_decode_strict(text::trim(body));
    if (!bytes) return std::unexpected(PayloadError{});
    // RC4 reports no error for a wrong key, it just yields other bytes; the UTF-8 and JSON checks
    // below are what catch them.
    const std::string plain = codec::rc4(key, *bytes);
    if (!text::is_valid_utf8(plain)) return std::unexpected(PayloadError{});
    auto value = json::parse_value(plain);
    if (!value) return std::unexpected(PayloadError{});
    return std::move(*value);
}

// The reverse of decode_api_payload under the same key, since applying RC4 twice restores the
// text. The JSON is not checked here.
std::string encode_api_payload(std::string_view json_text, std::string_view key) {
    return codec::base64_encode(codec::rc4(key, json_text));
}

template <class T>
std::expected<T, ApiError> unwrap_envelope(std::string_view body, std::string_view key) {
    auto value = decode_api_payload(body, key);
    if (!value) return std::unexpected(ApiError::api(std::string(kUndecodableMessage), 500));
    auto envelope = records::read_decoded_envelope<T>(*value);
    if (!envelope) return std::unexpected(ApiError::decode(std::move(envelope.error())));
    if (envelope->code == 200) {
        // Code 200 promises data, so its absence is an error; it keeps code 200, which login does
        // not retry.
        if (!envelope->data) return std::unexpected(ApiError::api(std::string(kMissingDataMessage), 200));
        return std::move(*envelope->data);
    }
    // For any other code the data is ignored, even when present. A service code of 500 differs
    // from the undecodable case above only in its text.
    return std::unexpected(ApiError::api(std::move(envelope->info), envelope->code));
}

std::string service_url(std::string_view base, std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    return fmt::format("{}/v1/{}", base, path);
}

boost::asio::awaitable<std::expected<std::string, ApiError>> api_get_text(ApiClient api, std::string path,
                                                                          std::size_t max_bytes) {
    // Must be read before the request is sent: read after the reply, it could be the epoch of a
    // newer session, and a late reply's cookies would pass the check.
    const std::uint64_t epoch = session_epoch(api);
    auto cookies = std::make_shared<http::HeldCookies>();
    http::Request request;
    request.url = service_url(api_base(api), path);
    request.max_body_bytes = max_bytes;
    request.held_cookies = cookies;
    auto sending = http::async_request(api.client, std::move(request));
    auto response = co_await std::move(sending);
    (void)keep_reply_cookies(api, epoch, *cookies);
    // The cookies were offered to the jar before these checks, so a reply with a failing status
    // still keeps what it set.
    if (!response) co_return std::unexpected(ApiError::network(response.error().text()));
    if (!response->is_success())
        co_return std::unexpected(ApiError::http(static_cast<std::uint16_t>(response->status)));
    if (response->body_error) co_return std::unexpected(ApiError::network(response->body_error->text()));
    co_return response->text();
}

template <class T>
boost::asio::awaitable<std::expected<T, ApiError>> api_get_envelope(ApiClient api, std::string path) {
    // Copied before api is moved into the request on the next line, which leaves its settings
    // pointer empty.
    const std::string key = api.settings->reply_key;
    auto getting = api_get_text(std::move(api), std::move(path));
    auto body = co_await std::move(getting);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return unwrap_envelope<T>(*body, key);
}

#define VELQ_ENVELOPE_INSTANCES(T)                                                              \
    template std::expected<T, ApiError> unwrap_envelope<T>(std::string_view, std::string_view); \
    template boost::asio::awaitable<std::expected<T, ApiError>> api_get_envelope<T>(ApiClient, std::string);

// The templates are defined in this source file, so a record type used elsewhere needs its own
// entry here or linking fails.
VELQ_ENVELOPE_INSTANCES(records::UserInfo)
VELQ_ENVELOPE_INSTANCES(records::AnnouncementList)
VELQ_ENVELOPE_INSTANCES(records::OnlineMap)
VELQ_ENVELOPE_INSTANCES(records::PcAlert)
VELQ_ENVELOPE_INSTANCES(records::PcUpdate)

}  // namespace velq::api_client
