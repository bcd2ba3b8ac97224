#pragma once
// The command `discover_and_bootstrap`: discovers the API base (every call), stores it in the
// account client, loads the start-up configuration once per run (snapshot
// `mirvek-configs/panel-config.json` under the data folder when the service cannot deliver)
// and answers {"base", "bootstrap", "loggedIn"}. On a discovery failure it answers
// fmt_api_error of the Discovery error ("discovery failure: ...") and changes nothing.
// Takes neither lifecycle_lock nor PROXY_MODE_LOCK; the base and user mutexes for one
// read or write each.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/state/auth_state.hpp"

namespace velq::auth {

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> discover_and_bootstrap(
    std::shared_ptr<AuthState> auth, std::filesystem::path data_dir);

}  // namespace velq::auth
