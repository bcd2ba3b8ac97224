#pragma once
// The program's side of a call that comes over the view channel: the permission set is applied
// here, in the program, before anything runs, whatever the view process claims to have checked.
// The caller of the check is the window and web view the call names and whether its page is the
// app's own; a refusal is answered to the view with the bridge's own texts
// ("Command {} not allowed by ACL", "Command {} not found") and logged.

#include <expected>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "framework/qt/acl.hpp"
#include "framework/view_host/message.hpp"

namespace velq::view_host {

// The permission check of the framework (shell::check_access over the program's set), handed
// in so that this layer links without the window's.
using AccessCheck = std::function<shell::AccessDecision(const shell::Caller&, std::string_view command)>;

class InvokeGate {
public:
    // Throws std::invalid_argument when `check` is empty: a missing seam fails at setup.
    explicit InvokeGate(AccessCheck check);

    // Program or Framework for a call that may run; otherwise the Answer that refuses it.
    std::expected<shell::Access, Answer> admit(const Invoke& call) const;

private:
    AccessCheck check_;
};

// The caller a call names.
shell::Caller caller_of(const Invoke& call);

}  // namespace velq::view_host
