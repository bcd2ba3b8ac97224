#include "clash/heal.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "clash/context/core_context.hpp"
#include "clash/core_events.hpp"
#include "clash/core_process.hpp"
#include "clash/core_start.hpp"
#include "clash/state/core_state.hpp"
#include "config/settings.hpp"
#include "core_diagnostics/core_output.hpp"
#include "framework/logging.hpp"
#include "framework/qt/app.hpp"

namespace velq::clash {

namespace asio = boost::asio;

namespace {

// One line for the log and the same line, redacted, for the page's log view.
void tell(const CoreContext& ctx, spdlog::level::level_enum level, const std::string& line) {
    log::get(kLogTarget)->log(level, "{}", line);
    try {
        ctx.app.emit("mihomo-log", core_diagnostics::redact_core_output(line, ctx.secret->get()));
    } catch (const std::exception&) {
        // The log has it; a lost line in the view changes nothing.
    }
}

bool is_current(CoreContext& ctx, std::uint64_t generation) { return ctx.core().lock()->generation == generation; }

void emit_exit(const CoreContext& ctx, const std::string& cause, CoreFailure failure) {
    if (failure != CoreFailure::Exited) return;
    try {
        ctx.app.emit("mihomo-exit", cause);
    } catch (const std::exception&) {
    }
}

// The path of a core that is not restarted, under lifecycle_lock: the connection down, the core
// stopped, the cause (with the last output of the failed core) kept as the status error.
asio::awaitable<void> take_connection_down(CoreContext ctx, std::string cause, CoreFailure failure) {
    auto disconnect = ctx.disconnect();
    if (auto disconnected = co_await std::move(disconnect); !disconnected) {
        log::get(kLogTarget)->error("disconnect after mihomo failure: {}", disconnected.error());
    }
    std::string report;
    {
        auto inner = ctx.core().lock();
        report = core_diagnostics::with_core_output_tail(inner->recent_output, cause);
    }
    auto stop = stop_core_and_wait(ctx);
    (void)co_await std::move(stop);
    report_core_error(ctx, std::move(report));
    emit_exit(ctx, cause, failure);
}

}  // namespace

bool restart_wanted(const CoreContext& ctx) {
    if (ctx.core().shutting_down.load()) return false;
    if (ctx.system_proxy_enabled->get()) return true;
    const auto settings = config::load_settings_json(ctx.data_dir);
    const auto auto_connect = settings.find("autoConnect");
    return auto_connect != settings.end() && auto_connect->is_boolean() && auto_connect->get<bool>();
}

asio::awaitable<bool> restart_failed_core(CoreContext ctx, std::uint64_t generation, std::string cause,
                                          CoreFailure failure) {
    rt::Clock& clock = *ctx.core().clock;
    std::optional<std::chrono::milliseconds> pause;
    std::size_t taken = 0;
    {
        auto inner = ctx.core().lock();
        if (inner->generation != generation) co_return false;
        pause = inner->restarts.take(clock.now());
        taken = inner->restarts.taken(clock.now());
        // Not a failure the page shows yet: the core is on its way back.
        if (pause) inner->status = starting_status();
    }
    if (!pause) {
        tell(ctx, spdlog::level::err,
             fmt::format("mihomo restart limit reached ({} within {} s) after: {}", kMaxRestarts,
                         kRestartWindow.count(), cause));
        auto lifecycle = co_await ctx.core().lifecycle_lock.lock();
        if (!is_current(ctx, generation)) co_return false;
        auto down = take_connection_down(ctx, std::move(cause), failure);
        co_await std::move(down);
        co_return false;
    }
    emit_core_status(ctx);
    const auto seconds = std::chrono::duration<double>(*pause).count();
    tell(ctx, spdlog::level::warn,
         fmt::format("mihomo restart {}/{} in {} s after: {}", taken, kMaxRestarts, seconds, cause));

    // The pause is waited without the lock: a stop, a quit or a sign-out meanwhile wins.
    auto paused = clock.sleep_for(*pause);
    co_await std::move(paused);
    auto lifecycle = co_await ctx.core().lifecycle_lock.lock();
    if (!is_current(ctx, generation)) co_return false;
    if (!restart_wanted(ctx)) {
        auto down = take_connection_down(ctx, std::move(cause), failure);
        co_await std::move(down);
        co_return false;
    }

    StartCoreOptions options;
    options.keep_connection = true;
    auto start = start_core(ctx, options);
    if (auto started = co_await std::move(start); started) {
        tell(ctx, spdlog::level::info, fmt::format("mihomo restarted after: {}", cause));
        co_return true;
    }
    // The start's report stays in the status; the connection goes as it did before restarts.
    tell(ctx, spdlog::level::err, fmt::format("mihomo restart failed after: {}", cause));
    auto disconnect = ctx.disconnect();
    if (auto disconnected = co_await std::move(disconnect); !disconnected) {
        log::get(kLogTarget)->error("disconnect after mihomo failure: {}", disconnected.error());
    }
    emit_exit(ctx, cause, failure);
    co_return false;
}

}  // namespace velq::clash
