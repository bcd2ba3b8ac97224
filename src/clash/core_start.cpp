#include "clash/core_start.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "clash/core_config.hpp"
#include "clash/core_process.hpp"
#include "clash/core_state.hpp"
#include "clash/probe.hpp"
#include "clash/startup_cleanup.hpp"
#include "clash_process/clash_process.hpp"
#include "commands/connection.hpp"
#include "config/app_state.hpp"
#include "core_diagnostics/core_output.hpp"
#include "framework/files.hpp"
#include "framework/logging.hpp"
#include "framework/qt/app.hpp"
#include "framework/runtime/clock.hpp"
#include "framework/runtime/runtime.hpp"
#include "framework/runtime/timeout.hpp"
#include "framework/text.hpp"
#include "lib/interim.hpp"
#include "proxy_mode/app.hpp"
#include "proxy_mode/context.hpp"
#include "proxy_mode/mode_switch.hpp"
#include "subscription/core_config.hpp"
#include "subscription/update_guards.hpp"

namespace velq::clash {

namespace asio = boost::asio;
using records::PortConflict;

namespace {

constexpr std::string_view kShuttingDown = "application is shutting down";
constexpr std::string_view kTailMarker = "Recent mihomo output:";

// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) { return text::from_utf8_lossy(files::path_to_utf8(path)); }

// The signed-in account's reason, computed while its user lock is held; none without a user.
std::optional<std::string> registered_account_reason(const shell::Application& app) {
    auto* auth = app.try_fetch<lib::AuthState>();
    if (auth == nullptr) return std::nullopt;
    std::lock_guard lock(auth->user_mutex);
    if (!auth->user) return std::nullopt;
    return subscription::check_subscription_availability(*auth->user);
}

// The one failure report: redacted as a whole, stored with a fresh error number, logged,
// emitted and answered.
std::string report_start_failure(const shell::Application& app, std::string_view text,
                                 std::vector<PortConflict> conflicts) {
    auto& state = app.fetch<config::AppState>();
    const std::string secret = state.secret.get();
    const std::string filled =
        fmt::format(fmt::runtime(kStartFailureTemplate), text, path_text(state.config_path), path_text(state.data_dir));
    std::string report = core_diagnostics::redact_core_output(filled, secret);
    const auto error_id = next_error_id();
    {
        auto inner = state.core_state.lock();
        records::CoreStatus failed;
        failed.error = report;
        failed.conflicts = std::move(conflicts);
        failed.error_id = error_id;
        inner->status = std::move(failed);
    }
    log::get(kLogTarget)->error("mihomo startup failed: {}", report);
    emit_core_status(app);
    return report;
}

proxy_mode::ModeContext mode_context(const shell::Application& app, const config::AppState& state,
                                     std::string secret, const StartCoreOptions& options) {
    proxy_mode::ModeContext ctx;
    ctx.data_dir = state.data_dir;
    ctx.config_path = state.config_path;
    ctx.secret = std::move(secret);
    ctx.emit_json = [app](std::string_view event, std::string payload) { app.emit_json(event, std::move(payload)); };
    if (options.refresh_tray_nodes) {
        ctx.refresh_tray_nodes = [app, refresh = options.refresh_tray_nodes](std::string_view mode) {
            refresh(app, mode);
        };
    }
    return ctx;
}

// One attempt after its port check: spawn, readiness under the deadline, the saved mode, the
// final check. Answers the attempt's failure text.
asio::awaitable<std::expected<void, std::string>> run_attempt(shell::Application app, std::string secret,
                                                              std::string data_folder, std::string config_file,
                                                              StartCoreOptions options) {
    auto& state = app.fetch<config::AppState>();
    if (auto spawned = spawn_core(app, std::move(data_folder), std::move(config_file)); !spawned) {
        co_return std::unexpected(std::move(spawned.error()));
    }

    std::string last_check;
    auto wait = wait_core_ready(app, secret, last_check);
    const rt::Clock::duration deadline = options.readiness_deadline;
    auto limited = rt::with_timeout(std::move(wait), deadline);
    auto waited = co_await std::move(limited);
    if (!waited) {
        co_return std::unexpected(fmt::format(
            "mihomo API/proxy listeners did not become ready within 15 seconds. Last readiness check: {}", last_check));
    }
    if (!*waited) co_return std::unexpected(std::move(waited->error()));

    auto ctx = mode_context(app, state, secret, options);
    auto reapply = proxy_mode::reapply_saved_proxy_mode(std::move(ctx));
    auto reapplied = co_await std::move(reapply);
    if (!reapplied) co_return std::unexpected(std::move(reapplied.error()));

    auto inner = state.core_state.lock();
    if (!inner->core_child || state.core_state.shutting_down.load()) {
        co_return std::unexpected(std::string("mihomo exited during startup"));
    }
    inner->status = ready_status();
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<bool, std::string> orphan_cleanup_task(std::string data_folder, std::string config_file) {
    return clash_process::cleanup_orphan_cores(data_folder, config_file);
}

std::expected<void, clash_ports::PortCheckError> port_inspection_task(std::vector<clash_ports::CoreListener> listeners,
                                                                      std::uint32_t attempt) {
    if (attempt == 1) return clash_ports::preflight_ports(listeners);
    return clash_ports::recheck_ports(listeners);
}

asio::awaitable<std::expected<void, std::string>> start_core(shell::Application app, StartCoreOptions options) {
    using Result = std::expected<void, std::string>;
    const auto logger = log::get(kLogTarget);
    auto fail = [&app](std::string_view text, std::vector<PortConflict> conflicts = {}) {
        return Result(std::unexpected(report_start_failure(app, text, std::move(conflicts))));
    };

    auto cleanup = await_startup_proxy_cleanup(app);
    co_await std::move(cleanup);

    auto& state = app.fetch<config::AppState>();
    if (state.core_state.shutting_down.load()) co_return fail(kShuttingDown);
    const std::string secret = state.secret.get();

    const auto reason =
        options.subscription_reason ? options.subscription_reason(app) : registered_account_reason(app);
    bool restart_at_once = false;
    if (reason) {
        const bool had_nodes = subscription::config_has_nodes(state.config_path);
        if (auto written = subscription::write_direct_config(state.config_path, secret); !written) {
            co_return fail(written.error());
        }
        state.subscription_notice.set(*reason);
        restart_at_once = had_nodes;
    }

    if (!restart_at_once && core_status_snapshot(state.core_state).ready) {
        auto probe = probe_core(secret);
        auto probed = co_await std::move(probe);
        // A failed probe only means the core is restarted; its text is not kept.
        if (probed) co_return Result{};
    }

    auto disconnect = commands::disconnect_proxy(app);
    auto disconnected = co_await std::move(disconnect);
    auto stop = stop_core_and_wait(app);
    auto stopped = co_await std::move(stop);
    if (!disconnected && !stopped) {
        co_return fail(fmt::format("{}; stop also failed: {}", disconnected.error(), stopped.error()));
    }
    if (!stopped) co_return fail(stopped.error());
    if (!disconnected) co_return fail(disconnected.error());

    const std::string config_file = path_text(state.config_path);
    const std::string data_folder = path_text(state.data_dir);

    std::error_code exists_error;
    (void)std::filesystem::status(state.config_path, exists_error);
    if (exists_error) {
        if (auto written = subscription::write_direct_config(state.config_path, secret); !written) {
            co_return fail(written.error());
        }
    }
    if (auto dns = subscription::ensure_cached_subscription_dns(state.config_path); !dns) {
        co_return fail(dns.error());
    }
    auto parsed = load_core_config(config_file);
    if (!parsed) co_return fail(parsed.error());
    auto listeners = clash_ports::collect_listeners(*parsed);
    if (!listeners) co_return fail(listeners.error());

    install_geoip_db(app, data_folder);

    {
        auto job = [data_folder, config_file] { return orphan_cleanup_task(data_folder, config_file); };
        std::expected<bool, std::string> cleaned;
        try {
            cleaned = co_await rt::blocking(std::move(job));
        } catch (const std::exception& e) {
            co_return fail(e.what());
        }
        if (!cleaned) {
            logger->warn("{}", cleaned.error());
        } else if (*cleaned) {
            auto pause = rt::sleep_for(options.pause);
            co_await std::move(pause);
        }
    }

    std::string last_error;
    for (std::uint32_t attempt = 1; attempt <= kStartAttempts; ++attempt) {
        if (state.core_state.shutting_down.load()) co_return fail(kShuttingDown);
        {
            auto inner = state.core_state.lock();
            inner->status = starting_status();
        }
        emit_core_status(app);
        logger->info("mihomo startup attempt {}/{}", attempt, kStartAttempts);

        auto inspect = [copy = *listeners, attempt]() mutable { return port_inspection_task(std::move(copy), attempt); };
        std::expected<void, clash_ports::PortCheckError> ports;
        try {
            ports = co_await rt::blocking(std::move(inspect));
        } catch (const std::exception& e) {
            co_return fail(fmt::format("Port inspection task failed: {}", e.what()));
        }
        if (!ports) co_return fail(ports.error().message, std::move(ports.error().conflicts));

        auto run = run_attempt(app, secret, data_folder, config_file, options);
        auto outcome = co_await std::move(run);
        if (outcome) {
            auto settings = config::load_settings_json(app);
            settings["currentProfile"] = config_file;
            if (auto saved = config::save_settings_json(app, settings); !saved) {
                auto stop_again = stop_core_and_wait(app);
                auto stopped_again = co_await std::move(stop_again);
                if (!stopped_again) co_return fail(stopped_again.error());
                co_return fail(saved.error());
            }
            emit_core_status(app);
            try {
                app.emit("mihomo-ready", nlohmann::json(true));
            } catch (const std::exception&) {
                // The core runs; a lost announcement does not change that.
            }
            co_return Result{};
        }

        std::string text = std::move(outcome.error());
        if (text.find(kTailMarker) == std::string::npos) {
            auto inner = state.core_state.lock();
            text = core_diagnostics::with_core_output_tail(inner->recent_output, text);
        }
        last_error = std::move(text);
        auto stop_failed = stop_core_and_wait(app);
        auto stopped_failed = co_await std::move(stop_failed);
        if (!stopped_failed) {
            co_return fail(fmt::format("{}\nStopping the failed core also failed: {}", last_error,
                                       stopped_failed.error()));
        }
        if (attempt < kStartAttempts) {
            auto pause = rt::sleep_for(options.pause);
            co_await std::move(pause);
        }
    }
    co_return fail(fmt::format("mihomo failed to start after {} attempts: {}", kStartAttempts, last_error));
}

StartCoreOptions app_start_options() {
    StartCoreOptions options;
    options.refresh_tray_nodes = [](const shell::Application& app, std::string_view mode) {
        const auto* hook = app.try_fetch<proxy_mode::TrayRefreshHook>();
        if (hook && hook->refresh_tray_nodes) hook->refresh_tray_nodes(app, mode);
    };
    return options;
}

}  // namespace velq::clash
