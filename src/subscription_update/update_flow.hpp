#pragma once
// The subscription update: the account's subscription (or a given address) is downloaded,
// checked by the core, put in place of config.yaml and loaded, with both config.yaml and the
// settings file put back when a step after the replace fails.
//
// Locks: takes lifecycle_lock itself and holds it across every await until it answers; the
// short mutexes (signed-in state, system_proxy_enabled, user, secret, notice, throttle stamp)
// are each held for one read or write. Logs nothing; the scheduler logs its outcome.
//
// A failure that does not show the account itself has no usable subscription (the service or
// the download unreachable, a bad status, a rejected or slow validation) keeps a config.yaml
// with nodes, the running core and the system proxy as they are and answers the failure's
// text; only an account without a usable subscription, or a config.yaml without nodes to keep,
// ends in the direct-only configuration with the text
// "{reason} Using an empty configuration; all traffic is direct.".
//
// A sign-out that starts before the install's replace of config.yaml (while the account is
// read, during the download and its check, or while the running core is read) stops the flow
// there: nothing is installed or stamped and the core is left as it is; it answers as if
// signed out from the start.
//
// Own texts: "please sign in before updating the subscription", "invalid subscription URL",
// "subscription URL must use HTTP or HTTPS", "application is shutting down",
// "mihomo returned no mode", "replace subscription: {}",
// "subscription update failed; previous configuration restored: {}",
// "subscription update failed: {}; rollback failed: {}" (+ "; disconnect failed: {}",
// "; stop core failed: {}").

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clash/context/core_context.hpp"
#include "records/account.hpp"

namespace velq::subscription_update {

enum class UpdateTrigger {
    Command,    // the command with "force" false: skipped while config.yaml is fresh with nodes
    Forced,     // the command with "force" true
    Scheduled,  // the hourly run: silent when signed out, never starts a stopped core
};

// The account record as the service answered it, and whether it was kept as the signed-in
// user's: not kept when a sign-out started meanwhile.
struct AccountRead {
    records::UserInfo user;
    bool kept = false;
};

// What the flow needs of the account: an interface built once at setup (lib) over the account
// state and handed in; tests hand in their fakes the same way.
class UpdateAccount {
public:
    virtual ~UpdateAccount() = default;
    virtual bool signed_in() const = 0;
    // The sign-in session now, to hand to run_if_current.
    virtual std::uint64_t session() const = 0;
    // Runs `act` (short, synchronous) only while `session` is still the signed-in user's
    // (signed in, and no sign-out started since), in one step with that check
    // (subscription::SessionGate); answers whether it ran.
    virtual bool run_if_current(std::uint64_t session, const std::function<void()>& act) const = 0;
    // Asks the service for the account record and keeps it as the signed-in user's record,
    // usable or not, unless a sign-out started meanwhile; the error is the service failure's
    // user text.
    virtual boost::asio::awaitable<std::expected<AccountRead, std::string>> refresh_user() = 0;
};

// Answers true when a new configuration was installed and loaded, false when there was
// nothing to do, or the error text.
boost::asio::awaitable<std::expected<bool, std::string>> update_subscription_flow(
    clash::CoreContext ctx, std::shared_ptr<UpdateAccount> account, std::optional<std::string> url,
    UpdateTrigger trigger);

}  // namespace velq::subscription_update
