#pragma once
// What sign-in, sign-out and the account refresh work on, built by the program's top
// (lib::auth_context) instead of being looked up: the core context and the account state that
// setup installed (lib::install_account). A context without an account state is a setup
// error: building one throws std::logic_error rather than working on a default.
//
// Not an aggregate on purpose (see CoreContext): build one as a named local and pass it by
// value.

#include <cstdint>
#include <memory>

#include "clash/context/core_context.hpp"
#include "subscription/session_gate.hpp"

namespace velq::auth {

struct AuthState;

class AuthContext {
public:
    // Throws std::logic_error when `account` is null.
    AuthContext(clash::CoreContext core, std::shared_ptr<AuthState> account);

    clash::CoreContext core;

    AuthState& account() const { return *account_; }
    // The gate of the session of `epoch` (AuthState::run_if_current), for the subscription
    // writes a sign-in or a refresh makes.
    subscription::SessionGate session_gate(std::uint64_t epoch) const;

private:
    std::shared_ptr<AuthState> account_;
};

}  // namespace velq::auth
