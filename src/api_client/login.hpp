#pragma once
// The sign-in request: POST "{base}/v1/login" with {"password", "username"} as compact JSON,
// two attempts one second apart. Runs in the calling task; the client stores the reply's
// cookies in the shared jar. Logs "login retry attempt 2" at info before the second attempt
// (target velquarrine_dero_lib::api_client).
//
// Retried: a request that cannot be sent (Api "网络连接异常" 500), a status outside 2xx (Http),
// an unreadable body (Network), an undecodable payload (Api "服务器解析错误" 500), an envelope
// that does not fit (Decode), envelope code 500. Answered at once: the account record, code 200
// without data (Api "missing data field" 200), any other code (Api with the service's info).

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_client/api_client.hpp"
#include "api_client/replies.hpp"
#include "framework/runtime/clock.hpp"
#include "records/account.hpp"

namespace velq::api_client {

inline constexpr std::chrono::seconds kLoginRetryPause{1};

boost::asio::awaitable<std::expected<records::UserInfo, ApiError>> api_login(ApiClient api, std::string username,
                                                                             std::string password,
                                                                             rt::Clock& clock = rt::steady_clock());

}  // namespace velq::api_client
