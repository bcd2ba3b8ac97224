/*
 * Runs discovery, then start-up loading, and reports both along with the login state. The
 * discovered base is stored before the load starts, because the load goes through the same account
 * client.
 */
#include "auth/discover_and_bootstrap.hpp"

#include "api_client/bootstrap_config.hpp"
#include "api_client/replies.hpp"
#include "config/settings.hpp"
#include "discovery/discovery.hpp"

namespace velq::auth {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<std::expected<json, std::string>> discover_and_bootstrap(std::shared_ptr<AuthState> auth,
                                                                         std::filesystem::path data_dir) {
    auto finding = discovery::discover(*auth->api.settings);
    auto base = co_await std::move(finding);
    if (!base)
        co_return std::unexpected(api_client::fmt_api_error(api_client::ApiError::discovery(base.error().text())));
    api_client::set_api_base(auth->api, std::move(*base));

    const auto snapshot = config::app_configs_dir(data_dir) / "panel-config.json";
    api_client::ApiClient api = auth->api;
    // The loader owns copies of the client and the path, so it refers to nothing in this
    // coroutine's frame.
    auto loading = api.bootstrap->get_or_init(
        [api, snapshot]() { return api_client::load_bootstrap_config(api, snapshot); });
    const auto config = co_await std::move(loading);

    json answer = json::object();
    answer["base"] = api_client::api_base(auth->api);
    // Without a configuration this is null and the command still succeeds; only a discovery error
    // fails it.
    answer["bootstrap"] = config ? records::bootstrap_config_to_value(*config) : json();
    answer["loggedIn"] = auth->user_snapshot().has_value();
    co_return answer;
}

}  // namespace velq::auth
