#pragma once
// The program's start-up, setup and shutdown: `run` (logger, application context, window user
// agent, single instance, hooks, command dispatcher, event loop), the setup hook that registers
// the shared states and starts the background tasks, and the three hooks the framework calls.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/assets/web_asset_table.hpp"
#include "framework/qt/app.hpp"
#include "framework/runtime/clock.hpp"
#include "lib/app_context.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::lib {

// Makes the web engine of this process (shell::web_engine_windows).
using LocalWindowsFactory = std::shared_ptr<shell::detail::LocalWindows> (*)();

inline constexpr const char* kAutostartArg = "--autostart";
inline constexpr const char* kAutostartLogLine = "launched via autostart, window hidden";

// Never returns: the process ends with the event loop's exit code. The command line is read
// first (read_command_line): "--help" and "--version" print their text and exit 0, and a
// refused command line prints its one line on standard error and exits 2, each before the
// single-instance hand-over and without a display.
// The windows run in a process of their own (velquarrine-view); `local_windows`, when given,
// runs them in this one on the web engine it makes (a reference build of the program).
[[noreturn]] void run(int argc, char** argv, LocalWindowsFactory local_windows = nullptr);

// What the command line asks of this launch.
struct CommandLine {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    // For Refuse: the line for standard error, "velquarrine: unrecognized option '--x'; see
    // 'velquarrine --help'" (or "unexpected argument 'x'" for one that is no option).
    std::string error;
};

// Reads the arguments (program name excluded) in order, as GNU programs do: "--help" or "-h"
// and "--version" decide at once; "--autostart" is the one option of a run, beside the
// toolkit's "-session <id>" of a session restore; anything else refuses the launch, as does an
// argument after "--" (the program takes none).
CommandLine read_command_line(const std::vector<std::string>& args);

// What "--help" and "--version" print.
std::string usage_text();
std::string version_text();

// The seams the running program hands setup: the system-proxy switch (the desktop's setting,
// or the stand-in of the Windows LAN proxy when VELQUARRINE_PROXY_STORE is set), the real tray
// and the program's core seams.
Seams program_seams(shell::Application app);

// The setup hook: installs the seams (a missing one is refused before anything else is
// registered or started: install_seams' text), registers AppState, installs the account
// (install_account: the AuthState and the update flow's account over it), registers
// PowerMonitor, starts the background tasks, creates the tray, hides the main window when
// started with "--autostart" and listens to the core's events. Its other errors are
// install_account's and the tray's.
std::expected<void, std::string> setup_app(shell::Application app, rt::Clock::time_point start_instant, Seams seams);

// Closing "main" hides it to the tray (close_main_window); every other window and event is
// left alone.
void on_main_window_event(shell::Window window, shell::WindowEvent& event);
// A second launch brings the main window back; its arguments are ignored.
void on_second_instance(shell::Application app, shell::SecondLaunch launch);
// On the exit request and on the exit (Quit, the exit signals, the end of the session): stop the
// power task, mark shutdown, clear the system proxy through the installed switch when it is
// ours and stop the core. Idempotent; errors are dropped.
void on_run_event_exit(shell::Application app, shell::RunEvent event);

// True when one argument is exactly "--autostart".
bool has_autostart_flag(const std::vector<std::string>& args);

// The framework's configuration for the context's identity and windows.
shell::AppConfig shell_config(const AppConfig& config);

// The embedded web interface as the application scheme's source: a damaged entry or a path
// with no entry fails the request.
std::shared_ptr<const shell::AssetSource> embedded_asset_source(const assets::WebAssetTable& table);

}  // namespace velq::lib
