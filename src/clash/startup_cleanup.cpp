/*
 * Switches off a leftover system proxy through a cell in the core state that lets the work finish
 * once per process. A caller that finds the cell set returns at once; the others go through
 * get_or_init, which gets the clean-up as its initialiser. A failed switch is logged and still
 * fills the cell, while a cancellation is thrown on and does not.
 */
#include "clash/startup_cleanup.hpp"

#include <exception>
#include <string>
#include <variant>

#include <spdlog/spdlog.h>

#include "clash/context/core_context.hpp"
#include "clash/state/core_state.hpp"
#include "framework/logging.hpp"
#include "framework/runtime/runtime.hpp"
#include "proxy/system_proxy.hpp"

namespace velq::clash {
namespace asio = boost::asio;

namespace {

asio::awaitable<std::monostate> run_startup_proxy_cleanup(CoreContext ctx) {
    const std::uint16_t http_port = ctx.http_port;
    const std::uint16_t socks_port = ctx.socks_port;
    auto job = [proxy = ctx.proxy_switch(), http_port, socks_port] {
        return proxy->disable_if_ours(http_port, socks_port);
    };
    const auto logger = log::get(kLogTarget);
    try {
        auto cleaned = co_await rt::blocking(std::move(job));
        if (!cleaned) logger->warn("startup system proxy cleanup failed: {}", cleaned.error());
    } catch (const std::exception& e) {
        // An abandoned caller leaves the cell empty for the next one.
        if (rt::is_cancellation(e)) throw;
        logger->warn("startup system proxy cleanup task failed: {}", e.what());
    }
    co_return std::monostate{};
}

}  // namespace

asio::awaitable<void> await_startup_proxy_cleanup(CoreContext ctx) {
    // The cell is looked up before ctx is moved into the initialiser below; ctx must not be used
    // after that move.
    auto& cell = ctx.core().startup_cleanup;
    if (cell.is_set()) co_return;
    auto init = [ctx = std::move(ctx)] { return run_startup_proxy_cleanup(ctx); };
    co_await cell.get_or_init(std::move(init));
}

}  // namespace velq::clash
