#include "proxy_mode/selection.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/text.hpp"

namespace velq::proxy_mode {

using records::ProxyMode;
using records::ProxySelection;

namespace {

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

std::optional<MainGroup> main_group_of(const std::vector<ConfigGroup>& groups, const json::Value& proxy_map) {
    if (groups.empty() || !proxy_map.is_object() || proxy_map.empty()) return std::nullopt;
    std::optional<MainGroup> best;
    for (const ConfigGroup& group : groups) {
        auto entry = proxy_map.find(group.name);
        if (entry == proxy_map.end()) continue;
        if (text::ascii_lower(group.type) != "select") continue;
        if (text_member(*entry, "type") != "Selector") continue;
        std::vector<std::string> members = concrete_members(*entry, proxy_map);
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
    if (selection.selector && proxy_map.is_object()) {
        auto entry = proxy_map.find(*selection.selector);
        if (entry != proxy_map.end()) {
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
    return std::move(main->name);
}

ProxySelection build_proxy_selection(ProxyMode mode, const std::vector<ConfigGroup>& groups,
                                     const json::Value& proxy_map) {
    Plan plan = plan_selection(mode, groups, proxy_map);
    plan.selection.nodes = collect_node_entries(plan.members, proxy_map);
    return std::move(plan.selection);
}

std::expected<void, std::string> check_smart_selector(const ProxySelection& selection, const json::Value& proxy_map) {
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
    const std::set<std::string> names = collect_proxy_names(selection.nodes);
    auto known = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
        if (name && names.contains(*name)) return name;
        return std::nullopt;
    };

    const std::optional<std::string> current = known(selection.selected);
    std::optional<std::string> saved = text_member(settings, "homeProxy");
    if (!saved) saved = text_member(settings, "currentProxy");
    saved = known(saved);

    std::optional<std::string> chosen;
    if (previous_mode == ProxyMode::Advanced && selection.mode == ProxyMode::Smart) {
        chosen = current ? current : saved;
    } else {
        chosen = saved ? saved : current;
    }
    if (chosen) return chosen;
    if (selection.nodes.empty()) return std::nullopt;
    return text_member(selection.nodes.front(), "name");
}

boost::asio::awaitable<std::expected<ProxySelection, std::string>> current_proxy_selection(ModeContext ctx) {
    // Shared, not copied: the profile's reading stays as it was read.
    const std::shared_ptr<const ProfileReading> profile = read_active_profile(ctx.data_dir, ctx.config_path);
    if (!profile->groups) co_return std::unexpected(profile->groups.error());

    auto answer = co_await commands::controller_get_proxies(ctx.secret, ctx.target);
    if (!answer) co_return std::unexpected(std::move(answer.error()));

    const ProxyMode mode = load_saved_proxy_mode(ctx.data_dir);
    // Shared with the next poll, which reuses it while the core answers the same bytes.
    const json::Value& reply = **answer;
    if (!reply.is_object()) co_return std::unexpected(std::string("mihomo returned no proxies"));
    auto proxies = reply.find("proxies");
    if (proxies == reply.end() || !proxies->is_object()) {
        co_return std::unexpected(std::string("mihomo returned no proxies"));
    }
    Plan plan = plan_selection(mode, *profile->groups, *proxies);
    plan.selection.nodes = collect_node_entries(plan.members, *proxies);
    co_return std::move(plan.selection);
}

}  // namespace velq::proxy_mode
