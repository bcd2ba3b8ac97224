/*
 * Turns the registered application state into the contexts that the core, mode and account code
 * work on. Setup registers the seams and the account once; after that the factories look both up,
 * together with AppState, each time a context is asked for. Control also runs the other way: the
 * core code calls back through ProgramCoreSeams, which builds a fresh mode context from the core
 * context's application handle. Contexts mix values read at build time with pointers into
 * AppState, so AppState has to outlive them.
 */
#include "lib/contexts/contexts.hpp"

#include <functional>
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

// Holds no data of its own: whatever a call needs comes from the context passed in, so one shared
// instance can serve every core context.
class ProgramCoreSeams final : public clash::CoreSeams {
public:
    // The signed-in account's verdict on the stored record; none without a user.
    std::optional<std::string> subscription_reason(const clash::CoreContext& ctx) const override {
        // A lookup that may come back null, unlike account_state, so core code can ask for the
        // reason before install_account has run and simply gets none.
        auto* auth = ctx.app.try_fetch<auth::AuthState>();
        if (auth == nullptr) return std::nullopt;
        auto verdict = subscription::account_verdict(auth->user_snapshot());
        if (!verdict) return std::nullopt;
        return std::move(verdict->text);
    }

    asio::awaitable<clash::FlowOutcome> connect(clash::CoreContext ctx) const override {
        // The mode context is built in its own statement because ctx is moved into the next call.
        // As two arguments of one call their order would be unspecified, and ctx.app might be read
        // after the move.
        proxy_mode::ModeContext mode = mode_context(ctx.app);
        auto connecting = commands::connect_proxy(std::move(ctx), std::move(mode));
        co_return co_await std::move(connecting);
    }

    asio::awaitable<clash::FlowOutcome> disconnect(clash::CoreContext ctx) const override {
        auto disconnecting = commands::disconnect_proxy(std::move(ctx));
        co_return co_await std::move(disconnecting);
    }

    asio::awaitable<clash::FlowOutcome> reapply_saved_mode(clash::CoreContext ctx) const override {
        auto reapply = proxy_mode::reapply_saved_proxy_mode(mode_context(ctx.app));
        auto reapplied = co_await std::move(reapply);
        if (!reapplied) co_return std::unexpected(std::move(reapplied.error()));
        // The mode code's success value is dropped; the core code learns only that the mode was
        // applied again, or the error text.
        co_return clash::FlowOutcome{};
    }
};

// The update flow's account: the registered AuthState and its service client.
class ServiceAccount final : public subscription_update::UpdateAccount {
public:
    explicit ServiceAccount(std::shared_ptr<auth::AuthState> auth) : auth_(std::move(auth)) {}

    bool signed_in() const override { return auth_->signed_in.load(); }
    std::uint64_t session() const override { return auth_->session_epoch(); }
    bool run_if_current(std::uint64_t session, const std::function<void()>& act) const override {
        // The signed-in flag is tested first, so when signed out the result is false and act is
        // not run, whatever session number was passed.
        return auth_->signed_in.load() && auth_->run_if_current(session, act);
    }

    // The coroutine reaches auth_ through this object, so the account must stay alive until the
    // refresh has finished. A failure is turned into user-facing text here, which spares the
    // update flow the API error type.
    asio::awaitable<std::expected<subscription_update::AccountRead, std::string>> refresh_user() override {
        auto fetching = auth::fetch_and_keep_user(*auth_);
        auto fetched = co_await std::move(fetching);
        if (!fetched) co_return std::unexpected(api_client::api_error_user_text(fetched.error()));
        co_return subscription_update::AccountRead{std::move(fetched->user), fetched->kept};
    }

private:
    std::shared_ptr<auth::AuthState> auth_;
};

}  // namespace

