#pragma once
// Observation points for the program's end-to-end tests, active only when the environment
// variable VELQUARRINE_E2E_HOOKS is "1": extra page commands that read the tray model, click
// its items and list the registered states, and one line on standard output per run event.
// Without the variable the program has none of them.

#include "framework/qt/app.hpp"

namespace velq::lib {

inline constexpr const char* kE2eHooksVariable = "VELQUARRINE_E2E_HOOKS";

bool e2e_hooks_enabled();

// Handles "e2e_tray", "e2e_tray_click", "e2e_window", "e2e_close_main", "e2e_sign_in" (marks
// the account signed in) and "e2e_states";
// false for every other name.
bool handle_e2e_command(shell::Application app, const shell::CommandRequest& request);

// Prints "e2e: run event exit-requested <code>" or "e2e: run event exit <code>".
void print_run_event(const shell::RunEvent& event);

}  // namespace velq::lib
