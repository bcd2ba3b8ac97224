/*
 * Builds core status values and changes the shared status under the core state's lock. Readers get
 * a copy from core_status_snapshot, so serializing and emitting happen with the lock released.
 * report_core_error stores a redacted error and publishes it; record_core_exit only edits the
 * CoreInner it is handed, so its caller holds the lock and emits afterwards.
 */
#include "clash/core_state.hpp"

#include <utility>

#include "config/app_state.hpp"
#include "framework/qt/app.hpp"

namespace velq::clash {

records::CoreStatus idle_status() { return records::CoreStatus{}; }

records::CoreStatus starting_status() {
    records::CoreStatus status;
    status.starting = true;
    return status;
}

records::CoreStatus ready_status() {
    records::CoreStatus status;
    status.ready = true;
    return status;
}

records::CoreStatus core_status_snapshot(CoreState& core_state) {
    auto inner = core_state.lock();
    return inner->status;
}

bool core_is_ready(CoreState& core_state) { return core_status_snapshot(core_state).ready; }

void emit_core_status(const shell::Application& app) {
    auto& state = app.fetch<config::AppState>();
    const auto snapshot = core_status_snapshot(state.core_state);
    app.emit_json("mihomo-status", records::serialize_core_status(snapshot));
}

void report_core_error(const shell::Application& app, std::string text) {
    auto& state = app.fetch<config::AppState>();
    // The secret's mutex is released before the core mutex is taken.
    const std::string secret = state.secret.get();
    {
        auto inner = state.core_state.lock();
        inner->status.error = core_diagnostics::redact_core_output(text, secret);
        inner->status.error_id = next_error_id();
    }
    // Must stay outside the block above: emitting takes the core lock again for its snapshot.
    emit_core_status(app);
}

bool record_core_exit(CoreInner& inner, std::uint64_t generation, std::string exit_text) {
    // A stale exit changes nothing: with generation 5 current, an exit reported for 4 returns
    // false and leaves the newer child and its status alone.
    if (inner.generation != generation) return false;
    // The exchange empties core_child, so no later stop can act on this handle.
    if (auto child = std::exchange(inner.core_child, std::nullopt)) {
        // The process has normally ended already; this releases the handle.
        (void)std::move(*child).kill();
    }
    inner.status.error = core_diagnostics::with_core_output_tail(inner.recent_output, exit_text);
    inner.status.error_id = next_error_id();
    inner.status.conflicts.clear();
    inner.status.ready = false;
    return true;
}

}  // namespace velq::clash
