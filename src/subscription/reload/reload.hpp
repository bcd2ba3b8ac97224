#pragma once
// Making the core use config.yaml after it was replaced or put back, and the direct-only
// fallback for an account without a usable subscription. Every operation here runs inside a
// task that holds lifecycle_lock for the whole call and never takes it; the mode is re-applied
// under PROXY_MODE_LOCK by the mode code itself. The secret's and the notice's mutexes are
// held for one copy or one store. Error texts are those of the step that failed, or the two
// joined texts of apply_direct_fallback.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "clash/context/core_context.hpp"
#include "framework/json/value_fwd.hpp"
#include "subscription/session_gate.hpp"

namespace velq::subscription {

// A group and the member to select in it.
using GroupChoice = std::pair<std::string, std::string>;

GroupChoice make_group_choice(const std::string& group_name, const std::string& member);

// The choice to restore for one saved group: only a saved "Selector" whose group is still a
// "Selector" now and still lists the saved "now" member in "all".
std::optional<GroupChoice> saved_selector_choice(const json::Value& current_proxies, const std::string& group_name,
                                                 const json::Value& saved_group);

// GET /proxies, then PUT /proxies/{group} {"name": member} for each restorable saved group,
// in byte order of the group names; the first failure ends it.
boost::asio::awaitable<std::expected<void, std::string>> restore_group_selections(std::string secret,
                                                                                  json::Value saved_proxies);

// After a replace (rollback false): records config.yaml as "currentProfile", then loads it into
// a ready core and re-applies the saved mode (restoring hand-made group choices in advanced
// mode); a core that was not ready is started only for a manual update, and only when one is
// installed. After a restore
// (rollback true): loads the profile the restored settings name, sets the saved core mode and
// restores the group choices; a core the manual update started is stopped again.
boost::asio::awaitable<std::expected<void, std::string>> reload_core_config(clash::CoreContext ctx, bool was_ready,
                                                                            bool manual, bool rollback,
                                                                            std::string saved_mode,
                                                                            json::Value saved_proxies);

// Stores the redacted reason as the subscription notice, writes the direct-only configuration,
// takes the connection down and stops the core (all three attempted), records config.yaml as
// the current profile, starts the core again when it was ready, emits "subscription-updated"
// and answers true. Answers false, having changed nothing, when `session` had ended before the
// notice and the write (made in one step with that check). A failure is recorded as the core's
// error (once) and answered: "{W}; cleanup also failed: {C}" with
// C = "{disconnect}; stop also failed: {stop}".
boost::asio::awaitable<std::expected<bool, std::string>> apply_direct_fallback(clash::CoreContext ctx,
                                                                               std::string reason, SessionGate session);

}  // namespace velq::subscription
