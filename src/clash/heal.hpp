#pragma once
// Bringing back a core that failed on its own (it exited, or it stopped answering the health
// probes) while the user is connected or auto-connect is on: the same configuration is started
// again, and with it the saved mode and node choice, while the system proxy keeps pointing at the
// core's ports, so that traffic waits for the new core instead of going out direct. Nothing is
// announced unless the restart fails.
//
// Restarts are bounded by the CoreState's RestartBudget (3 within 60 s, after pauses of 1, 2 and
// 4 s on the core's clock). Past the bound, or when a restart's start fails, the connection is
// taken down as it always was: the system proxy cleared, "connection-changed" false, the tray
// grey, and the failure kept in the status, where the page shows it in its dialog.
//
// A core the user stopped, the program's exit and a sign-out raise the generation or the
// shutting-down flag; a restart whose generation is no longer current does nothing.
//
// Each restart and its cause go to the log (target velquarrine_dero_lib::clash) and, as one
// line, to the page's log view ("mihomo-log"):
//   "mihomo restart {n}/3 in {s} s after: {cause}", "mihomo restarted after: {cause}",
//   "mihomo restart failed after: {cause}", "mihomo restart limit reached (3 within 60 s) after: {cause}".
//
// Runs in runtime tasks; the restart itself takes lifecycle_lock after its pause.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velq::clash {

class CoreContext;

// Why the core is restarted: it exited by itself, or it stopped answering.
enum class CoreFailure { Exited, Unresponsive };

// Whether a failed core is to be restarted: not while the program shuts down, and only while
// the system proxy is on or the saved settings ask for auto-connect.
bool restart_wanted(const CoreContext& ctx);

// After the failure of the child of `generation` (recorded, nobody has stopped or replaced it
// since): takes a restart from the budget, publishes "starting", waits the pause, then under
// lifecycle_lock starts the core again when the generation is still current and a restart is
// still wanted. When the budget is spent or the start fails, takes the connection down and keeps
// the failure in the status; `Exited` failures also emit "mihomo-exit" with `cause` then.
// Answers whether a core runs again.
boost::asio::awaitable<bool> restart_failed_core(CoreContext ctx, std::uint64_t generation, std::string cause,
                                                 CoreFailure failure);

}  // namespace velq::clash
