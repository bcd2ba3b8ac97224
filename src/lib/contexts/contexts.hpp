#pragma once
// The contexts the program's modules work on, built from the registered application state in
// this one place: every other module below the commands is handed its context rather than
// looking the state up. The hooks of the core context reach the account (the subscription
// reason), the connection (disconnect, the system-proxy switch) and the mode code (the saved
// mode applied again), so the core code includes none of them.
//
// Each factory reads the registered AppState (and, for the hooks when they run, the registered
// account state, connection hooks and tray hook); it takes no lock of its own beyond the one
// copy of the secret.

#include <memory>
#include <string>

#include "clash/context/core_context.hpp"
#include "framework/qt/app.hpp"
#include "proxy_mode/context.hpp"
#include "subscription_update/update_flow.hpp"

namespace velq::auth {
struct AuthState;
}

namespace velq::lib {

// The controller secret of the registered AppState.
std::string controller_secret(const shell::Application& app);

// Data folder, core configuration, controller secret, the default controller address, the
// application's event emitter and the registered tray hook.
proxy_mode::ModeContext mode_context(const shell::Application& app);

// The application handle and runtime, the core record, paths, secret, ports and shared flags
// of the registered AppState, with the program's hooks.
clash::CoreContext core_context(const shell::Application& app);

// The update flow's account over `auth`, built once at setup; throws std::logic_error without one.
std::shared_ptr<subscription_update::UpdateAccount> service_account(std::shared_ptr<auth::AuthState> auth);

// The account the setup registered for the update flow; a program without one aborts with a
// message that names the type (a setup error, never a default).
std::shared_ptr<subscription_update::UpdateAccount> update_account(const shell::Application& app);

}  // namespace velq::lib
