#include "clash/health.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "clash/context/core_context.hpp"
#include "clash/core_events.hpp"
#include "clash/core_process.hpp"
#include "clash/heal.hpp"
#include "clash/state/core_state.hpp"
#include "framework/logging.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::clash {

namespace asio = boost::asio;

bool probe_inconclusive(const CoreProbeError& error) {
    return error.kind() == CoreProbeError::Kind::ListenerFailed &&
           error.io_error() == boost::system::error_code(asio::error::address_in_use);
}

namespace {

using Probed = std::expected<void, CoreProbeError>;

void warn_inconclusive(const CoreProbeError& error) {
    log::get(kLogTarget)
        ->warn(
            "mihomo API responded, but the listener connection check was inconclusive; retrying at the next health "
            "check: {}",
            error.display());
}

// A core to be restarted is stopped alone: the proxy stays on its ports for the new core, and the
// restart (a task of its own, which waits for this check to let the lock go) reports.
asio::awaitable<std::string> take_core_down(CoreContext ctx, const CoreProbeError& error) {
    std::string text = fmt::format("mihomo stopped responding: {}", error.display());
    if (restart_wanted(ctx)) {
        auto stop = stop_core_and_wait(ctx);
        (void)co_await std::move(stop);
        std::uint64_t generation = 0;
        {
            auto inner = ctx.core().lock();
            generation = inner->generation;
            inner->status = starting_status();
        }
        ctx.runtime->spawn(restart_failed_core(ctx, generation, text, CoreFailure::Unresponsive));
        co_return text;
    }
    // The proxy goes first so that traffic is never left pointing at a dead core; the error is
    // recorded after the stop so the published status ends idle with it.
    auto disconnect = ctx.disconnect();
    (void)co_await std::move(disconnect);
    auto stop = stop_core_and_wait(ctx);
    (void)co_await std::move(stop);
    report_core_error(ctx, text);
    co_return text;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> check_core_health(CoreContext ctx, HealthProbe probe) {
    if (!core_status_snapshot(ctx.core()).ready) co_return std::expected<void, std::string>{};
    if (!probe) {
        probe = [clock = ctx.core().clock](std::string secret) { return probe_core(std::move(secret), {}, clock); };
    }

    const std::string secret = ctx.secret->get();
    Probed first = co_await probe(secret);
    if (first) co_return std::expected<void, std::string>{};
    if (probe_inconclusive(first.error())) {
        warn_inconclusive(first.error());
        co_return std::expected<void, std::string>{};
    }

    // One failure proves little: a probe that was waiting when the machine went to sleep times
    // out just after the wake, before the resumed core could answer. A second probe, at once and
    // on a connection of its own (every probe request opens one), decides.
    if (!core_status_snapshot(ctx.core()).ready) co_return std::expected<void, std::string>{};
    Probed second = co_await probe(secret);
    if (second) {
        log::get(kLogTarget)->info("mihomo answered a second probe after: {}", first.error().display());
        co_return std::expected<void, std::string>{};
    }
    if (probe_inconclusive(second.error())) {
        warn_inconclusive(second.error());
        co_return std::expected<void, std::string>{};
    }
    auto down = take_core_down(ctx, second.error());
    co_return std::unexpected(co_await std::move(down));
}

}  // namespace velq::clash
