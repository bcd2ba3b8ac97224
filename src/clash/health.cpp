#include "clash/health.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "clash/context/core_context.hpp"
#include "clash/core_events.hpp"
#include "clash/core_process.hpp"
#include "clash/state/core_state.hpp"
#include "framework/logging.hpp"

namespace velq::clash {

namespace asio = boost::asio;

bool probe_inconclusive(const CoreProbeError& error) {
    return error.kind() == CoreProbeError::Kind::ListenerFailed &&
           error.io_error() == boost::system::error_code(asio::error::address_in_use);
}

asio::awaitable<std::expected<void, std::string>> check_core_health(CoreContext ctx, HealthProbe probe) {
    if (!core_status_snapshot(ctx.core()).ready) co_return std::expected<void, std::string>{};

    const std::string secret = ctx.secret->get();
    std::expected<void, CoreProbeError> probed;
    if (probe) {
        probed = co_await probe(secret);
    } else {
        probed = co_await probe_core(secret);
    }
    if (probed) co_return std::expected<void, std::string>{};
    if (probe_inconclusive(probed.error())) {
        log::get(kLogTarget)
            ->warn(
                "mihomo API responded, but the listener connection check was inconclusive; retrying at the next health "
                "check: {}",
                probed.error().display());
        co_return std::expected<void, std::string>{};
    }

    // The proxy goes first so that traffic is never left pointing at a dead core; the error
    // is recorded after the stop so the published status ends idle with it.
    auto disconnect = ctx.disconnect();
    (void)co_await std::move(disconnect);
    auto stop = stop_core_and_wait(ctx);
    (void)co_await std::move(stop);
    std::string text = fmt::format("mihomo stopped responding: {}", probed.error().display());
    report_core_error(ctx, text);
    co_return std::unexpected(std::move(text));
}

}  // namespace velq::clash
