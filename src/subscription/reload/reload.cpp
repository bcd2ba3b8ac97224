/*
 * Carries a changed config.yaml into the core by way of the settings file and the controller's
 * HTTP interface. A reload settles which profile counts, has the core load it by path, sets the
 * mode and only then selects group members, because the saved choices are matched against the
 * groups of the configuration just loaded. The direct-only fallback takes another path: it writes
 * the file, takes the connection and the core down and starts the core anew. A failed step ends a
 * reload at once, while the fallback attempts its whole teardown and joins the errors afterwards.
 */
#include "subscription/reload/reload.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clash/core_events.hpp"
#include "clash/core_process.hpp"
#include "clash/core_start.hpp"
#include "clash/state/core_state.hpp"
#include "commands/controller/controller.hpp"
#include "config/settings.hpp"
#include "core_diagnostics/core_output.hpp"
#include "framework/http/client.hpp"
#include "framework/text.hpp"
#include "proxy_mode/groups.hpp"
#include "subscription/core_config.hpp"
#include "subscription/validate/validate.hpp"

namespace velq::subscription {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Outcome = std::expected<void, std::string>;

namespace {

// Takes the context by value, so apply_direct_fallback still has its own copy to report a failure
// with after the start.
asio::awaitable<Outcome> start_core_with_defaults(clash::CoreContext ctx) {
    auto starting = clash::start_core(std::move(ctx));
    co_return co_await std::move(starting);
}

// The text goes into JSON, which must be UTF-8, while a file name may hold other bytes; nlohmann's
// dump throws on such bytes by default.
std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.string()); }

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Links are followed, so a link to a regular file counts.
bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

GroupChoice make_group_choice(const std::string& group_name, const std::string& member) { return {group_name, member}; }

// A missing key or a wrong type gives no choice rather than an error, so one odd group costs only
// its own selection. Example: a saved group with "now" = "B" gives {group, "B"} when the current
// "all" is ["A", "B"], and nothing when it is ["A", "C"], since that member is no longer there to
// select.
std::optional<GroupChoice> saved_selector_choice(const json::Value& current_proxies, const std::string& group_name,
                                                 const json::Value& saved_group) {
    // The type is tested before get_ref, which throws when the value is not a string.
    auto is_selector = [](const json::Value& group) {
        if (!group.is_object()) return false;
        auto type = group.find("type");
        return type != group.end() && type->is_string() && type->get_ref<const std::string&>() == "Selector";
    };
    if (!is_selector(saved_group)) return std::nullopt;
    if (!current_proxies.is_object()) return std::nullopt;
    auto groups = current_proxies.find("proxies");
    if (groups == current_proxies.end() || !groups->is_object()) return std::nullopt;
    auto current = groups->find(group_name);
    if (current == groups->end() || !is_selector(*current)) return std::nullopt;
    auto now = saved_group.find("now");
    if (now == saved_group.end() || !now->is_string()) return std::nullopt;
    const std::string& member = now->get_ref<const std::string&>();
    auto all = current->find("all");
    if (all == current->end() || !all->is_array()) return std::nullopt;
    for (const auto& entry : *all) {
        if (entry.is_string() && entry.get_ref<const std::string&>() == member) {
            return make_group_choice(group_name, member);
        }
    }
    return std::nullopt;
}

// The current groups are read first, so an unreachable controller is a failure even when nothing
// was saved. Saved data that is not an object, or has no "proxies" object, counts as nothing to
// restore and succeeds.
asio::awaitable<Outcome> restore_group_selections(std::string secret, json::Value saved_proxies) {
    auto reading = commands::controller_get_json(secret, "/proxies");
    auto current = co_await std::move(reading);
    if (!current) co_return Outcome(std::unexpected(std::move(current.error())));
    if (!saved_proxies.is_object()) co_return Outcome{};
    auto saved = saved_proxies.find("proxies");
    if (saved == saved_proxies.end() || !saved->is_object()) co_return Outcome{};

    // The map keeps its keys in byte order, so the choices come out in that order.
    std::vector<GroupChoice> choices;
    for (const auto& [name, group] : saved->items()) {
        if (auto choice = saved_selector_choice(*current, name, group)) choices.push_back(std::move(*choice));
    }
    for (auto& [group, member] : choices) {
        // The nested braces make nlohmann build an object from the key and value: {"name": "B"},
        // not an array.
        json::Value body = {{"name", member}};
        // A group name is free text. Unencoded, a name such as "A/B" would be read as two path
        // segments and address something else.
        const std::string path = fmt::format("/proxies/{}", http::encode_path_segment(group));
        auto putting = commands::controller_put(secret, path, std::move(body));
        // Groups already selected stay selected; nothing is undone when a later one fails.
        if (auto put = co_await std::move(putting); !put) co_return Outcome(std::unexpected(std::move(put.error())));
    }
    co_return Outcome{};
}

