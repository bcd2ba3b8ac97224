#include "auth/context.hpp"

#include <stdexcept>
#include <utility>

namespace velq::auth {

AuthContext::AuthContext(clash::CoreContext core_context, std::shared_ptr<AuthState> account)
    : core(std::move(core_context)), account_(std::move(account)) {
    if (!account_) throw std::logic_error("the account flows need the account state");
}

}  // namespace velq::auth
