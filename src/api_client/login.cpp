/*
 * Signs in and out through the shared account client. api_login notes the session epoch, builds
 * one body and one cookie holder, and lets login_attempts run login_attempt until it succeeds,
 * meets a final error or runs out of attempts. The cookies stay out of the jar meanwhile: success
 * hands them to the caller, failure offers them to keep_reply_cookies. api_logout is a single
 * request without a retry.
 */
#include "api_client/login.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "framework/http/async.hpp"
#include "framework/logging.hpp"

namespace velq::api_client {

namespace asio = boost::asio;
using Result = std::expected<records::UserInfo, ApiError>;

namespace {

constexpr int kAttempts = 2;

// A 403 status is an Http error and is tried again, while an envelope with code 403 is an Api
// error and final.
bool worth_retrying(const ApiError& error) { return error.kind != ApiError::Kind::Api || error.code == 500; }

// Every attempt gathers into `cookies`, so the second sends what the first was given.
asio::awaitable<Result> login_attempt(const ApiClient& api, const std::string& body,
                                      const std::shared_ptr<http::HeldCookies>& cookies) {
    http::Request request;
    request.method = http::Method::Post;
    request.url = service_url(api_base(api), "login");
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body;
    request.max_body_bytes = kMaxServiceReplyBytes;
    request.held_cookies = cookies;
    auto sending = http::async_request(api.client, std::move(request));
    auto response = co_await std::move(sending);
    // Reported as Api 500 rather than Network, so format_api_error gives it the "CODE:500:" form;
    // worth_retrying accepts it either way.
    if (!response) co_return std::unexpected(ApiError::api(std::string(kNetworkUserText), 500));
    // The status is judged before the body, so a 502 with a broken body is reported as Http 502.
    if (!response->is_success())
        co_return std::unexpected(ApiError::http(static_cast<std::uint16_t>(response->status)));
    if (response->body_error) co_return std::unexpected(ApiError::network(response->body_error->text()));
    co_return unwrap_envelope<records::UserInfo>(response->text(), api.settings->reply_key);
}

asio::awaitable<Result> login_attempts(ApiClient api, std::string username, std::string password, rt::Clock& clock,
                                       std::shared_ptr<http::HeldCookies> cookies) {
    // Keys in byte order: "password" first.
    const std::string body = nlohmann::json{{"password", password}, {"username", username}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::optional<ApiError> last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) {
            co_await clock.sleep_for(kLoginRetryPause);
            log::get("velquarrine_dero_lib::api_client")->info("login retry attempt {}", attempt);
        }
        auto outcome = co_await login_attempt(api, body, cookies);
        if (outcome) co_return outcome;
        if (!worth_retrying(outcome.error())) co_return outcome;
        // Overwritten on each pass: after two retryable failures the caller gets the second one's
        // error.
        last = std::move(outcome.error());
    }
    co_return std::unexpected(last ? std::move(*last) : ApiError::network("login failed after retries"));
}

}  // namespace

// The clock is held by reference across suspensions, so it must outlive the task; the name and
// password are owned copies.
asio::awaitable<std::expected<SignedIn, ApiError>> api_login(ApiClient api, std::string username, std::string password,
                                                             rt::Clock& clock) {
    // Read once for both attempts: a sign-out during the pause makes the cookies of both stale.
    const std::uint64_t epoch = session_epoch(api);
    auto cookies = std::make_shared<http::HeldCookies>();
    auto attempting = login_attempts(api, std::move(username), std::move(password), clock, cookies);
    auto user = co_await std::move(attempting);
    if (!user) {
        (void)keep_reply_cookies(api, epoch, *cookies);
        co_return std::unexpected(std::move(user.error()));
    }
    // The epoch is not compared on this path and the jar is still unchanged; the caller must check
    // the session before storing.
    co_return SignedIn{std::move(*user), std::move(cookies)};
}

asio::awaitable<std::expected<int, ApiError>> api_logout(ApiClient api) {
    http::Request request;
    request.url = service_url(api_base(api), "logout");
    request.skip_success_body = true;
    request.max_body_bytes = kMaxServiceReplyBytes;
    request.held_cookies = std::make_shared<http::HeldCookies>();
    auto sending = http::async_request(api.client, std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(ApiError::network(response.error().text()));
    if (response->body_error) co_return std::unexpected(ApiError::network(response->body_error->text()));
    // Any status is a normal answer here: a 500 comes back as the value 500, not as an error.
    co_return response->status;
}

}  // namespace velq::api_client
