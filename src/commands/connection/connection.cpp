#include "commands/connection/connection.hpp"

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clash/state/core_state.hpp"
#include "framework/runtime/runtime.hpp"
#include "proxy/system_proxy.hpp"
#include "proxy_mode/selection.hpp"

namespace velq::commands {

namespace asio = boost::asio;
using Outcome = std::expected<void, std::string>;

namespace {

// Runs a system-proxy job on the blocking pool. The job owns what it uses (the context's handle
// keeps the state alive): a cancelled awaiter may leave it running there. A job that throws
// has an error of its own, "<what> job failed: ...", apart from the job's answer.
asio::awaitable<std::expected<Outcome, std::string>> on_pool(std::function<Outcome()> job, std::string what) {
    try {
        co_return co_await rt::blocking(std::move(job));
    } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) throw;
        co_return std::unexpected(fmt::format("{} job failed: {}", what, e.what()));
    }
}

// The tray and the page learn the new state. A lost announcement changes nothing already done:
// the page re-reads the flag on its next poll.
void announce(const clash::CoreContext& ctx, bool connected) {
    ctx.show_connection_in_tray();
    try {
        ctx.app.emit("connection-changed", connected);
    } catch (const std::exception&) {
    }
}

// Kept until the page listens: an automatic connect at start comes before it does.
void emit_manual_proxy(const clash::CoreContext& ctx) {
    try {
        ctx.app.emit_kept(kManualProxyEvent, manual_proxy_notice(ctx.http_port, ctx.socks_port));
    } catch (const std::exception&) {
    }
}

// Connects, disconnects and the exit's give-back run one at a time under this lock. The flag's
// own lock is taken only to set it, so a read of the settings never waits for a slow desktop.
std::mutex& system_proxy_jobs() {
    static std::mutex jobs;
    return jobs;
}

Outcome enable_job(const clash::CoreContext& ctx, proxy::SystemProxySwitch& proxy, std::uint16_t http_port,
                   std::uint16_t socks_port) {
    std::lock_guard jobs(system_proxy_jobs());
    // Shutdown is looked at first: once it began, the status is not even read.
    if (ctx.core().shutting_down.load() || !clash::core_status_snapshot(ctx.core()).ready) {
        return std::unexpected(std::string(kNotReadyText));
    }
    auto set = proxy.enable(http_port);
    if (set) {
        ctx.system_proxy_enabled->set(true);
        return {};
    }
    ctx.system_proxy_enabled->set(false);
    // A half-written or unverified setting of ours must not stay behind.
    (void)proxy.disable_if_ours(http_port, socks_port);
    return set;
}

Outcome disable_job(const clash::CoreContext& ctx, proxy::SystemProxySwitch& proxy) {
    std::lock_guard jobs(system_proxy_jobs());
    ctx.system_proxy_enabled->set(false);
    return proxy.disable_if_ours(ctx.http_port, ctx.socks_port);
}

}  // namespace

std::string proxy_shell_lines(std::uint16_t http_port, std::uint16_t socks_port) {
    return fmt::format(
        "export http_proxy=http://127.0.0.1:{0} https_proxy=http://127.0.0.1:{0} "
        "all_proxy=socks5://127.0.0.1:{1}",
        http_port, socks_port);
}

nlohmann::json manual_proxy_notice(std::uint16_t http_port, std::uint16_t socks_port) {
    return {{"http", fmt::format("127.0.0.1:{}", http_port)},
            {"socks", fmt::format("127.0.0.1:{}", socks_port)},
            {"lines", proxy_shell_lines(http_port, socks_port)}};
}

Outcome enable_system_proxy_blocking(const clash::CoreContext& ctx, std::uint16_t http_port, std::uint16_t socks_port) {
    return enable_job(ctx, *ctx.proxy_switch(), http_port, socks_port);
}

Outcome disable_system_proxy_blocking(const clash::CoreContext& ctx) { return disable_job(ctx, *ctx.proxy_switch()); }

std::shared_future<Outcome> start_quit_give_back(const clash::CoreContext& ctx) {
    std::packaged_task<Outcome()> task([ctx, proxy = ctx.proxy_switch()] {
        try {
            return disable_job(ctx, *proxy);
        } catch (const std::exception& e) {
            return Outcome(std::unexpected(fmt::format("disable system proxy job failed: {}", e.what())));
        }
    });
    std::shared_future<Outcome> done = task.get_future().share();
    std::thread(std::move(task)).detach();
    return done;
}

asio::awaitable<Outcome> connect_proxy(clash::CoreContext ctx, proxy_mode::ModeContext mode) {
    // Kept while the file is unchanged: the health check connects again every few seconds.
    if (!mode.profile_reader().read(ctx.config_path)->has_nodes) co_return std::unexpected(std::string(kNoNodesText));

    auto reading = proxy_mode::current_selection_answer(std::move(mode));
    auto answer = co_await std::move(reading);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const records::ProxySelection& selection = (*answer)->selection;
    // Advanced mode has no main group; the configuration's nodes are its guard.
    if (selection.mode != records::ProxyMode::Advanced && selection.nodes.empty()) {
        co_return std::unexpected(std::string(kNoSelectionNodesText));
    }

    auto job = [ctx, proxy = ctx.proxy_switch()]() { return enable_job(ctx, *proxy, ctx.http_port, ctx.socks_port); };
    auto enabling = on_pool(std::move(job), "enable system proxy");
    auto ran = co_await std::move(enabling);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (!*ran) co_return std::move(*ran);
    announce(ctx, true);
    // Connected all the same: the page tells the user what to set by hand.
    if (!ctx.proxy_switch()->sets_system_proxy()) emit_manual_proxy(ctx);
    co_return Outcome{};
}

void announce_lost_connection(const clash::CoreContext& ctx, std::string_view reason) {
    announce(ctx, false);
    try {
        ctx.app.emit("proxy-mode-error", fmt::format("{}{}", kReassertFailedText, reason));
    } catch (const std::exception&) {
    }
}

asio::awaitable<Outcome> disconnect_proxy(clash::CoreContext ctx) {
    auto job = [ctx, proxy = ctx.proxy_switch()]() { return disable_job(ctx, *proxy); };
    auto disabling = on_pool(std::move(job), "disable system proxy");
    auto ran = co_await std::move(disabling);
    // A job that threw leaves the flag as it may be; one that ran has cleared it.
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    announce(ctx, false);
    co_return std::move(*ran);
}

}  // namespace velq::commands
