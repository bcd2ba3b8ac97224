/*
 * Builds the picture of which nodes a mode offers and which one is selected, from the profile's
 * groups and the core's proxy map. plan_selection finds the selector and its member names; the two
 * builders differ only in how much they put into each node. current_selection_answer feeds this
 * with live data and keeps the last result, reusing it while the reply, the profile reading and
 * the mode are all unchanged. choose_home_proxy and check_smart_selector work on a finished
 * selection and send nothing to the core.
 */
#include "proxy_mode/selection.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/text.hpp"

namespace velq::proxy_mode {

using records::ProxyMode;
using records::ProxySelection;

namespace {

// Absent, wrongly typed and non-object input all give nullopt, so callers can compare or chain the
// result without checking the JSON first.
std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

namespace {

// The main group with its concrete members, so that smart mode need not look them up again.
struct MainGroup {
    std::string name;
    std::vector<std::string> members;
};

// The group with the most concrete members wins. It must be a select group in the profile and a
// "Selector" in the core's map, so a group known to one side alone does not count.
std::optional<MainGroup> main_group_of(const std::vector<ConfigGroup>& groups, const json::Value& proxy_map) {
    if (groups.empty() || !proxy_map.is_object() || proxy_map.empty()) return std::nullopt;
    std::optional<MainGroup> best;
    for (const ConfigGroup& group : groups) {
        auto entry = proxy_map.find(group.name);
        if (entry == proxy_map.end()) continue;
        if (text::ascii_lower(group.type) != "select") continue;
        if (text_member(*entry, "type") != "Selector") continue;
        std::vector<std::string> members = concrete_members(*entry, proxy_map);
        // The strict comparison settles two cases. Groups with 3, 5 and 5 members give the second,
        // as a tie keeps the earlier one, and a group with 0 members never beats the initial 0, so
        // a result has at least one member.
        if (members.size() > (best ? best->members.size() : 0)) best = MainGroup{group.name, std::move(members)};
    }
    return best;
}

// The selection without its nodes, and the names of the nodes it lists.
struct Plan {
    ProxySelection selection;
    std::vector<std::string> members;
};

Plan plan_selection(ProxyMode mode, const std::vector<ConfigGroup>& groups, const json::Value& proxy_map) {
    Plan plan;
    ProxySelection& selection = plan.selection;
    selection.mode = mode;
    std::optional<MainGroup> main = main_group_of(groups, proxy_map);
    if (main) selection.main_group = main->name;
    switch (mode) {
        case ProxyMode::Smart: selection.selector = selection.main_group; break;
        case ProxyMode::Global: selection.selector = std::string(GLOBAL_GROUP); break;
        case ProxyMode::Advanced: break;
    }
    // Advanced mode sets no selector, so its plan keeps an empty member list and no selected node,
    // though main_group may still be filled in.
    if (selection.selector && proxy_map.is_object()) {
        auto entry = proxy_map.find(*selection.selector);
        if (entry != proxy_map.end()) {
            // In smart mode a selector exists only if `main` does, so the dereference holds and
            // its members need no second lookup. `main->name` was already copied into the
            // selection, so moving the members out loses nothing.
            plan.members = mode == ProxyMode::Smart ? std::move(main->members) : concrete_members(*entry, proxy_map);
            selection.selected = text_member(*entry, "now");
        }
    }
    return plan;
}

}  // namespace

std::optional<std::string> find_main_group(const std::vector<ConfigGroup>& groups, const json::Value& proxy_map) {
    std::optional<MainGroup> main = main_group_of(groups, proxy_map);
    if (!main) return std::nullopt;
    // A member of a local is not moved implicitly on return, so std::move avoids a string copy
    // here and for plan.selection below.
    return std::move(main->name);
}

ProxySelection build_proxy_selection(ProxyMode mode, const std::vector<ConfigGroup>& groups,
                                     const json::Value& proxy_map) {
    Plan plan = plan_selection(mode, groups, proxy_map);
    plan.selection.nodes = collect_node_entries(plan.members, proxy_map);
    return std::move(plan.selection);
}

ProxySelection build_proxy_selection_by_name(ProxyMode mode, const std::vector<ConfigGroup>& groups,
                                             const json::Value& proxy_map) {
    Plan plan = plan_selection(mode, groups, proxy_map);
    plan.selection.nodes.reserve(plan.members.size());
    // Each node carries its name and nothing else, which is enough for choose_home_proxy and
    // spares collecting the full entries. Such a selection is not meant to be shown.
    for (std::string& name : plan.members) plan.selection.nodes.push_back(json::Value{{"name", std::move(name)}});
    return std::move(plan.selection);
}

std::expected<void, std::string> check_smart_selector(const ProxySelection& selection, const json::Value& proxy_map) {
    // A missing main group is an error only if the core has at least one concrete node. With none
    // at all the check passes, and smart mode goes on without a selector.
    if (selection.mode != ProxyMode::Smart || selection.main_group || !proxy_map.is_object()) return {};
    for (const auto& [name, entry] : proxy_map.items()) {
        if (is_concrete_node(name, entry)) {
            return std::unexpected(std::string("no selector containing concrete nodes is available for smart mode"));
        }
    }
    return {};
}

std::optional<std::string> choose_home_proxy(const ProxySelection& selection, const json::Value& settings,
                                             ProxyMode previous_mode) {
    // A remembered or selected name counts only if it is among the nodes of the new selection;
    // `known` turns other names into nullopt.
    const std::set<std::string> names = collect_proxy_names(selection.nodes);
    auto known = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
        if (name && names.contains(*name)) return name;
        return std::nullopt;
    };

