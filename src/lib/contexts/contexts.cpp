#include "lib/contexts/contexts.hpp"

#include <memory>
#include <stdexcept>
#include <optional>
#include <utility>

#include "api_client/replies.hpp"
#include "auth/sign_out.hpp"
#include "auth/state/auth_state.hpp"
#include "commands/connection/connection.hpp"
#include "config/app_state/app_state.hpp"
#include "proxy_mode/mode_switch.hpp"
#include "subscription/sync/sync.hpp"

namespace velq::lib {

namespace asio = boost::asio;

namespace {

// The signed-in account's verdict on the stored record; none without a user.
std::optional<std::string> registered_account_reason(const shell::Application& app) {
    auto* auth = app.try_fetch<auth::AuthState>();
    if (auth == nullptr) return std::nullopt;
    auto verdict = subscription::account_verdict(auth->user_snapshot());
    if (!verdict) return std::nullopt;
    return std::move(verdict->text);
}

// The update flow's account: the registered AuthState and its service client.
class ServiceAccount final : public subscription_update::UpdateAccount {
public:
    explicit ServiceAccount(std::shared_ptr<auth::AuthState> auth) : auth_(std::move(auth)) {}

    bool signed_in() const override { return auth_->signed_in.load(); }

    asio::awaitable<std::expected<records::UserInfo, std::string>> refresh_user() override {
        auto fetching = auth::fetch_and_keep_user(*auth_);
        auto fetched = co_await std::move(fetching);
        if (!fetched) co_return std::unexpected(api_client::api_error_user_text(fetched.error()));
        co_return std::move(fetched->user);
    }

private:
    std::shared_ptr<auth::AuthState> auth_;
};

asio::awaitable<clash::FlowOutcome> reapply_saved_mode(proxy_mode::ModeContext ctx) {
    auto reapply = proxy_mode::reapply_saved_proxy_mode(std::move(ctx));
    auto reapplied = co_await std::move(reapply);
    if (!reapplied) co_return std::unexpected(std::move(reapplied.error()));
    co_return clash::FlowOutcome{};
}

}  // namespace

std::shared_ptr<subscription_update::UpdateAccount> service_account(std::shared_ptr<auth::AuthState> auth) {
    if (!auth) throw std::logic_error("the update flow's account needs the account state");
    return std::make_shared<ServiceAccount>(std::move(auth));
}

std::shared_ptr<subscription_update::UpdateAccount> update_account(const shell::Application& app) {
    return app.states().fetch_shared<subscription_update::UpdateAccount>();
}

std::string controller_secret(const shell::Application& app) { return app.fetch<config::AppState>().secret.get(); }

proxy_mode::ModeContext mode_context(const shell::Application& app) {
    const config::AppState& state = app.fetch<config::AppState>();
    proxy_mode::ModeContext ctx;
    ctx.data_dir = state.data_dir;
    ctx.config_path = state.config_path;
    ctx.secret = controller_secret(app);
    ctx.emit_json = [app](std::string_view event, std::string payload) { app.emit_json(event, std::move(payload)); };
    ctx.refresh_tray_nodes = [app](std::string_view mode_name) {
        const auto* hook = app.try_fetch<proxy_mode::TrayRefreshHook>();
        if (hook && hook->refresh_tray_nodes) hook->refresh_tray_nodes(app, mode_name);
    };
    return ctx;
}

clash::CoreContext core_context(const shell::Application& app) {
    config::AppState& state = app.fetch<config::AppState>();
    clash::CoreContext ctx;
    ctx.app = app;
    ctx.runtime = &config::app_runtime(app);
    ctx.core_state = &state.core_state;
    ctx.data_dir = state.data_dir;
    ctx.config_path = state.config_path;
    ctx.secret = &state.secret;
    ctx.http_port = state.http_port.get();
    ctx.socks_port = state.socks_port.get();
    ctx.system_proxy_enabled = &state.system_proxy_enabled;
    ctx.pending_auto_connect = &state.pending_auto_connect;
    ctx.subscription_notice = &state.subscription_notice;
    ctx.last_subscription_download = &state.last_subscription_download;

    // The hooks work on a copy without hooks of their own.
    const clash::CoreContext plain = ctx;
    ctx.hooks.subscription_reason = [app] { return registered_account_reason(app); };
    ctx.hooks.disconnect = [plain] { return commands::disconnect_proxy(plain); };
    ctx.hooks.reapply_saved_mode = [app] { return reapply_saved_mode(mode_context(app)); };
    ctx.hooks.disable_lan_system_proxy_if_ours = [app](std::uint16_t http_port, std::uint16_t socks_port) {
        return commands::connection_hooks(app).disable_lan_system_proxy_if_ours(http_port, socks_port);
    };
    return ctx;
}

}  // namespace velq::lib
