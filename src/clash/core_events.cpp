#include "clash/core_events.hpp"

#include "clash/core_state.hpp"
#include "config/app_state.hpp"
#include "framework/qt/app.hpp"

namespace velq::clash {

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
    emit_core_status(app);
}

}  // namespace velq::clash