asio::awaitable<Outcome> reload_core_config(clash::CoreContext ctx, bool was_ready, bool manual, bool rollback,
                                            std::string saved_mode, json::Value saved_proxies) {
    // Decided before the settings are read: the core was not running before the update, so there
    // is no earlier running state to load back into it.
    if (rollback && !was_ready) {
        if (!manual) co_return Outcome{};
        // The manual update started this core; the rollback takes that start back.
        auto stopping = clash::stop_core_and_wait(ctx);
        co_return co_await std::move(stopping);
    }

    // In a rollback these settings are only read, because the restored file already names the
    // profile to go back to.
    auto settings = config::load_settings_json(ctx.data_dir);
    if (!rollback) {
        // Saved before the core is touched, so a load or start that fails later still leaves the
        // settings naming config.yaml.
        settings["currentProfile"] = path_text(ctx.config_path);
        if (auto saved = config::save_settings_json(ctx.data_dir, settings); !saved) co_return saved;
    }
    if (!was_ready) {
        // Only a manual update starts a core; the hourly one leaves a stopped core stopped. Nor
        // is there one to start before a core is installed: the new configuration waits for it.
        if (!manual || !core_installed()) co_return Outcome{};
        co_return co_await start_core_with_defaults(ctx);
    }

    // config.yaml is the profile unless the settings name a regular file. If they name one that
    // has since been deleted, config.yaml is loaded instead of failing on the old path.
    fs::path profile = ctx.config_path;
    if (auto current = settings.find("currentProfile"); current != settings.end() && current->is_string()) {
        const fs::path named(current->get<std::string>());
        if (names_regular_file(named)) profile = named;
    }
    const std::string secret = ctx.secret->get();
    json::Value body = {{"path", path_text(profile)}};
    auto loading = commands::controller_put(secret, "/configs?force=true", std::move(body));
    if (auto loaded = co_await std::move(loading); !loaded) co_return loaded;

    // A rollback sends the mode handed in by the caller instead of re-applying the saved one. The
    // mode goes first and the group choices last, as in the forward path.
    if (rollback) {
        auto patching = commands::patch_core_mode(secret, saved_mode);
        if (auto patched = co_await std::move(patching); !patched) co_return patched;
        co_return co_await restore_group_selections(secret, std::move(saved_proxies));
    }

    auto reapplying = ctx.reapply_saved_mode();
    if (auto reapplied = co_await std::move(reapplying); !reapplied) co_return reapplied;
    // Smart and global mode set their own groups; advanced mode gets the user's choices back.
    if (proxy_mode::load_saved_proxy_mode(ctx.data_dir) == records::ProxyMode::Advanced) {
        co_return co_await restore_group_selections(secret, std::move(saved_proxies));
    }
    co_return Outcome{};
}

asio::awaitable<std::expected<bool, std::string>> apply_direct_fallback(clash::CoreContext ctx, std::string reason,
                                                                        SessionGate session) {
    // Taken before the teardown: once the core is stopped, the snapshot could no longer tell
    // whether to start it again.
    const bool was_ready = clash::core_status_snapshot(ctx.core()).ready;
    // One copy serves both the redaction of the notice and the written configuration, so the two
    // cannot use different secrets.
    const std::string secret = ctx.secret->get();
    // Starts out as success and is set only inside the gate, so it means nothing until
    // run_if_current has answered true.
    Outcome written;
    // The notice first, so the interface learns the reason even when the rest fails; both only
    // for a session that is still current.
    if (!session.run_if_current([&] {
            ctx.set_subscription_notice(core_diagnostics::redact_core_output(reason, secret));
            written = write_direct_config(ctx.config_path, secret);
        })) {
        co_return false;
    }
    // Runs even when the write failed. Both results are kept, so a failed disconnect does not
    // prevent the stop.
    auto disconnecting = ctx.disconnect();
    auto disconnected = co_await std::move(disconnecting);
    auto stopping = clash::stop_core_and_wait(ctx);
    auto stopped = co_await std::move(stopping);

    std::optional<std::string> cleanup;
    if (!disconnected && !stopped) {
        cleanup = fmt::format("{}; stop also failed: {}", disconnected.error(), stopped.error());
    } else if (!disconnected) {
        cleanup = disconnected.error();
    } else if (!stopped) {
        cleanup = stopped.error();
    }
    // The write's error leads when there is one. With W from the write and only the stop failing
    // with S, the text is "W; cleanup also failed: S"; without a write error it is the cleanup
    // text alone, or none.
    std::optional<std::string> failure;
    if (!written && cleanup) {
        failure = fmt::format("{}; cleanup also failed: {}", written.error(), *cleanup);
    } else if (!written) {
        failure = written.error();
    } else {
        failure = cleanup;
    }

    // From here on each step runs only while nothing has failed, so the core is not started on a
    // profile that could not be written or recorded.
    if (!failure) {
        auto settings = config::load_settings_json(ctx.data_dir);
        settings["currentProfile"] = path_text(ctx.config_path);
        if (auto saved = config::save_settings_json(ctx.data_dir, settings); !saved) failure = saved.error();
    }
    if (!failure && was_ready) {
        if (auto started = co_await start_core_with_defaults(ctx); !started) failure = started.error();
    }
    if (!failure) {
        ctx.app.emit_json("subscription-updated", "null");
        co_return true;
    }
    // A failed start has recorded itself already; record anything else once.
    if (clash::core_status_snapshot(ctx.core()).error != *failure) clash::report_core_error(ctx, *failure);
    co_return std::unexpected(std::move(*failure));
}

}  // namespace velq::subscription
