/*
 * Publishes the core status to the page from a snapshot taken at the time of the call, so a change
 * must be written and the core mutex released before emit_core_status runs.
 */
#include "clash/core_events.hpp"

#include "clash/context/core_context.hpp"
#include "clash/state/core_state.hpp"
#include "framework/qt/app.hpp"

namespace velq::clash {

void emit_core_status(const CoreContext& ctx) {
    const auto snapshot = core_status_snapshot(ctx.core());
    ctx.app.emit_json("mihomo-status", records::serialize_core_status(snapshot));
}

void report_core_error(const CoreContext& ctx, std::string text) {
    // The secret's mutex is released before the core mutex is taken.
    const std::string secret = ctx.secret->get();
    {
        auto inner = ctx.core().lock();
        inner->status.error = core_diagnostics::redact_core_output(text, secret);
        // Each report takes a new number, so the same text reported twice still counts as two
        // errors.
        inner->status.error_id = next_error_id();
    }
    emit_core_status(ctx);
}

}  // namespace velq::clash
