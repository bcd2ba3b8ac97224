#pragma once
// The notice and account-record commands. Each fetch makes one envelope GET through the
// account client and answers the record in the program's JSON form, or format_api_error of
// the failure ("CODE:{code}:{message}", "网络连接异常", "HTTP {status}", "decode: {text}").
// Nothing is logged, stored or retried; no lock but the base mutex and the jar's lock inside
// the client. `me` makes no request: the user record under its mutex, or null.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api_client/api_client.hpp"
#include "auth/state/auth_state.hpp"

namespace velq::commands {

using AccountAnswer = std::expected<nlohmann::json, std::string>;

boost::asio::awaitable<AccountAnswer> fetch_pc_update(api_client::ApiClient api, std::uint32_t cur_version);
boost::asio::awaitable<AccountAnswer> fetch_pc_alert(api_client::ApiClient api);
boost::asio::awaitable<AccountAnswer> fetch_anno(api_client::ApiClient api);
boost::asio::awaitable<AccountAnswer> fetch_online(api_client::ApiClient api);
nlohmann::json me(auth::AuthState& auth);

}  // namespace velq::commands
