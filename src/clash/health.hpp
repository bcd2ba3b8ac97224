#pragma once
// The health check of one ready core, run by the health loop every 5 seconds under
// lifecycle_lock (the caller holds it). A failed probe is followed at once by a second one on a
// fresh connection; only when that fails too is the core given up. When a restart is wanted
// (clash/heal.hpp) the core is stopped, the system proxy stays, the status says "starting" and a
// restart task of its own takes over. Otherwise the core is taken down: our system proxy cleared,
// the core stopped, then "mihomo stopped responding: {}" with the second failure recorded as the
// core error (which emits "mihomo-status"). Either way the check answers that text. The probes'
// limits run on the core's clock (CoreState::clock). A core that answers the second probe is kept and
// nothing is announced (an info line in the log). A listener check that failed with
// address-in-use proved nothing about the core: it only warns (target
// velquarrine_dero_lib::clash).

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clash/probe.hpp"

namespace velq::clash {

class CoreContext;

using HealthProbe = std::function<boost::asio::awaitable<std::expected<void, CoreProbeError>>(std::string secret)>;

// True for the failure that says nothing about the core: the local address for the test
// connection could not be used.
bool probe_inconclusive(const CoreProbeError& error);

// Ok when no core is ready, when either probe passes, or when one was inconclusive; otherwise
// the text it recorded. `probe` defaults to probe_core on the program's own ports.
boost::asio::awaitable<std::expected<void, std::string>> check_core_health(CoreContext ctx, HealthProbe probe = {});

}  // namespace velq::clash
