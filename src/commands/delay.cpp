/*
 * Asks the core's controller to measure one node's delay and turns the reply into a number. The
 * overload taking the application looks up the secret and hands over to the other, whose job on
 * the blocking pool builds the client, sends the request, checks the status and parses the body,
 * in that order. A failed step ends the job with its text, while a 2xx body without a usable
 * number still counts as an answer, -1.
 */
#include "commands/delay.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/http/form_encode.hpp"
#include "framework/http/status.hpp"
#include "framework/runtime/runtime.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::commands {

namespace asio = boost::asio;
using Answer = std::expected<std::int64_t, std::string>;

namespace {

constexpr std::string_view kTestTimeoutMs = "5000";

Answer test_delay_blocking(const std::string& secret, const std::string& name, const ControllerTarget& target) {
    auto client = build_http_client(target.timeout);
    if (!client) return std::unexpected(client.error());
    auto response = controller_get_blocking(*client, secret, delay_request_path(name), target);
    if (!response) return std::unexpected(fmt::format("GET /proxies/{}/delay: {}", name, response.error().text()));
    // An unreadable body counts as empty text.
    const std::string body = response->body_error ? std::string() : response->text();
    if (!response->is_success()) {
        return std::unexpected(
            fmt::format("GET /proxies/{}/delay: {} {}", name, http::status_text(response->status), body));
    }
    return delay_from_body(body);
}

}  // namespace

// The name and the check address are encoded separately, so a slash in a node's name or an
// ampersand in the address cannot change the shape of the request.
std::string delay_request_path(std::string_view name) {
    return fmt::format("/proxies/{}/delay?timeout={}&url={}", http::encode_path_segment(name), kTestTimeoutMs,
                       http::form_encode(kConnectivityCheckUrl));
}

std::int64_t delay_from_body(std::string_view body) {
    // Not JSON counts as an empty object.
    const auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return -1;
    const auto delay = value.find("delay");
    if (delay == value.end()) return -1;
    // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
    // them too, so this test must come first. 9223372036854775808 is one above the signed maximum
    // and gives -1 here instead of wrapping to a negative delay; -5 skips this branch and is
    // returned as it is.
    if (delay->is_number_unsigned()) {
        const auto v = delay->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
        return static_cast<std::int64_t>(v);
    }
    if (delay->is_number_integer()) return delay->get<std::int64_t>();
    return -1;  // a fraction, an exponent, beyond 64 bits, or not a number
}

asio::awaitable<Answer> test_delay(std::string secret, std::string name, ControllerTarget target) {
    // The job owns its strings, so the pool thread does not depend on the caller's.
    auto job = [secret = std::move(secret), name = std::move(name), target = std::move(target)] {
        return test_delay_blocking(secret, name, target);
    };
    co_return co_await rt::blocking(std::move(job));
}

asio::awaitable<Answer> test_delay(shell::Application app, std::string name) {
    co_return co_await test_delay(lib::controller_secret(app), std::move(name));
}

}  // namespace velq::commands
