/*
 * Runs the mihomo child from spawn to exit. spawn_core stores the child and the receiving end of
 * an exit signal in CoreState, then starts monitor_core_events, which owns the sending end and
 * reads the child's events until they end. A stop raises the generation before it kills, so the
 * reader finds its own number outdated and leaves the shared state alone. stop_core_and_wait then
 * waits for the reader's signal, while stop_core, used at application exit, does not wait.
 */
#include "clash/core_process.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "clash/context/core_context.hpp"
#include "clash/core_events.hpp"
#include "clash/heal.hpp"
#include "clash/state/core_state.hpp"
#include "framework/logging.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/runtime/timeout.hpp"
#include "framework/text.hpp"

namespace velq::clash {
namespace asio = boost::asio;

namespace {

std::string optional_text(const std::optional<int>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// One output line of the child of `generation`.
void forward_output(const CoreContext& ctx, std::uint64_t generation, const std::string& bytes) {
    const std::string secret = ctx.secret->get();
    const std::string redacted = core_diagnostics::redact_core_output(text::from_utf8_lossy(bytes), secret);
    // Check, store and emit share one lock: a stop cannot raise the generation between the check
    // and the emit, so no line of a stopped child goes out after its stop.
    auto inner = ctx.core().lock();
    if (inner->generation != generation) return;
    core_diagnostics::push_core_output(inner->recent_output, redacted, secret);
    ctx.app.emit("mihomo-log", redacted);
}

// A read error does not end the reader. The text joins the recent output, where a start failure's
// tail can show it, but no "mihomo-log" event is sent.
void note_stream_error(const CoreContext& ctx, std::uint64_t generation, const std::string& error) {
    const std::string secret = ctx.secret->get();
    auto inner = ctx.core().lock();
    if (inner->generation != generation) return;
    core_diagnostics::push_core_output(inner->recent_output, fmt::format("process error: {}", error), secret);
}

// A stop whose kill failed: the handle goes back (unless a newer one is stored) so the
// process stays watched and a later stop can try again, and the failure is recorded.
void keep_unkilled_child(const CoreContext& ctx, process::Child child,
                         std::optional<rt::WatchReceiver<bool>> exit_signal, const std::string& failure) {
    const std::string secret = ctx.secret->get();
    {
        auto inner = ctx.core().lock();
        if (!inner->core_child) {
            inner->core_child = std::move(child);
            if (!inner->exit_signal) inner->exit_signal = std::move(exit_signal);
        }
        // The caller has already raised the generation and set Idle, so only the error fields
        // change here. The surviving child's output stays ignored, yet its reader still signals
        // the exit, which a later stop can wait for through the restored receiver.
        inner->status.error = core_diagnostics::redact_core_output(failure, secret);
        inner->status.error_id = next_error_id();
    }
    emit_core_status(ctx);
}

}  // namespace

// A child that ended by itself with code 1 gives "mihomo exited: code Some(1), signal None".
std::string exit_text(const std::optional<int>& code, const std::optional<int>& signal) {
    return fmt::format("mihomo exited: code {}, signal {}", optional_text(code), optional_text(signal));
}

std::expected<void, std::string> spawn_core(const CoreContext& ctx, std::string data_folder, std::string config_file) {
    auto program = process::find_sidecar(kCoreProgram);
    if (!program) return std::unexpected(fmt::format("sidecar lookup failed: {}", program.error().message));
    const std::vector<std::string> args{"-d", std::move(data_folder), "-f", std::move(config_file)};
    // Starts at false; the reader sends true once, when the child's events are over.
    auto [exit_sender, exit_receiver] = rt::watch_channel(false);

    auto& runtime = *ctx.runtime;
    std::optional<process::EventReceiver> events;
    std::uint64_t generation = 0;
    {
        auto inner = ctx.core().lock();
        // Read under the mutex on purpose: stop_core sets the flag before it locks. Either the
        // flag is seen here and nothing starts, or stop_core gets the lock later and finds the new
        // child stored to kill.
        if (ctx.core().shutting_down.load()) {
            return std::unexpected(std::string("application is shutting down"));
        }
        // Callers stop first; a child still stored would otherwise run on unwatched.
        if (inner->core_child) {
            if (auto killed = inner->core_child->try_kill(); !killed) {
                return std::unexpected(fmt::format("mihomo kill failed: {}", killed.error()));
            }
            inner->core_child.reset();
        }
        auto spawned = process::spawn(runtime.executor(), *program, args);
        if (!spawned) return std::unexpected(fmt::format("mihomo spawn failed: {}", spawned.error()));
        // Raised only after a successful spawn and in the same locked section that stores the
        // child, so number, handle and exit signal belong together.
        inner->generation += 1;
        inner->core_child = std::move(spawned->child);
        inner->exit_signal = std::move(exit_receiver);
        // The tail attached to a failure must hold lines of this child only.
        inner->recent_output.clear();
        generation = inner->generation;
        events.emplace(std::move(spawned->events));
    }
    runtime.spawn(monitor_core_events(ctx, std::move(*events), generation, std::move(exit_sender)));
    return {};
}

asio::awaitable<void> monitor_core_events(CoreContext ctx, process::EventReceiver events, std::uint64_t generation,
                                          rt::WatchSender<bool> exit_sender) {
    CoreState& core_state = ctx.core();
    // Kept as the exit text when the event stream ends without a Terminated event.
    std::string exit_message = "mihomo process stream closed";
    for (;;) {
        auto event = co_await events.recv();
        if (!event) break;
        if (const auto* out = std::get_if<process::StdoutLine>(&*event)) {
            forward_output(ctx, generation, out->bytes);
        } else if (const auto* err = std::get_if<process::StderrLine>(&*event)) {
            forward_output(ctx, generation, err->bytes);
        } else if (const auto* failure = std::get_if<process::StreamError>(&*event)) {
            note_stream_error(ctx, generation, failure->text);
        } else if (const auto* ended = std::get_if<process::Terminated>(&*event)) {
            exit_message = exit_text(ended->code, ended->signal);
            break;
        }
    }
    // Must come before any wait for lifecycle_lock: stop_core_and_wait's caller holds that lock
    // while waiting for this signal, so sending it later would make the stop run into its time
    // limit.
    exit_sender.send(true);

    const bool wanted = restart_wanted(ctx);
    bool recorded = false;
    bool restart = false;
    {
        auto inner = core_state.lock();
        // Only a core that was up is restarted here; one that ends during a start fails that start.
        restart = wanted && inner->status.ready;
        recorded = record_core_exit(*inner, generation, exit_message);
        // A core on its way back is no failure for the page to show.
        if (recorded && restart) inner->status = starting_status();
    }
    // The end of a stopped or replaced child stops here without any event. For example, a child
    // spawned as generation 3 and then stopped leaves the generation at 4, so its reader's 3 no
    // longer matches.
    if (!recorded) co_return;
    emit_core_status(ctx);
    if (restart) {
        auto restarting = restart_failed_core(ctx, generation, exit_message, CoreFailure::Exited);
        (void)co_await std::move(restarting);
        co_return;
    }

    auto lifecycle = co_await core_state.lifecycle_lock.lock();
    {
        // Waiting for lifecycle_lock may have let another flow stop or start the core. The
        // generation is compared again so that a newer core's connection is not taken down for the
        // old one's exit.
        auto inner = core_state.lock();
        if (inner->generation != generation) co_return;
    }
    const auto logger = log::get(kLogTarget);
    auto disconnect = ctx.disconnect();
    // A failed disconnect is only logged; the page must still hear that the core is gone.
    if (auto disconnected = co_await std::move(disconnect); !disconnected) {
        logger->error("disconnect after mihomo exit: {}", disconnected.error());
    }
    logger->warn("{}", exit_message);
    ctx.app.emit("mihomo-exit", exit_message);
}

asio::awaitable<std::expected<void, std::string>> stop_core_and_wait(CoreContext ctx) {
    std::optional<process::Child> child;
    std::optional<rt::WatchReceiver<bool>> exit_signal;
    {
        // Child and receiver are moved out under the mutex, so the kill and the wait run without
        // it and the reader can take it meanwhile. With the generation raised first, the reader
        // treats the coming end as asked for and starts no restart.
        auto inner = ctx.core().lock();
        inner->generation += 1;
        inner->status = idle_status();
        child = std::exchange(inner->core_child, std::nullopt);
        exit_signal = std::exchange(inner->exit_signal, std::nullopt);
    }
    if (child) {
        if (auto killed = child->try_kill(); !killed) {
            std::string failure = fmt::format("mihomo kill failed: {}", killed.error());
            keep_unkilled_child(ctx, std::move(*child), std::move(exit_signal), failure);
            co_return std::unexpected(std::move(failure));
        }
    }
    if (exit_signal) {
        auto is_true = [](bool value) { return value; };
        // Two layers of result: an empty outer one means the time limit passed, an error in the
        // inner one means the wait for the signal itself failed.
        auto waited = co_await rt::with_timeout(exit_signal->wait_for(is_true), kStopWaitLimit);
        if (!waited) co_return std::unexpected(std::string("mihomo exit timed out"));
        if (!*waited) {
            co_return std::unexpected(fmt::format("mihomo exit monitor: {}", waited->error().message()));
        }
    }
    emit_core_status(ctx);
    co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> stop_core(CoreState& core_state) {
    // Set before locking, to pair with the check in spawn_core; set after the unlock, it would let
    // a spawn slip in behind this stop and leave a core running.
    core_state.shutting_down.store(true);
    auto inner = core_state.lock();
    inner->generation += 1;
    inner->status = idle_status();
    if (!inner->core_child) return {};
    if (auto killed = inner->core_child->try_kill(); !killed) {
        // The handle stays stored; the status says why the core may still run.
        std::string failure = fmt::format("mihomo kill failed: {}", killed.error());
        inner->status.error = failure;
        inner->status.error_id = next_error_id();
        return std::unexpected(std::move(failure));
    }
    inner->core_child.reset();
    return {};
}

}  // namespace velq::clash