    const std::optional<std::string> current = known(selection.selected);
    std::optional<std::string> saved = text_member(settings, "homeProxy");
    // "currentProxy" is consulted only when "homeProxy" is missing or not text. A "homeProxy"
    // naming a node that is gone does not fall through to it, because `known` is applied
    // afterwards.
    if (!saved) saved = text_member(settings, "currentProxy");
    saved = known(saved);

    // Take a selector now on a, a saved home node b, and both available. Going from Advanced to
    // Smart keeps a, since choices made in advanced mode are not saved; other changes go back to
    // b. If b is gone, a is used in both cases.
    std::optional<std::string> chosen;
    if (previous_mode == ProxyMode::Advanced && selection.mode == ProxyMode::Smart) {
        chosen = current ? current : saved;
    } else {
        chosen = saved ? saved : current;
    }
    if (chosen) return chosen;
    if (selection.nodes.empty()) return std::nullopt;
    // Neither name is usable, so the first listed node is taken; the order of the nodes therefore
    // decides the default.
    return text_member(selection.nodes.front(), "name");
}

namespace {

// The last answer and what it was built from. The inputs are held weakly: one that is gone can
// only be followed by a new one, which never matches.
struct KeptAnswer {
    // Guards the fields below. It is taken only inside find_kept and keep, which do not suspend,
    // so it is never held across a co_await.
    std::mutex mutex;
    std::weak_ptr<const json::Value> reply;
    std::weak_ptr<const ProfileReading> profile;
    ProxyMode mode = ProxyMode::Smart;
    std::shared_ptr<const SelectionAnswer> answer;
};

KeptAnswer& kept_answer() {
    static KeptAnswer kept;
    return kept;
}

std::shared_ptr<const SelectionAnswer> find_kept(const std::shared_ptr<const json::Value>& reply,
                                                 const std::shared_ptr<const ProfileReading>& profile, ProxyMode mode) {
    KeptAnswer& kept = kept_answer();
    std::lock_guard lock(kept.mutex);
    // The mode is compared separately, as it comes from the settings and can change while the
    // reply and the profile stay the same.
    if (!kept.answer || kept.mode != mode) return nullptr;
    // Compares the identity of the objects, not their content. An expired weak pointer locks to
    // null and so does not match a live input.
    if (kept.reply.lock() != reply || kept.profile.lock() != profile) return nullptr;
    return kept.answer;
}

void keep(const std::shared_ptr<const json::Value>& reply, const std::shared_ptr<const ProfileReading>& profile,
          ProxyMode mode, std::shared_ptr<const SelectionAnswer> answer) {
    KeptAnswer& kept = kept_answer();
    std::lock_guard lock(kept.mutex);
    // There is one slot: a new answer replaces the last one, along with the inputs it was built
    // from.
    kept.reply = reply;
    kept.profile = profile;
    kept.mode = mode;
    kept.answer = std::move(answer);
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<const SelectionAnswer>, std::string>> current_selection_answer(
    ModeContext ctx) {
    // Shared, not copied: the profile's reading stays as it was read.
    const std::shared_ptr<const ProfileReading> profile = read_active_profile(ctx.profile_reader(), ctx.data_dir,
                                                                              ctx.config_path);
    if (!profile->groups) co_return std::unexpected(profile->groups.error());

    auto answer = co_await commands::controller_get_proxies(ctx.secret, ctx.target);
    if (!answer) co_return std::unexpected(std::move(answer.error()));

    // Read after the await, so a mode saved while the core was answering is the one used for the
    // build.
    const ProxyMode mode = load_saved_proxy_mode(ctx.data_dir);
    // Shared with the next poll, which reuses it while the core answers the same bytes.
    const std::shared_ptr<const json::Value>& shared_reply = *answer;
    // This can precede the shape checks, because only replies that passed them are ever kept.
    if (auto kept = find_kept(shared_reply, profile, mode)) co_return kept;
    const json::Value& reply = *shared_reply;
    if (!reply.is_object()) co_return std::unexpected(std::string("mihomo returned no proxies"));
    auto proxies = reply.find("proxies");
    if (proxies == reply.end() || !proxies->is_object()) {
        co_return std::unexpected(std::string("mihomo returned no proxies"));
    }
    auto built = std::make_shared<SelectionAnswer>();
    built->selection = build_proxy_selection(mode, *profile->groups, *proxies);
    // The JSON text is made once together with the selection, so readers of a kept answer need not
    // serialise it again.
    built->text = records::proxy_selection_to_json(built->selection);
    // Turned into a pointer to const before it is kept, so holders of the shared answer cannot
    // change it for one another.
    std::shared_ptr<const SelectionAnswer> shared = std::move(built);
    keep(shared_reply, profile, mode, shared);
    co_return shared;
}

boost::asio::awaitable<std::expected<ProxySelection, std::string>> current_proxy_selection(ModeContext ctx) {
    auto answer = co_await current_selection_answer(std::move(ctx));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The caller gets its own copy and may change it without touching the kept answer.
    co_return (*answer)->selection;
}

}  // namespace velq::proxy_mode
