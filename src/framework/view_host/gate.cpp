/*
 * Asks the given check about each call, as a caller built from the call's window, webview and
 * local flag, and returns either the access granted or a ready Answer with the call's load and id
 * and the check's error.
 */
#include "framework/view_host/gate.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"

namespace velq::view_host {

shell::Caller caller_of(const Invoke& call) {
    return {call.window, call.webview, call.local ? shell::PageContext::Local : shell::PageContext::Remote};
}

InvokeGate::InvokeGate(AccessCheck check) : check_(std::move(check)) {
    // An empty check would otherwise throw only when the first call is admitted.
    if (!check_) throw std::invalid_argument("the view channel's gate needs a permission check");
}

std::expected<shell::Access, Answer> InvokeGate::admit(const Invoke& call) const {
    const shell::AccessDecision decision = check_(caller_of(call), call.command);
    if (decision.access != shell::Access::Refused) return decision.access;
    velq::log::get("velq::shell")
        ->warn("refused command {} from window '{}': {}", call.command, call.window, decision.error);
    return std::unexpected(Answer{call.load, call.id, false, decision.error});
}

}  // namespace velq::view_host
