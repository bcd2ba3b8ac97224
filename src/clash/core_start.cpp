#include "clash/core_start.hpp"

#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "clash/context/core_context.hpp"
#include "clash/core_events.hpp"
#include "clash/files/core_files.hpp"
#include "clash/core_process.hpp"
#include "clash/state/core_state.hpp"
#include "clash/probe.hpp"
#include "clash/startup_cleanup.hpp"
#include "clash_process/clash_process.hpp"
#include "config/settings.hpp"
#include "core_diagnostics/core_output.hpp"
#include "framework/files.hpp"
#include "framework/logging.hpp"
#include "framework/process/launcher.hpp"
#include "framework/qt/app.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/runtime/timeout.hpp"
#include "framework/text.hpp"
#include "subscription/core_config.hpp"

namespace velq::clash {

namespace asio = boost::asio;
using records::PortConflict;

namespace {

constexpr std::string_view kShuttingDown = "application is shutting down";
constexpr std::string_view kTailMarker = "Recent mihomo output:";

// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) { return text::from_utf8_lossy(files::path_to_utf8(path)); }

// The one failure report: the template filled with `text` (or `text` itself when it is a whole
// report), redacted as a whole, stored with a fresh error number, logged, emitted and answered.
std::string report_start_failure(const CoreContext& ctx, std::string_view text, std::vector<PortConflict> conflicts,
                                 bool whole_report) {
    const std::string filled = whole_report ? std::string(text)
                                            : fmt::format(fmt::runtime(kStartFailureTemplate), text,
                                                          path_text(ctx.config_path), path_text(ctx.data_dir));
    std::string report = core_diagnostics::redact_core_output(filled, ctx.secret->get());
    const auto error_id = next_error_id();
    {
        auto inner = ctx.core().lock();
        records::CoreStatus failed;
        failed.error = report;
        failed.conflicts = std::move(conflicts);
        failed.error_id = error_id;
        inner->status = std::move(failed);
    }
    log::get(kLogTarget)->error("mihomo startup failed: {}", report);
    emit_core_status(ctx);
    return report;
}

// One attempt after its port check: spawn, readiness under the deadline, the saved mode, the
// final check. Answers the attempt's failure text.
asio::awaitable<std::expected<void, std::string>> run_attempt(CoreContext ctx, std::string data_folder,
                                                              std::string config_file, StartCoreOptions options) {
    if (auto spawned = spawn_core(ctx, std::move(data_folder), std::move(config_file)); !spawned) {
        co_return std::unexpected(std::move(spawned.error()));
    }

    std::string last_check;
    auto wait = wait_core_ready(ctx.core(), ctx.secret->get(), last_check);
    const rt::Clock::duration deadline = options.readiness_deadline;
    auto limited = rt::with_timeout(std::move(wait), deadline);
    auto waited = co_await std::move(limited);
    if (!waited) {
        co_return std::unexpected(
            fmt::format("mihomo API/proxy listeners did not become ready within 15 seconds. Last readiness check: {}",
                        last_check));
    }
    if (!*waited) co_return std::unexpected(std::move(waited->error()));

    auto reapply = ctx.reapply_saved_mode();
    auto reapplied = co_await std::move(reapply);
    if (!reapplied) co_return std::unexpected(std::move(reapplied.error()));

    auto inner = ctx.core().lock();
    if (!inner->core_child || ctx.core().shutting_down.load()) {
        co_return std::unexpected(std::string("mihomo exited during startup"));
    }
    inner->status = ready_status();
    co_return std::expected<void, std::string>{};
}

// Why a start step gave up; start_core turns it into the one failure report.
struct StartFailure {
    std::string text;
    std::vector<PortConflict> conflicts;
    // The text is the whole report, not a cause for the template.
    bool whole_report = false;
};

template <class T = void>
using Step = std::expected<T, StartFailure>;

StartFailure failure(std::string text) { return StartFailure{std::move(text), {}}; }

// The account's subscription reason, when there is one, replaces the configuration with the
// direct one and becomes the notice. Answers whether a running core must restart at once (the
// replaced configuration had nodes).
Step<bool> apply_subscription_reason(const CoreContext& ctx) {
    const auto reason = ctx.subscription_reason();
    if (!reason) return false;
    const bool had_nodes = subscription::config_has_nodes(ctx.config_path);
    if (auto written = subscription::write_direct_config(ctx.config_path, ctx.secret->get()); !written) {
        return std::unexpected(failure(written.error()));
    }
    ctx.set_subscription_notice(*reason);
    return had_nodes;
}

// Takes the connection down and stops the core; both are tried whatever the other answers.
asio::awaitable<Step<>> disconnect_and_stop(CoreContext ctx, bool keep_connection) {
    if (keep_connection) {
        // A failed core is gone already; the page is not shown an idle core on the way back.
        if (!ctx.core().lock()->core_child) co_return Step<>{};
        auto stop = stop_core_and_wait(ctx);
        if (auto stopped = co_await std::move(stop); !stopped) co_return std::unexpected(failure(stopped.error()));
        co_return Step<>{};
    }
    auto disconnect = ctx.disconnect();
    auto disconnected = co_await std::move(disconnect);
    auto stop = stop_core_and_wait(ctx);
    auto stopped = co_await std::move(stop);
    if (!disconnected && !stopped) {
        co_return std::unexpected(
            failure(fmt::format("{}; stop also failed: {}", disconnected.error(), stopped.error())));
    }
    if (!stopped) co_return std::unexpected(failure(stopped.error()));
    if (!disconnected) co_return std::unexpected(failure(disconnected.error()));
    co_return Step<>{};
}

// What every attempt starts from: the configuration (the direct one when there is none) with
// its cached DNS, the listeners it asks for and the GeoIP database beside it.
struct PreparedCore {
    std::string config_file;
    std::string data_folder;
    std::vector<clash_ports::CoreListener> listeners;
};

Step<PreparedCore> prepare_core_files(const CoreContext& ctx) {
    PreparedCore prepared;
    prepared.config_file = path_text(ctx.config_path);
    prepared.data_folder = path_text(ctx.data_dir);

    std::error_code exists_error;
    (void)std::filesystem::status(ctx.config_path, exists_error);
    if (exists_error) {
        if (auto written = subscription::write_direct_config(ctx.config_path, ctx.secret->get()); !written) {
            return std::unexpected(failure(written.error()));
        }
    }
    // One read and parse serves the DNS step and the key check: a big subscription's parse is
    // most of a start's own work.
    auto cached = subscription::read_cached_subscription_with_dns(ctx.config_path);
    if (!cached) return std::unexpected(failure(cached.error()));
    auto parsed = check_core_config(std::move(cached->document));
    if (!parsed) return std::unexpected(failure(parsed.error()));
    auto listeners = clash_ports::collect_listeners(*parsed);
    if (!listeners) return std::unexpected(failure(listeners.error()));
    prepared.listeners = std::move(*listeners);

    install_geoip_db(ctx.app, prepared.data_folder);
    return prepared;
}

// Kills stale cores of this data folder and configuration; pauses when one was killed. A
// failed clean-up is only logged.
asio::awaitable<Step<>> clean_orphan_cores(const PreparedCore& prepared, const StartCoreOptions& options) {
    auto job = [data_folder = prepared.data_folder, config_file = prepared.config_file] {
        return orphan_cleanup_task(data_folder, config_file);
    };
    std::expected<bool, std::string> cleaned;
    try {
        cleaned = co_await rt::blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(failure(e.what()));
    }
    if (!cleaned) {
        log::get(kLogTarget)->warn("{}", cleaned.error());
    } else if (*cleaned) {
        auto pause = rt::sleep_for(options.pause);
        co_await std::move(pause);
    }
    co_return Step<>{};
}

// No attempt can start a core that is not there, nor would a retry find one: that start ends
// at once and says where the core was looked for. Other lookup failures take the attempts'
// path, each attempt looking again.
Step<> require_installed_core() {
    auto found = process::find_sidecar(kCoreProgram);
    if (found || !found.error().missing) return {};
    return std::unexpected(StartFailure{missing_core_report(*found.error().missing), {}, true});
}

// Publishes "starting" for `attempt` and checks the ports (the full preflight on the first).
asio::awaitable<Step<>> begin_attempt(CoreContext ctx, const PreparedCore& prepared, std::uint32_t attempt) {
    if (ctx.core().shutting_down.load()) co_return std::unexpected(failure(std::string(kShuttingDown)));
    {
        auto inner = ctx.core().lock();
        inner->status = starting_status();
    }
    emit_core_status(ctx);
    log::get(kLogTarget)->info("mihomo startup attempt {}/{}", attempt, kStartAttempts);

    auto inspect = [copy = prepared.listeners, attempt]() mutable {
        return port_inspection_task(std::move(copy), attempt);
    };
    std::expected<void, clash_ports::PortCheckError> ports;
    try {
        ports = co_await rt::blocking(std::move(inspect));
    } catch (const std::exception& e) {
        co_return std::unexpected(failure(fmt::format("Port inspection task failed: {}", e.what())));
    }
    if (!ports) {
        co_return std::unexpected(StartFailure{std::move(ports.error().message), std::move(ports.error().conflicts)});
    }
    co_return Step<>{};
}

// After a ready attempt: the configuration becomes the current profile (a core whose profile
// cannot be saved is stopped again), then "mihomo-status" and "mihomo-ready" go out.
asio::awaitable<Step<>> finish_ready(CoreContext ctx, const PreparedCore& prepared) {
    auto settings = config::load_settings_json(ctx.data_dir);
    settings["currentProfile"] = prepared.config_file;
    if (auto saved = config::save_settings_json(ctx.data_dir, settings); !saved) {
        auto stop_again = stop_core_and_wait(ctx);
        auto stopped_again = co_await std::move(stop_again);
        if (!stopped_again) co_return std::unexpected(failure(stopped_again.error()));
        co_return std::unexpected(failure(saved.error()));
    }
    emit_core_status(ctx);
    try {
        ctx.app.emit("mihomo-ready", nlohmann::json(true));
    } catch (const std::exception&) {
        // The core runs; a lost announcement does not change that.
    }
    co_return Step<>{};
}

// After a failed attempt: its text with the output tail (once), and the failed core stopped.
// Answers the text to keep, or the failure that ends the start.
asio::awaitable<Step<std::string>> end_failed_attempt(CoreContext ctx, std::string text) {
    if (text.find(kTailMarker) == std::string::npos) {
        auto inner = ctx.core().lock();
        text = core_diagnostics::with_core_output_tail(inner->recent_output, text);
    }
    auto stop_failed = stop_core_and_wait(ctx);
    auto stopped_failed = co_await std::move(stop_failed);
    if (!stopped_failed) {
        co_return std::unexpected(
            failure(fmt::format("{}\nStopping the failed core also failed: {}", text, stopped_failed.error())));
    }
    co_return text;
}

}  // namespace

std::string missing_core_report(const process::SidecarMissing& missing) {
    if (!missing.searched_path) {
        const std::string expected = path_text(missing.expected);
        return fmt::format(
            "The mihomo core is not installed.\nLooked for {}.\nInstall the mihomo core as {}, then retry.", expected,
            expected);
    }
    // An installed program: the name stands in quotes, which the page's wording leaves alone.
    const std::string name = "\"" + missing.file_name + "\"";
    std::vector<std::string> looked;
    for (const auto& local : missing.local_files) looked.push_back(path_text(local));
    if (missing.path_folders.empty()) {
        looked.push_back(name + " on PATH, which names no folder");
    } else {
        std::string folders;
        for (const auto& folder : missing.path_folders) folders += (folders.empty() ? "" : ", ") + path_text(folder);
        looked.push_back(fmt::format("{} in the folders on PATH ({})", name, folders));
    }
    std::string looked_text;
    for (const auto& place : looked) looked_text += place + ", ";
    looked_text += "then " + path_text(missing.expected);

    if (missing.local_files.empty()) {
        return fmt::format(
            "The mihomo core is not installed.\nLooked for {}.\nInstall {} as {} or in a folder on PATH, "
            "then retry.",
            looked_text, name, path_text(missing.expected));
    }
    std::string install = fmt::format("Install {} as {} for every user", name, path_text(missing.local_files[0]));
    if (missing.local_files.size() > 1)
        install += fmt::format(" or as {} for you alone", path_text(missing.local_files[1]));
    return fmt::format(
        "The mihomo core is not installed, and Debian does not package it.\nLooked for {}.\n{}, or in a "
        "folder on PATH, then retry.",
        looked_text, install);
}

std::expected<bool, std::string> orphan_cleanup_task(std::string data_folder, std::string config_file) {
    return clash_process::cleanup_orphan_cores(data_folder, config_file);
}

std::expected<void, clash_ports::PortCheckError> port_inspection_task(std::vector<clash_ports::CoreListener> listeners,
                                                                      std::uint32_t attempt) {
    if (attempt == 1) return clash_ports::preflight_ports(listeners);
    return clash_ports::recheck_ports(listeners);
}

asio::awaitable<std::expected<void, std::string>> start_core(CoreContext ctx, StartCoreOptions options) {
    using Result = std::expected<void, std::string>;
    auto fail = [&ctx](StartFailure failed) {
        return Result(
            std::unexpected(report_start_failure(ctx, failed.text, std::move(failed.conflicts), failed.whole_report)));
    };

    auto cleanup = await_startup_proxy_cleanup(ctx);
    co_await std::move(cleanup);

    if (ctx.core().shutting_down.load()) co_return fail(failure(std::string(kShuttingDown)));

    auto restart_at_once = apply_subscription_reason(ctx);
    if (!restart_at_once) co_return fail(std::move(restart_at_once.error()));
    if (!*restart_at_once && core_status_snapshot(ctx.core()).ready) {
        auto probe = probe_core(ctx.secret->get());
        auto probed = co_await std::move(probe);
        // A failed probe only means the core is restarted; its text is not kept.
        if (probed) co_return Result{};
    }

    auto take_down = disconnect_and_stop(ctx, options.keep_connection);
    if (auto down = co_await std::move(take_down); !down) co_return fail(std::move(down.error()));
    auto prepared = prepare_core_files(ctx);
    if (!prepared) co_return fail(std::move(prepared.error()));
    auto clean = clean_orphan_cores(*prepared, options);
    if (auto cleaned = co_await std::move(clean); !cleaned) co_return fail(std::move(cleaned.error()));
    if (auto installed = require_installed_core(); !installed) co_return fail(std::move(installed.error()));

    std::string last_error;
    for (std::uint32_t attempt = 1; attempt <= kStartAttempts; ++attempt) {
        auto begin = begin_attempt(ctx, *prepared, attempt);
        if (auto begun = co_await std::move(begin); !begun) co_return fail(std::move(begun.error()));

        auto run = run_attempt(ctx, prepared->data_folder, prepared->config_file, options);
        auto outcome = co_await std::move(run);
        if (outcome) {
            auto finish = finish_ready(ctx, *prepared);
            auto finished = co_await std::move(finish);
            if (!finished) co_return fail(std::move(finished.error()));
            co_return Result{};
        }

        auto end = end_failed_attempt(ctx, std::move(outcome.error()));
        auto ended = co_await std::move(end);
        if (!ended) co_return fail(std::move(ended.error()));
        last_error = std::move(*ended);
        if (attempt < kStartAttempts) {
            auto pause = rt::sleep_for(options.pause);
            co_await std::move(pause);
        }
    }
    co_return fail(failure(fmt::format("mihomo failed to start after {} attempts: {}", kStartAttempts, last_error)));
}

}  // namespace velq::clash
