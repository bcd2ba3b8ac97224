/*
 * Finds the service's base address by asking the relays in their configured order and taking the
 * first usable answer, else the configured fallback. discover() first refuses settings that
 * contain an unacceptable address, then sends the requests one after another and passes each
 * successful body to decode_relay_answer(). What a relay names must meet the same address rule as
 * the settings. Configured addresses pass through redact_url() before they appear in a log line or
 * an error text.
 */
#include "discovery/discovery.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "framework/codec/base64_rc4.hpp"
#include "framework/http/async.hpp"
#include "framework/http/cookie_jar.hpp"
#include "framework/logging.hpp"
#include "framework/text.hpp"
#include "user_agent/user_agent.hpp"

namespace velq::discovery {
namespace {

constexpr std::string_view kLogTarget = "velquarrine_dero_lib::discovery";

std::string strip_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

// The first configured address that may not carry the account's secrets, described.
std::optional<std::string> insecure_setting(const api_client::ServiceSettings& settings) {
    for (const auto& relay : settings.relays) {
        if (!is_acceptable_service_address(relay)) {
            return fmt::format("relay {} is not https and not on loopback", redact_url(relay));
        }
    }
    // An empty fallback means none is configured, so it is let through here and only warned about
    // in warn_missing().
    if (!settings.fallback_base.empty() && !is_acceptable_service_address(settings.fallback_base)) {
        return fmt::format("fallback base {} is not https and not on loopback", redact_url(settings.fallback_base));
    }
    return std::nullopt;
}

void warn_missing(const api_client::ServiceSettings& settings, spdlog::logger& logger) {
    if (settings.relays.empty())
        logger.warn("no discovery relays configured (VELQUARRINE_RELAYS or service.json \"relays\")");
    // The missing key is reported only when there are relays whose answers it could decode.
    if (!settings.relays.empty() && settings.relay_key.empty()) {
        logger.warn("no relay answer key configured (VELQUARRINE_RELAY_KEY or service.json \"relayKey\")");
    }
    if (settings.fallback_base.empty()) {
        logger.warn("no fallback API base configured (VELQUARRINE_FALLBACK_BASE or service.json \"fallbackBase\")");
    }
}

}  // namespace

std::string DiscoveryError::text() const {
    switch (kind) {
        case Kind::RelayHttp: return "relay HTTP failure: " + detail;
        case Kind::Insecure: return "insecure service address: " + detail;
    }
    return detail;
}

bool is_acceptable_service_address(std::string_view address) {
    auto parsed = boost::urls::parse_absolute_uri(address);
    if (!parsed) return false;
    const std::string scheme = text::ascii_lower(parsed->scheme());
    if (scheme == "https") return parsed->has_authority() && !parsed->encoded_host().empty();
    if (scheme != "http") return false;
    if (!http::authority_path_ok(parsed->encoded_path())) return false;
    return http::is_loopback_host(parsed->encoded_host());
}

// Tries the body as base64 around RC4 first, then as a plain address. A plain URL contains ":",
// which is outside the base64 alphabet, so it reaches the second test. Decoded text that does not
// start with "http", as after a wrong key, also falls through to it, and nullopt means neither
// reading fits.
std::optional<std::string> decode_relay_answer(std::string_view body, std::string_view key) {
    const std::string whole = text::from_utf8_lossy(body);
    const std::string_view trimmed = text::trim(whole);
    if (auto bytes = codec::base64_decode_strict(trimmed)) {
        const std::string plain = text::from_utf8_lossy(codec::rc4(key, *bytes));
        const std::string_view address = text::trim(plain);
        if (address.size() >= 4 && address.starts_with("http")) return strip_trailing_slashes(address);
    }
    if (trimmed.size() >= 4 && trimmed.starts_with("http")) return strip_trailing_slashes(trimmed);
    return std::nullopt;
}

std::string redact_host_char(std::string_view host, char32_t c, std::size_t index) {
    // The length is in bytes while index counts characters. Hosts under 8 bytes are shown whole;
    // longer ones keep their first four characters.
    if (host.size() >= 8 && index >= 4) return "*";
    std::string out;
    text::append_utf8(out, c);
    return out;
}

std::string redact_url(std::string_view raw) {
    if (raw.size() < 13) return "***";
    const std::string address = text::from_utf8_lossy(raw);
    const std::string_view view = address;
    const auto sep = view.find("://");
    // Without "://" the first three characters stand in for the prefix, and what follows up to a
    // slash is masked as a host.
    const std::string_view prefix = sep == std::string_view::npos ? text::take_chars(view, 3) : view.substr(0, sep + 3);
    const std::string_view after = view.substr(prefix.size());
    const auto slash = after.find('/');
    const std::string_view host = after.substr(0, slash);
    std::string out(prefix);
    std::size_t index = 0;
    for (std::size_t at = 0; at < host.size(); ++index) {
        // Decode one UTF-8 scalar (the text is valid after from_utf8_lossy).
        const auto lead = static_cast<unsigned char>(host[at]);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The lead byte gives its low bits and each following byte adds six: C3 A9 starts as 3,
        // then (3 << 6) | 0x29 gives U+00E9.
        char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(host[at + k]) & 0x3F);
        out += redact_host_char(host, c, index);
        at += len;
    }
    if (slash != std::string_view::npos) out += after.substr(slash);
    return out;
}