std::expected<void, std::string> install_seams(const shell::Application& app, Seams seams) {
    if (!seams.system_proxy) return std::unexpected(std::string("missing seam: system proxy switch"));
    if (!seams.tray) return std::unexpected(std::string("missing seam: tray"));
    if (!seams.core) return std::unexpected(std::string("missing seam: core seams"));
    if (!seams.profiles) return std::unexpected(std::string("missing seam: profile reader"));
    if (!seams.clipboard) return std::unexpected(std::string("missing seam: clipboard"));
    // Registration comes after every check, so a refused set leaves the registry untouched. A
    // false result means an earlier set is in place, and that one stays.
    if (!app.register_state(std::make_shared<Seams>(std::move(seams)))) {
        return std::unexpected(std::string("seams are already installed"));
    }
    return {};
}

const Seams& installed_seams(const shell::Application& app) { return app.fetch<Seams>(); }

std::shared_ptr<const clash::CoreSeams> program_core_seams() { return std::make_shared<ProgramCoreSeams>(); }

std::shared_ptr<subscription_update::UpdateAccount> service_account(std::shared_ptr<auth::AuthState> auth) {
    // Refusing null here lets the methods of ServiceAccount use auth_ without checking it.
    if (!auth) throw std::logic_error("the update flow's account needs the account state");
    return std::make_shared<ServiceAccount>(std::move(auth));
}

std::expected<void, std::string> install_account(const shell::Application& app, Account account) {
    if (!account.state) return std::unexpected(std::string("missing seam: account state"));
    if (!account.update) return std::unexpected(std::string("missing seam: update account"));
    // Both or neither: a half-installed account would pass for a whole one.
    if (app.try_fetch<auth::AuthState>() != nullptr || app.try_fetch<subscription_update::UpdateAccount>() != nullptr) {
        return std::unexpected(std::string("the account is already installed"));
    }
    app.register_state(std::move(account.state));
    app.register_state(std::move(account.update));
    return {};
}

std::shared_ptr<subscription_update::UpdateAccount> update_account(const shell::Application& app) {
    return app.states().fetch_shared<subscription_update::UpdateAccount>();
}

std::shared_ptr<auth::AuthState> account_state(const shell::Application& app) {
    return app.states().fetch_shared<auth::AuthState>();
}

// Needs both installs done: core_context reads the seams and AppState, account_state the account.
auth::AuthContext auth_context(const shell::Application& app) {
    return auth::AuthContext(core_context(app), account_state(app));
}

std::string controller_secret(const shell::Application& app) { return app.fetch<config::AppState>().secret.get(); }

proxy_mode::ModeContext mode_context(const shell::Application& app) {
    const config::AppState& state = app.fetch<config::AppState>();
    proxy_mode::ModeContext ctx;
    ctx.data_dir = state.data_dir;
    ctx.config_path = state.config_path;
    // A copy of the secret as it is now; a mode context built earlier keeps the old text after a
    // change. core_context hands out a pointer to the live value instead.
    ctx.secret = controller_secret(app);
    ctx.emit_json = [app](std::string_view event, std::string payload) { app.emit_json(event, std::move(payload)); };
    // The callback holds its own application handle and a share of the tray, so it stays usable
    // after this function's parameter is gone and looks nothing up when it runs.
    ctx.refresh_tray_nodes = [app, tray = installed_seams(app).tray](std::string_view mode_name) {
        tray->show_mode(app, mode_name);
    };
    ctx.profiles = installed_seams(app).profiles;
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
    // The ports are read out as the context is built, while the secret, flags and notice around
    // them are handed on as pointers, so changes to those show through an existing context.
    ctx.http_port = state.http_port.get();
    ctx.socks_port = state.socks_port.get();
    ctx.system_proxy_enabled = &state.system_proxy_enabled;
    ctx.pending_auto_connect = &state.pending_auto_connect;
    ctx.subscription_notice = &state.subscription_notice;
    ctx.last_subscription_download = &state.last_subscription_download;
    const Seams& seams = installed_seams(app);
    ctx.seams = seams.core;
    ctx.tray = seams.tray;
    ctx.system_proxy = seams.system_proxy;
    return ctx;
}

}  // namespace velq::lib
