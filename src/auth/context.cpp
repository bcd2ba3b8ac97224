/*
 * Refuses a missing account state at construction, so the later dereferences need no check, and
 * makes gates bound to one session epoch.
 */
#include "auth/context.hpp"

#include <stdexcept>
#include <utility>

#include "auth/state/auth_state.hpp"

namespace velq::auth {

AuthContext::AuthContext(clash::CoreContext core_context, std::shared_ptr<AuthState> account)
    : core(std::move(core_context)), account_(std::move(account)) {
    if (!account_) throw std::logic_error("the account flows need the account state");
}

subscription::SessionGate AuthContext::session_gate(std::uint64_t epoch) const {
    // The lambda shares ownership of the account, so a gate may outlive this context.
    return subscription::SessionGate(
        [account = account_, epoch](const std::function<void()>& act) { return account->run_if_current(epoch, act); });
}

}  // namespace velq::auth
