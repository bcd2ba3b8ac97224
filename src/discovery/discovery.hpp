#pragma once
// Discovery of the account service's API base: the configured relays are asked in order
// (GET, 8-second deadline for the whole request, no proxy, no cookies, USER_AGENT, redirects
// followed under the same address rule, answer capped at kMaxRelayReplyBytes); the first
// usable answer wins, else the configured fallback base. Log target
// velquarrine_dero_lib::discovery:
//   debug "trying relay: {}" (redact_url), info "discovered api base via relay",
//   warn "all relays failed, using fallback base", and a warning naming missing settings.
//
// The password and the session cookies go to the discovered base, so every address off
// loopback must be https (certificate verification on): a relay answer naming a plain-http
// base off loopback is passed over, and a configured plain-http relay or fallback base off
// loopback is refused with a discovery error that says why. Nothing configured ends on an
// empty base. Takes no lock; runs in the calling task.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/service_settings.hpp"
#include "framework/http/client.hpp"

namespace velq::discovery {

struct DiscoveryError {
    enum class Kind { RelayHttp, Insecure };
    Kind kind;
    std::string detail;
    // "relay HTTP failure: {}" / "insecure service address: {}"
    std::string text() const;
};

// Largest relay answer read (an address, base64 at most); a longer one is a RelayHttp error
// naming the limit.
inline constexpr std::size_t kMaxRelayReplyBytes = std::size_t{64} << 10;

struct DiscoveryOptions {
    // The deadline of one relay request, body included.
    std::chrono::milliseconds relay_timeout{8000};
};

boost::asio::awaitable<std::expected<std::string, DiscoveryError>> discover(api_client::ServiceSettings settings,
                                                                            DiscoveryOptions options = {});

// The relay client's settings: the relay timeout, redirects followed under HttpsOffLoopback.
http::ClientSettings relay_client_settings(const DiscoveryOptions& options);

// Trimmed body as base64 of RC4(key) of an address, else the body itself; either must start
// with the exact bytes "http". Trailing "/" removed. None otherwise.
std::optional<std::string> decode_relay_answer(std::string_view body, std::string_view key);

// True for https addresses, and for http addresses whose host is loopback.
bool is_acceptable_service_address(std::string_view address);

// Relay addresses for the log: "***" below 13 bytes; else the prefix up to "://" (or the first
// three characters), the host with everything after its fourth character starred when it has
// 8 bytes or more, and the rest from the next "/".
std::string redact_url(std::string_view address);
std::string redact_host_char(std::string_view host, char32_t c, std::size_t index);

}  // namespace velq::discovery