http::ClientSettings relay_client_settings(const DiscoveryOptions& options) {
    http::ClientSettings client_settings;
    client_settings.timeout = options.relay_timeout;
    client_settings.user_agent = user_agent::USER_AGENT();
    client_settings.max_redirects = http::kDefaultMaxRedirects;
    client_settings.hop_rule = http::HopRule::HttpsOffLoopback;
    return client_settings;
}

// The parameters are taken by value so that the coroutine owns them across its suspensions;
// references could outlive the caller's objects.
boost::asio::awaitable<std::expected<std::string, DiscoveryError>> discover(api_client::ServiceSettings settings,
                                                                            DiscoveryOptions options) {
    const auto logger = log::get(kLogTarget);
    auto client = http::Client::build(relay_client_settings(options));
    if (!client) co_return std::unexpected(DiscoveryError{DiscoveryError::Kind::RelayHttp, client.error()});

    // This runs before any request, so one unacceptable relay stops the whole search even if the
    // others would do.
    if (auto why = insecure_setting(settings)) {
        co_return std::unexpected(DiscoveryError{DiscoveryError::Kind::Insecure, std::move(*why)});
    }
    warn_missing(settings, *logger);

    for (const auto& relay : settings.relays) {
        // The level is tested first because the redacted address would otherwise be built even
        // when debug output is off.
        if (logger->should_log(spdlog::level::debug)) logger->debug("trying relay: {}", redact_url(relay));
        http::Request request;
        request.url = relay;
        request.max_body_bytes = kMaxRelayReplyBytes;
        auto sending = http::async_request(*client, std::move(request));
        auto response = co_await std::move(sending);
        // A failed request or a non-success status moves on to the next relay, whereas a
        // successful status with a broken body ends the search with an error.
        if (!response || !response->is_success()) continue;
        if (response->body_error) {
            co_return std::unexpected(DiscoveryError{DiscoveryError::Kind::RelayHttp, response->body_error->text()});
        }
        auto base = decode_relay_answer(response->text(), settings.relay_key);
        // A plain-http base off loopback would carry the password in the clear: passed over.
        if (!base || !is_acceptable_service_address(*base)) continue;
        logger->info("discovered api base via relay");
        co_return std::move(*base);
    }
    logger->warn("all relays failed, using fallback base");
    // The fallback already passed insecure_setting(), so it is not checked again. With none
    // configured the result is an empty string, not an error, and callers must expect that.
    co_return strip_trailing_slashes(settings.fallback_base);
}

}  // namespace velq::discovery
