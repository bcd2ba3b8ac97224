#pragma once
// The sign-in and sign-out requests.
//
// api_login: POST "{base}/v1/login" with {"password", "username"} as compact JSON, two attempts
// one second apart. Runs in the calling task. The replies' cookies are held back: a successful
// sign-in hands them to its caller, which keeps them together with the account record (or
// neither); a failed one keeps them while the session it was sent in is current
// (keep_reply_cookies). Logs "login retry attempt 2" at info before the second attempt
// (target velquarrine_dero_lib::api_client).
//
// Retried: a request that cannot be sent (Api "网络连接异常" 500), a status outside 2xx (Http),
// an unreadable body (Network), an undecodable payload (Api "服务器解析错误" 500), an envelope
// that does not fit (Decode), envelope code 500. Answered at once: the account record, code 200
// without data (Api "missing data field" 200), any other code (Api with the service's info).
//
// api_logout: GET "{base}/v1/logout", with the jar's cookies. A 2xx body is never read, any
// other is read up to kMaxServiceReplyBytes; the reply's cookies are dropped (the session is
// ending). Answers the status, or Network with the client's text.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_client/api_client.hpp"
#include "api_client/replies.hpp"
#include "framework/runtime/clock.hpp"
#include "records/account.hpp"

namespace velq::api_client {

inline constexpr std::chrono::seconds kLoginRetryPause{1};

// The accepted sign-in: the account record and the cookies of every attempt, not kept yet.
struct SignedIn {
    records::UserInfo user;
    std::shared_ptr<const http::HeldCookies> cookies;
};

boost::asio::awaitable<std::expected<SignedIn, ApiError>> api_login(ApiClient api, std::string username,
                                                                    std::string password,
                                                                    rt::Clock& clock = rt::steady_clock());

boost::asio::awaitable<std::expected<int, ApiError>> api_logout(ApiClient api);

}  // namespace velq::api_client
