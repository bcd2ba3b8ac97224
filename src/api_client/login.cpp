#include "api_client/login.hpp"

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

bool worth_retrying(const ApiError& error) { return error.kind != ApiError::Kind::Api || error.code == 500; }

asio::awaitable<Result> login_attempt(const ApiClient& api, const std::string& body) {
    http::Request request;
    request.method = http::Method::Post;
    request.url = service_url(api_base(api), "login");
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body;
    request.max_body_bytes = kMaxServiceReplyBytes;
    auto sending = http::async_request(api.client, std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(ApiError::api(std::string(kNetworkUserText), 500));
    if (!response->is_success())
        co_return std::unexpected(ApiError::http(static_cast<std::uint16_t>(response->status)));
    if (response->body_error) co_return std::unexpected(ApiError::network(response->body_error->text()));
    co_return unwrap_envelope<records::UserInfo>(response->text(), api.settings->reply_key);
}

}  // namespace

asio::awaitable<Result> api_login(ApiClient api, std::string username, std::string password, rt::Clock& clock) {
    // Keys in byte order: "password" first.
    const std::string body = nlohmann::json{{"password", password}, {"username", username}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::optional<ApiError> last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) {
            co_await clock.sleep_for(kLoginRetryPause);
            log::get("velquarrine_dero_lib::api_client")->info("login retry attempt {}", attempt);
        }
        auto outcome = co_await login_attempt(api, body);
        if (outcome) co_return outcome;
        if (!worth_retrying(outcome.error())) co_return outcome;
        last = std::move(outcome.error());
    }
    co_return std::unexpected(last ? std::move(*last) : ApiError::network("login failed after retries"));
}

}  // namespace velq::api_client
