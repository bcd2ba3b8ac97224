#pragma once
// The shell's name for the account state, which the auth module defines.

#include "auth/auth_state.hpp"

namespace velq::lib {

using AuthState = auth::AuthState;

}  // namespace velq::lib
