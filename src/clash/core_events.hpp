#pragma once
// The core's status as the web interface sees it: "mihomo-status" events with a snapshot of
// the context's core status. Takes the CoreState mutex and the secret's mutex one after the
// other, never both.

#include <string>

namespace velq::clash {

class CoreContext;

// Emits "mihomo-status" with a fresh snapshot of the core status.
void emit_core_status(const CoreContext& ctx);

// Records `text`, redacted with the controller secret, as the status error under a new error
// number; ready, starting and conflicts stay. Then emits "mihomo-status".
void report_core_error(const CoreContext& ctx, std::string text);

}  // namespace velq::clash
