/*
 * Drives a mode change on the core as one ordered sequence, with apply_mode at its centre. It
 * reads the saved mode, the profile's groups and the core's proxies, and plans and checks
 * everything before the first write. Then it resets groups, selects the home node, patches the
 * core mode and saves the settings, in that order. switch_proxy_mode and reapply_saved_proxy_mode
 * take the mode lock around that sequence, whereas apply_proxy_mode takes no lock itself. Steps
 * report failure through std::expected, and the first error ends the sequence.
 */
#include "proxy_mode/mode_switch.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/settings.hpp"
#include "framework/http/client.hpp"
#include "framework/logging.hpp"
#include "framework/text.hpp"
#include "proxy_mode/selection.hpp"

namespace velq::proxy_mode {

using records::ProxyMode;
using records::ProxySelection;
using SelectionResult = std::expected<ProxySelection, std::string>;

namespace {

bool all_has_text(const json::Value& all, const std::string& name) {
    for (const json::Value& member : all) {
        // The type is tested first because get_ref throws on a member that is not a string; such
        // members are skipped.
        if (member.is_string() && member.get_ref<const std::string&>() == name) return true;
    }
    return false;
}

std::string proxies_path(const std::string& group) {
    // Encoding keeps a name such as A/B inside one path segment instead of letting its slash split
    // the route.
    return fmt::format("/proxies/{}", http::encode_path_segment(group));
}

void emit_event(const ModeContext& ctx, std::string_view event, std::string payload) {
    // Without a callback the event is dropped. A std::exception thrown by the callback is only
    // logged, so it cannot turn a mode that is already applied and saved into a failed call.
    if (!ctx.emit_json) return;
    try {
        ctx.emit_json(event, std::move(payload));
    } catch (const std::exception& e) {
        log::get(kLogTarget)->debug("emit {} failed: {}", event, e.what());
    }
}

}  // namespace

boost::asio::awaitable<void> close_core_connections(ModeContext ctx) {
    std::string path = "/connections";
    // A failure ends here as a log line, so callers still answer with the result of their own
    // change.
    auto closed = co_await commands::controller_delete(ctx.secret, std::move(path), ctx.target);
    if (!closed) log::get(kLogTarget)->warn("closing connections failed: {}", closed.error());
}

// The function-local static is initialised once even under concurrent first calls, so all callers
// wait on the same mutex.
rt::AsyncMutex& proxy_mode_lock() {
    // Leaked on purpose: tasks may still wait on it while static objects are destroyed.
    static rt::AsyncMutex* lock = new rt::AsyncMutex();
    return *lock;
}

std::expected<std::vector<GroupReset>, std::string> plan_smart_group_resets(
    const std::vector<ConfigGroup>& groups, const json::Value& proxy_map,
    const std::optional<std::string>& main_group) {
    std::vector<GroupReset> resets;
    for (const ConfigGroup& group : groups) {
        // The main group is the selector in smart mode, and select_home_node puts a node into it
        // after the resets; a reset here would only be overwritten.
        if (main_group && group.name == *main_group) continue;
        if (!proxy_map.is_object()) continue;
        auto entry = proxy_map.find(group.name);
        if (entry == proxy_map.end() || group.type.empty()) continue;

        // Lower-casing makes the comparison independent of how the profile spells the type; types
        // other than the three named below get no reset.
        const std::string type = text::ascii_lower(group.type);
        if (type == "url-test" || type == "fallback") {
            // The name stays unset, which is what makes reset_groups send a DELETE instead of a
            // PUT.
            GroupReset reset;
            reset.group = group.name;
            resets.push_back(std::move(reset));
            continue;
        }
        if (type != "select") continue;

        const json::Value* all = nullptr;
        if (entry->is_object()) {
            if (auto found = entry->find("all"); found != entry->end() && found->is_array()) {
                all = &*found;
            }
        }
        // Without the member list the default cannot be checked, so the whole plan fails. No reset
        // has been sent at this point, because apply_mode runs the plan only once it is complete.
        if (!all) return std::unexpected(fmt::format("missing members: {}", group.name));

        // With profile members [x, y] and a core that answers now = y, the group gets a reset to
        // x; with now = x it gets none. A profile group without members takes the core's first
        // entry instead, and a group with neither is skipped.
        std::string fallback;
        if (!group.proxies.empty()) {
            fallback = group.proxies.front();
        } else if (!all->empty() && all->front().is_string()) {
            fallback = all->front().get<std::string>();
        } else {
            continue;
        }
        // The profile's first member may be one the core does not offer in this group. Refusing
        // here keeps such a name out of any request.
        if (!all_has_text(*all, fallback)) {
            return std::unexpected(fmt::format("default proxy unavailable in {}: {}", group.name, fallback));
        }
        // A missing "now", or one that is not text, counts as different from the default, so the
        // reset is still planned.
        if (auto now = entry->find("now");
            now != entry->end() && now->is_string() && now->get_ref<const std::string&>() == fallback) {
            continue;
        }
        GroupReset reset;
        reset.group = group.name;
        reset.name = std::move(fallback);
        resets.push_back(std::move(reset));
    }
    return resets;
}

std::string_view core_mode_text(ProxyMode mode, bool config_has_nodes) {
    // The node test comes first, so even Global gives "Direct" on a config without nodes. With
    // nodes, Smart and Advanced both give "Rule": they differ in what this program does, not in
    // the core's mode.
    if (!config_has_nodes) return "Direct";
    return mode == ProxyMode::Global ? "Global" : "Rule";
}

boost::asio::awaitable<std::expected<void, std::string>> select_group_proxy(ModeContext ctx, std::string group,
                                                                            std::string node) {
    std::string path = proxies_path(group);
    json::Value body = json::Value::object();
    // The node travels in the JSON body, so unlike the group name it needs no path encoding.
    body["name"] = std::move(node);
    co_return co_await commands::controller_put(ctx.secret, std::move(path), std::move(body), ctx.target);
}

namespace {

using Step = std::expected<void, std::string>;

// The core's "proxies" object inside its GET /proxies answer; null when there is none.
const json::Value* proxies_of(const json::Value& answer) {
    if (!answer.is_object()) return nullptr;
    auto found = answer.find("proxies");
    // The pointer refers into `answer`, so the caller must keep that value alive for as long as it
    // uses the result.
    return found != answer.end() && found->is_object() ? &*found : nullptr;
}

// The core's own mode ("Rule", "Global", "Direct") from GET /configs.
boost::asio::awaitable<std::expected<std::string, std::string>> read_core_mode(const ModeContext& ctx) {
    std::string configs_route = "/configs";
    auto configs = co_await commands::controller_get_json(ctx.secret, std::move(configs_route), ctx.target);
    if (!configs) co_return std::unexpected(std::move(configs.error()));
    if (configs->is_object()) {
        if (auto found = configs->find("mode"); found != configs->end() && found->is_string()) {
            co_return found->get<std::string>();
        }
    }
    // Reached when the answer is not an object, or when "mode" is absent or not text. That is an
    // error rather than a default, since save_mode needs a real value to put back.
    co_return std::unexpected(std::string("mihomo returned no mode"));
}

// Puts each group back to its default: a select group gets its first member, the others are
// cleared.
boost::asio::awaitable<Step> reset_groups(const ModeContext& ctx, std::vector<GroupReset> resets) {
    // Requests go out one at a time in plan order. The first failure ends the loop, and the groups
    // after it are not touched.
    for (GroupReset& reset : resets) {
        std::expected<void, std::string> done;
        if (reset.name) {
            done = co_await select_group_proxy(ctx, reset.group, *reset.name);
        } else {
            std::string path = proxies_path(reset.group);
            done = co_await commands::controller_delete(ctx.secret, std::move(path), ctx.target);
        }
        if (!done) co_return std::unexpected(std::move(done.error()));
    }
    co_return Step{};
}

// Puts the chosen home node into the selector, when the selection has one; answers the node.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> select_home_node(
    const ModeContext& ctx, const ProxySelection& selection, ProxyMode previous) {
    // Stays empty when there is no selector, as in advanced mode, and when choose_home_proxy finds
    // no candidate. save_mode then leaves the saved node settings as they were.
    std::optional<std::string> home;
    if (!selection.selector) co_return home;
    const json::Value settings = config::load_settings_json(ctx.data_dir);
    home = choose_home_proxy(selection, settings, previous);
    if (home) {
        auto put = co_await select_group_proxy(ctx, *selection.selector, *home);
        if (!put) co_return std::unexpected(std::move(put.error()));
    }
    co_return home;
}

// Saves the mode (and the home node with its selector); when saving fails the core's previous
// mode is put back and the failure says whether that worked.
boost::asio::awaitable<Step> save_mode(const ModeContext& ctx, ProxyMode mode, const ProxySelection& selection,
                                       const std::optional<std::string>& home, std::string previous_core_mode) {
    // Loaded again instead of reusing the copy from select_home_node: the core was awaited in
    // between, and writing back an older copy would undo settings saved meanwhile.
    json::Value fresh = config::load_settings_json(ctx.data_dir);
    if (home) {
        fresh["currentProxy"] = *home;
        fresh["homeProxy"] = *home;
        // A home node implies a selector, because select_home_node answers early without one, so
        // this dereference holds.
        fresh["currentSelector"] = *selection.selector;
    }
    fresh["proxyMode"] = records::proxy_mode_to_value(mode);
    auto saved = config::save_settings_json(ctx.data_dir, fresh);
    if (saved) co_return Step{};
    auto restored = co_await commands::patch_core_mode(ctx.secret, std::move(previous_core_mode), ctx.target);
    if (restored) {
        co_return std::unexpected(fmt::format("save proxy mode failed (core mode restored): {}", saved.error()));
    }
    co_return std::unexpected(
        fmt::format("save proxy mode failed: {}; restore core mode failed: {}", saved.error(), restored.error()));
}

using SharedAnswer = std::expected<std::shared_ptr<const SelectionAnswer>, std::string>;

// apply_proxy_mode, answering the shared reading of the selection.
boost::asio::awaitable<SharedAnswer> apply_mode(ModeContext ctx, ProxyMode mode) {
    // Must be read before save_mode overwrites it: choose_home_proxy decides differently when the
    // mode being left is Advanced.
    const ProxyMode previous = load_saved_proxy_mode(ctx.data_dir);

    const std::shared_ptr<const ProfileReading> profile = read_active_profile(ctx.profile_reader(), ctx.data_dir,
                                                                              ctx.config_path);
    if (!profile->groups) co_return std::unexpected(profile->groups.error());
    const std::vector<ConfigGroup>& groups = *profile->groups;

    // The kept reading: a core just started was read whole by its readiness probe a moment ago.
    auto reply = co_await commands::controller_get_proxies(ctx.secret, ctx.target);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Points into the answer that `reply` shares. `reply` lives in the coroutine frame until the
    // end, so the pointer survives the awaits below.
    const json::Value* proxies = proxies_of(**reply);
    if (!proxies) co_return std::unexpected(std::string("mihomo returned no proxies"));

    // Names are all the choice of a home node needs; the answer is read afresh at the end.
    const ProxySelection selection = build_proxy_selection_by_name(mode, groups, *proxies);
    if (auto checked = check_smart_selector(selection, *proxies); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    // Stays empty outside smart mode, which makes the reset_groups call below a no-op.
    std::vector<GroupReset> resets;
    if (mode == ProxyMode::Smart) {
        auto planned = plan_smart_group_resets(groups, *proxies, selection.main_group);
        if (!planned) co_return std::unexpected(std::move(planned.error()));
        resets = std::move(*planned);
    }

    // The last read before the first write: a failure up to here leaves the core as it was. The
    // value must be taken before patch_core_mode, or save_mode would restore the new mode instead
    // of the old one.
    auto previous_core_mode = co_await read_core_mode(ctx);
    if (!previous_core_mode) co_return std::unexpected(std::move(previous_core_mode.error()));
    if (auto reset = co_await reset_groups(ctx, std::move(resets)); !reset) {
        co_return std::unexpected(std::move(reset.error()));
    }
    // Runs after the resets, so the group defaults are in place before the selector is pointed at
    // the home node.
    auto home = co_await select_home_node(ctx, selection, previous);
    if (!home) co_return std::unexpected(std::move(home.error()));

    std::string core_mode(core_mode_text(mode, ctx.profile_reader().read(ctx.config_path)->has_nodes));
    auto patched = co_await commands::patch_core_mode(ctx.secret, std::move(core_mode), ctx.target);
    if (!patched) co_return std::unexpected(std::move(patched.error()));
    // The old core mode can be moved away here, since nothing after this step can ask for it to be
    // restored.
    if (auto saved = co_await save_mode(ctx, mode, selection, *home, std::move(*previous_core_mode)); !saved) {
        co_return std::unexpected(std::move(saved.error()));
    }

    // Read before the tray is told: its refresh then finds this reading kept instead of building
    // the same one beside it, a whole node list at a time.
    SharedAnswer answer = co_await current_selection_answer(ctx);
    // The mode is applied and saved by now, so the tray and the web interface are told even when
    // the reading above failed. That failure still reaches the caller through `answer`.
    const std::string_view name = records::proxy_mode_name(mode);
    log::get(kLogTarget)->info("proxy mode {} applied", name);
    ctx.refresh_tray_nodes(name);
    emit_event(ctx, "proxy-mode-changed", records::proxy_mode_to_json(mode));
    co_return answer;
}

}  // namespace

boost::asio::awaitable<SelectionResult> apply_proxy_mode(ModeContext ctx, ProxyMode mode) {
    auto answer = co_await apply_mode(std::move(ctx), mode);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Copies the selection out, because the shared answer is const and may also be kept for later
    // readers.
    co_return (*answer)->selection;
}

boost::asio::awaitable<SelectionResult> switch_proxy_mode(ModeContext ctx, ProxyMode mode) {
    auto guard = co_await proxy_mode_lock().lock();
    // `ctx` is copied here and moved only in the next step, which still needs it. The guard lives
    // until the coroutine ends, so no other mode or node change can slip in between applying and
    // closing.
    auto applied = co_await apply_proxy_mode(ctx, mode);
    // Connections are closed only after success; a failed switch leaves the open ones running.
    if (applied) co_await close_core_connections(std::move(ctx));
    co_return applied;
}

boost::asio::awaitable<SharedAnswer> reapply_saved_proxy_mode(ModeContext ctx) {
    auto guard = co_await proxy_mode_lock().lock();
    // Read under the lock, so a switch that finished while this call was waiting is the one
    // applied again, not the mode it replaced.
    const ProxyMode mode = load_saved_proxy_mode(ctx.data_dir);
    co_return co_await apply_mode(std::move(ctx), mode);
}

}  // namespace velq::proxy_mode
