#pragma once
// The contexts the program's modules work on, built from the registered application state in
// this one place: every other module below the commands is handed its context rather than
// looking the state up. The core context carries the program's seams: the core seams reach the
// account (the subscription reason), the connection (connect, disconnect) and the mode code
// (the saved mode applied again), so the core code includes none of them; the tray and the
// system-proxy switch are the ones setup was handed.
//
// The account is installed apart, once the data folder is known (install_account): the
// account state that sign-in, sign-out and the account refresh are handed in their auth
// context, and the update flow's UpdateAccount seam over it (service_account), which the
// update command and the scheduler are handed. A missing part refuses the install; it is
// never replaced by a default.
//
// The seams and the account are built once at setup and registered; every factory reads them
// and the registered AppState (the core seams read the registered account state when they
// run). A factory called before its install aborts on the missing registration. No lock of
// its own beyond the one copy of the secret.

#include <expected>
#include <memory>
#include <string>

#include "auth/context.hpp"
#include "clash/context/core_context.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/clipboard.hpp"
#include "proxy_mode/context.hpp"
#include "subscription_update/update_flow.hpp"

namespace velq::auth {
struct AuthState;
}

namespace velq::proxy {
class SystemProxySwitch;
}

namespace velq::lib {

// What every context is handed; each member must be set.
struct Seams {
    std::shared_ptr<proxy::SystemProxySwitch> system_proxy;
    std::shared_ptr<const clash::TrayView> tray;
    std::shared_ptr<const clash::CoreSeams> core;
    // The profile readings every mode context shares, on the stamp clock they were built with.
    std::shared_ptr<proxy_mode::ProfileReader> profiles;
    // Where the tray's copy item puts the shell lines.
    std::shared_ptr<const shell::Clipboard> clipboard;
};

// Registers the seams once. Errors: "missing seam: <name>" for the first member not set
// (system proxy switch, tray, core seams, profile reader, clipboard), "seams are already installed" on a second call;
// nothing is registered then.
std::expected<void, std::string> install_seams(const shell::Application& app, Seams seams);

// The installed seams (aborts when none were installed).
const Seams& installed_seams(const shell::Application& app);

// The program's core seams: the account state of the registry, the connection's connect and
// disconnect, the saved mode applied again through mode_context.
std::shared_ptr<const clash::CoreSeams> program_core_seams();

// The controller secret of the registered AppState.
std::string controller_secret(const shell::Application& app);

// Data folder, core configuration, controller secret, the default controller address, the
// application's event emitter, the installed tray and the installed profile reader.
proxy_mode::ModeContext mode_context(const shell::Application& app);

// The application handle and runtime, the core record, paths, secret, ports and shared flags
// of the registered AppState, with the installed seams.
clash::CoreContext core_context(const shell::Application& app);

// The update flow's account over `auth`, built once at setup; throws std::logic_error without one.
std::shared_ptr<subscription_update::UpdateAccount> service_account(std::shared_ptr<auth::AuthState> auth);

// The account as setup installs it; each member must be set.
struct Account {
    std::shared_ptr<auth::AuthState> state;
    std::shared_ptr<subscription_update::UpdateAccount> update;
};

// Registers both parts once. Errors: "missing seam: <name>" for the first member not set
// (account state, update account), "the account is already installed" when either part is
// registered already; nothing is registered then.
std::expected<void, std::string> install_account(const shell::Application& app, Account account);

// The installed update account (aborts when no account was installed).
std::shared_ptr<subscription_update::UpdateAccount> update_account(const shell::Application& app);

// The installed account state (aborts when no account was installed).
std::shared_ptr<auth::AuthState> account_state(const shell::Application& app);

// The core context with the installed account state (aborts when no account was installed).
auth::AuthContext auth_context(const shell::Application& app);

}  // namespace velq::lib
