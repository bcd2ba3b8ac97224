/*
 * Fills the tray's node submenu from the current proxy selection and acts on clicks in it.
 * Coroutines spawned on the app's runtime do the reading and requesting, then hand
 * rebuild_nodes_submenu to the main thread. A node's name travels inside its menu id, so a click
 * decodes straight back to the name and no lookup table is shared. A click starts either a
 * benchmark, which merges fresh delays into a newly read node list, or a selection, which is
 * followed by a refresh whether it succeeded or not.
 */
#include "lib/tray_nodes.hpp"

#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "commands/controller/controller.hpp"
#include "commands/delay.hpp"
#include "framework/http/form_encode.hpp"
#include "framework/logging.hpp"
#include "framework/text.hpp"
#include "lib/program_calls.hpp"
#include "lib/tray.hpp"
#include "lib/contexts/contexts.hpp"
#include "proxy_mode/node_choice.hpp"
#include "proxy_mode/selection.hpp"

namespace velq::lib {

namespace asio = boost::asio;
using shell::Application;
using shell::MenuEntry;

namespace {

auto logger() { return velq::log::get(kTrayNodesTarget); }

constexpr char kHex[] = "0123456789abcdef";

// The URL Standard's path-segment percent-encode set: controls, space, " # < > ? ` { } / %
// and every non-ASCII byte.
std::string encode_segment(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        // The slash and the percent sign must be escaped because a group name is a single segment:
        // "A/B 1" becomes "A%2FB%201". Left raw, the slash would split the path in two. Multi-byte
        // UTF-8 characters are escaped byte by byte.
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
            c == '{' || c == '}' || c == '/' || c == '%') {
            out += '%';
            out += "0123456789ABCDEF"[c >> 4];
            out += "0123456789ABCDEF"[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Zero and negative values both become Timeout with ms reset to 0, which keeps the rule that only
// Measured carries a positive ms.
DelayState delay_from(std::int64_t value) {
    return value > 0 ? DelayState{DelayState::Kind::Measured, value} : DelayState{DelayState::Kind::Timeout, 0};
}

void start_refresh(const Application& app) { config::app_runtime(app).spawn(refresh_nodes_submenu_task(app)); }

}  // namespace

// Only a missing or non-string name rejects the entry. The delay comes from the last history
// element, and a missing, empty or malformed history leaves it Unknown, so the label shows no
// latency at all rather than a timeout.
std::optional<TrayNode> node_from_proxy_json(const json::Value& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) return std::nullopt;
    TrayNode node{name->get<std::string>(), {}};
    auto history = entry.find("history");
    if (history != entry.end() && history->is_array() && !history->empty()) {
        const auto& last = history->back();
        if (last.is_object()) {
            auto delay = last.find("delay");
            if (delay != last.end() && delay->is_number_integer()) {
                // Unsigned values are checked before the cast, since one above INT64_MAX would
                // turn negative and pass for a timeout; such a value leaves the delay Unknown.
                if (delay->is_number_unsigned()) {
                    auto v = delay->get<std::uint64_t>();
                    if (v <= static_cast<std::uint64_t>(INT64_MAX))
                        node.delay = delay_from(static_cast<std::int64_t>(v));
                } else {
                    node.delay = delay_from(delay->get<std::int64_t>());
                }
            }
        }
    }
    return node;
}

// Overwrites every node's earlier delay. A node absent from the map counts as timed out, so call
// this only with the answer of a completed group test.
void apply_node_delays(std::vector<TrayNode>& nodes, const LatencyMap& delays) {
    for (auto& node : nodes) {
        auto it = delays.find(node.name);
        node.delay = it == delays.end() ? DelayState{DelayState::Kind::Timeout, 0} : delay_from(it->second);
    }
}

// Hex keeps the id plain ASCII whatever the name holds, and decode_node_item_id reverses it: "A"
// gives "win_node_41".
std::string node_item_id(std::string_view name) {
    std::string id(kNodeIdPrefix);
    for (unsigned char c : name) {
        id += kHex[c >> 4];
        id += kHex[c & 0xF];
    }
    return id;
}

std::string node_label(const TrayNode& node, std::string_view selected) {
    std::string label = node.name == selected ? "✓ " : "   ";
    label += node.name;
    if (node.delay.kind == DelayState::Kind::Measured) {
        label += " — " + std::to_string(node.delay.ms) + "ms";
    } else if (node.delay.kind == DelayState::Kind::Timeout) {
        label += " — timeout";
    }
    return label;
}

std::optional<std::string> decode_node_item_id(std::string_view id) {
    // The prefix has 9 characters and each byte adds two digits, so a well-formed id has an odd
    // length; "win_node_41" has 11. Refusing even lengths also guarantees that hex[i + 1] below
    // stays in range.
    if (!id.starts_with(kNodeIdPrefix) || id.size() % 2 == 0) return std::nullopt;
    std::string_view hex = id.substr(kNodeIdPrefix.size());
    std::string name;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = text::hex_value(hex[i]), lo = text::hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        name += static_cast<char>(hi * 16 + lo);
    }
    // Any byte sequence can be spelled in hex, so the result is checked before it is used as a
    // name; a character cut in the middle is refused here.
    if (!text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::expected<LatencyMap, std::string> parse_latency_map(std::string_view body) {
    // The last argument turns parse exceptions off, so bad input comes back as a discarded value
    // and is reported through std::expected.
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("the answer is not JSON"));
    if (!value.is_object())
        return std::unexpected("expected an object of delays, got " + std::string(value.type_name()));
    LatencyMap map;
    for (const auto& [name, delay] : value.items()) {
        // One unusable delay fails the whole map instead of being dropped, because
        // apply_node_delays would show a dropped name as a timeout. Zero and negative integers are
        // accepted and become timeouts later.
        if (!delay.is_number_integer() ||
            (delay.is_number_unsigned() && delay.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
            return std::unexpected("delay of " + name + " is not an integer: " + delay.dump());
        }
        map[name] = delay.get<std::int64_t>();
    }
    return map;
}

std::string group_delay_path(std::string_view group) {
    // Two encodings are needed: the group is a path segment, while the check URL is a query value
    // whose own "&" or "=" would otherwise be read as part of this query.
    return "/group/" + encode_segment(group) + "/delay?url=" + http::form_encode(commands::kConnectivityCheckUrl) +
           "&timeout=5000";
}

asio::awaitable<std::expected<std::pair<std::vector<TrayNode>, std::string>, std::string>> tray_proxy_status(
    Application app) {
    auto read = proxy_mode::current_selection_answer(mode_context(app));
    auto answer = co_await std::move(read);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const records::ProxySelection& selection = (*answer)->selection;
    std::vector<TrayNode> nodes;
    for (const auto& entry : selection.nodes) {
        // Entries without a usable name are skipped, since neither an id nor a label could be
        // built for them; the rest keep their order.
        if (auto node = node_from_proxy_json(entry)) nodes.push_back(std::move(*node));
    }
    co_return std::pair{std::move(nodes), selection.selected.value_or("")};
}

void rebuild_nodes_submenu(const Application& app, const std::vector<TrayNode>& nodes, const std::string& selected) {
    auto menu = tray_menu_handle(app);
    if (!menu) {
        logger()->warn("tray_nodes_win: tray menu not found");
        return;
    }
    auto submenu = menu->find_top("nodes");
    if (!submenu) {
        logger()->warn("tray_nodes_win: 'nodes' submenu not found");
        return;
    }
    if (submenu->kind != shell::MenuKind::Submenu) {
        logger()->warn("tray_nodes_win: 'nodes' item is not a submenu");
        return;
    }
    // These two entries are present even with no nodes, so a latency test can still be started
    // from an otherwise empty list.
    std::vector<MenuEntry> items{MenuEntry::item(std::string(kSpeedTestId), "⚡ 延迟测速"), MenuEntry::separator()};
    for (const auto& node : nodes)
        items.push_back(MenuEntry::item(node_item_id(node.name), node_label(node, selected)));
    // The whole content is replaced at once.
    (void)menu->set_children("nodes", std::move(items));
    if (nodes.empty()) {
        logger()->info("tray_nodes_win: no nodes yet, submenu has speed-test only");
        return;
    }
    logger()->info("tray_nodes_win: submenu rebuilt with {} nodes", nodes.size());
}

// When the status cannot be read, the submenu keeps its present content instead of being emptied.
asio::awaitable<void> refresh_nodes_submenu_task(Application app) {
    auto fetch = tray_proxy_status(app);
    auto status = co_await std::move(fetch);
    if (!status) co_return;
    // The closure owns its copy of app and the moved status, so it does not depend on this
    // coroutine's frame still existing when the main thread runs it.
    auto rebuild = [app, status = std::move(*status)] { rebuild_nodes_submenu(app, status.first, status.second); };
    (void)app.run_on_main_thread(std::move(rebuild));
}

asio::awaitable<void> tray_select_node_task(Application app, std::string name) {
    auto flow = proxy_mode::select_home_proxy_flow(mode_context(app), lifecycle_lock(app), name, true);
    auto selected = co_await std::move(flow);
    if (selected) {
        app.emit("tray-node-selected", name);
    } else {
        logger()->warn("tray node selection failed: {}", selected.error());
    }
    // Runs after a failure too, so the check mark follows the selection that is read back, not the
    // item that was clicked.
    start_refresh(app);
}

asio::awaitable<std::expected<LatencyMap, std::string>> fetch_group_delays(Application app, std::string secret,
                                                                           http::Client client) {
    auto read = proxy_mode::current_proxy_selection(mode_context(app));
    auto selection = co_await std::move(read);
    if (!selection) co_return std::unexpected(std::move(selection.error()));
    // Without a selector there is no group to put in the path, so the test ends here before any
    // request is sent.
    if (!selection->selector) co_return std::unexpected(std::string("node testing unavailable in advanced mode"));
    const commands::ControllerTarget target;
    const std::string path = group_delay_path(*selection->selector);
    auto send = commands::controller_get(std::move(client), std::move(secret), path, target);
    auto response = co_await std::move(send);
    if (!response) co_return std::unexpected("group delay: " + response.error().text());
    if (!response->is_success()) {
        co_return std::unexpected("group delay: " +
                                  http::status_error(response->status, commands::controller_url(target, path)).text());
    }
    // A success status does not prove that the body was read in full, so this is checked before
    // the body is parsed.
    if (response->body_error) co_return std::unexpected("group delay decode: " + response->body_error->text());
    auto map = parse_latency_map(response->body);
    if (!map) co_return std::unexpected("group delay decode: " + map.error());
    co_return std::move(*map);
}

// A failed group request does not end the benchmark: the submenu is still rebuilt from the final
// fetch and "tray-benchmark-done" is emitted. Only a failure of that fetch emits
// "tray-benchmark-failed", so a started run reports one of the two.
asio::awaitable<void> tray_benchmark_task(Application app, std::string secret, http::Client client) {
    logger()->info("tray_nodes_win: benchmark started");
    app.emit("tray-benchmark-started", nullptr);
    auto request = fetch_group_delays(app, std::move(secret), std::move(client));
    auto delays = co_await std::move(request);
    // The list is read after the test, so a selection changed while it ran is reflected in the
    // rebuilt submenu.
    auto fetch = tray_proxy_status(app);
    auto status = co_await std::move(fetch);
    if (!status) {
        logger()->warn("tray_nodes_win: benchmark final fetch failed: {}", status.error());
        app.emit("tray-benchmark-failed", status.error());
        co_return;
    }
    auto& [nodes, selected] = *status;
    // With fresh delays every node is either measured or timed out; without them the nodes keep
    // what their history gave.
    if (delays) {
        apply_node_delays(nodes, *delays);
    } else {
        logger()->warn("tray_nodes_win: group delay failed: {}", delays.error());
    }
    // Counts all listed nodes, those that timed out or were not tested included.
    const std::size_t tested = nodes.size();
    auto rebuild = [app, nodes, selected] { rebuild_nodes_submenu(app, nodes, selected); };
    (void)app.run_on_main_thread(std::move(rebuild));
    app.emit("tray-benchmark-done", nullptr);
    logger()->info("tray_nodes_win: benchmark finished, {} nodes tested", tested);
}

void handle_nodes_menu_event(const Application& app, const std::string& item_id) {
    // Nothing shorter than the 9-character node prefix can belong to this submenu.
    if (item_id.size() < 9) return;
    if (item_id == kSpeedTestId) {
        http::ClientSettings settings;
        // Longer than the 5000 ms given to the controller in the path, so the controller can
        // answer with its own timeouts before the client gives up.
        settings.timeout = std::chrono::seconds(30);
        auto client = http::Client::build(std::move(settings));
        if (!client) return;
        config::app_runtime(app).spawn(tray_benchmark_task(app, controller_secret(app), std::move(*client)));
        return;
    }
    // Ids of other menu items do not decode and are ignored.
    if (auto name = decode_node_item_id(item_id))
        config::app_runtime(app).spawn(tray_select_node_task(app, std::move(*name)));
}

}  // namespace velq::lib
