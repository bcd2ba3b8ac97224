#pragma once
// The program as the connect tests need it, without event loop or page: AppState on a scratch
// data folder, the account state, the real tray model with the refresh that setup registers,
// the stand-in core installed as "mihomo", the stand-in LAN proxy store in a scratch folder,
// and commands sent through the program's own dispatcher table. A node of the profile is a
// loopback proxy that relays to a loopback listener answering 204, so delay tests measure a
// real round trip. The core listens on the program's fixed ports: suites using this are named
// CorePorts*.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../support/core_fixture.hpp"
#include "../clash/standin.hpp"
#include "../support/forwarding_proxy.hpp"
#include "auth/state/auth_state.hpp"
#include "clash/core_process.hpp"
#include "framework/process/launcher.hpp"
#include "lib/dispatcher.hpp"
#include "lib/tray.hpp"
#include "proxy/windows/system_proxy.hpp"
#include "records/proxy_mode.hpp"
#include "lib/contexts/contexts.hpp"
#include "proxy_mode/groups.hpp"

namespace velq::commands::testing {

using clash::testing::ScopedEnv;
using clash::testing::SeenEvent;
using nlohmann::json;

struct InvokeAnswer {
    bool ok = false;
    json value;  // the answer, or the error text as a JSON string
};

// A profile on the program's own ports with two nodes behind the relay, or none.
inline std::string connect_profile(const std::string& secret, std::uint16_t node_port, bool with_nodes) {
    const std::string head = fmt::format(
        "port: 4780\nsocks-port: 4781\nmode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:4788\n"
        "secret: \"{}\"\n",
        secret);
    if (!with_nodes) return head + "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
    return head + fmt::format(
                      "proxies:\n"
                      "  - {{name: \"node a\", type: http, server: 127.0.0.1, port: {0}}}\n"
                      "  - {{name: \"节点 b\", type: http, server: 127.0.0.1, port: {0}}}\n"
                      "proxy-groups:\n"
                      "  - {{name: Proxy, type: select, proxies: [\"node a\", \"节点 b\"]}}\n"
                      "rules:\n  - MATCH,Proxy\n",
                      node_port);
}

// The stand-in LAN proxy store, a folder of its own; a base so that it exists before the
// fixture's environment names it.
struct LanProxyStore {
    velq::test::ScratchDir store_{"velq-proxy-store"};
};

class ConnectFixture : private LanProxyStore, public velq::test::HeadlessFixture {
public:
    // The real switch by default, on the fixture's own stand-in store; a benchmark hands in a
    // wrapper of it.
    explicit ConnectFixture(
        bool with_nodes = true, std::string secret = "connect-secret-7c1",
        std::shared_ptr<proxy::SystemProxySwitch> system_proxy = proxy_windows::lan_system_proxy_switch())
        : HeadlessFixture({.identifier = "test.connect",
                           .events = {"connection-changed", "mihomo-status", "mihomo-ready", "proxy-mode-error"},
                           .env = {{"VELQUARRINE_PROXY_STORE", store_.path().string()},
                                   {"VELQUARRINE_RESOURCE_DIR", VELQ_SOURCE_DIR}},
                           .sidecar = true}),
          secret_(std::move(secret)) {
        velq::test::write_file(data_dir() / "clash-configs" / "config.yaml",
                               connect_profile(secret_, node_.port(), with_nodes));
        auto app = this->app();
        config::register_runtime(app, runtime());
        state_ = config::build_app_state(data_dir());
        app.register_state(state_);
        auth_ = std::make_shared<auth::AuthState>();
        if (auto installed = lib::install_account(app, {.state = auth_, .update = lib::service_account(auth_)});
            !installed) {
            throw std::logic_error(installed.error());
        }

        shell::TrayConfig tray;
        tray.id = std::string(lib::kTrayId);
        tray.menu = lib::build_tray_menu(false, "smart");
        tray.icon = lib::load_tray_icon(app, false);
        tray_ = std::make_shared<shell::TrayIcon>(std::move(tray));
        // Through the fixture, as the real tray's handler goes through a weak reference: holding
        // the application would keep it alive through its own state.
        tray_->set_menu_handler([this](const std::string& id) { lib::handle_tray_menu_event(this->app(), id); });
        state_->tray_handle.set(tray_);
        state_->tray_menu.set(tray_);
        // As setup installs them, with the switch handed in.
        if (auto installed = lib::install_seams(app, {.system_proxy = std::move(system_proxy),
                                                      .tray = lib::program_tray(),
                                                      .core = lib::program_core_seams(),
                                                      .profiles = std::make_shared<proxy_mode::ProfileReader>(
                                                          rt::steady_clock()),
                                                      .clipboard = std::make_shared<clash::testing::FakeClipboard>()});
            !installed) {
            throw std::logic_error(installed.error());
        }
    }
    ~ConnectFixture() {
        auto lifecycle = [this]() -> boost::asio::awaitable<void> {
            auto guard = co_await state_->core_state.lifecycle_lock.lock();
            (void)co_await clash::stop_core_and_wait(lib::core_context(app()));
        };
        run(lifecycle());
        headless().drain();
    }

    config::AppState& state() { return *state_; }
    shell::TrayIcon& tray() { return *tray_; }
    const std::filesystem::path& data_dir() const { return dir().path(); }
    const std::string& secret() const { return secret_; }
    velq::test::ForwardingProxy& node() { return node_; }
    // The time the listener behind the nodes waits before it answers.
    void set_upstream_latency(std::chrono::milliseconds latency) {
        upstream_.set_handler([latency](const velq::test::SeenRequest&) {
            velq::test::Reply reply{204};
            reply.head_delay = latency;
            return reply;
        });
    }
    void sign_in(bool on = true) { auth_->signed_in.store(on); }

    InvokeAnswer invoke(const std::string& name, const std::string& args_json = "{}",
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto promise = std::make_shared<std::promise<InvokeAnswer>>();
        auto future = promise->get_future();
        shell::Responder responder(name, [promise](bool ok, std::string payload) {
            // An answer is JSON text, an error the plain text.
            promise->set_value(InvokeAnswer{ok, ok ? json::parse(payload) : json(payload)});
        });
        auto request = shell::CommandRequest::from_json_text(name, args_json, responder);
        if (!request || !lib::dispatch(lib::command_table(), runtime().executor(), app(), *request)) {
            return InvokeAnswer{false, json("not dispatched")};
        }
        if (future.wait_for(limit) != std::future_status::ready) return InvokeAnswer{false, json("no answer")};
        return future.get();
    }

    // Every event so far as "name payload", a status as "mihomo-status <idle|starting|ready|failed>".
    std::vector<std::string> event_labels() {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.name != "mihomo-status") {
                out.push_back(e.name + " " + e.payload);
                continue;
            }
            const auto s = json::parse(e.payload);
            const char* label = s["ready"].get<bool>()      ? "ready"
                                : s["starting"].get<bool>() ? "starting"
                                : s["error"].is_null()      ? "idle"
                                                            : "failed";
            out.push_back(std::string("mihomo-status ") + label);
        }
        return out;
    }
    // The stand-in LAN proxy setting as the platform reads it back.
    proxy_windows::LanProxyState lan_proxy() {
        return proxy_windows::query_lan_proxy().value_or(proxy_windows::LanProxyState{});
    }
    bool lan_proxy_is_ours() {
        const auto s = lan_proxy();
        return (s.flags & platform::kProxyTypeProxy) != 0 && s.server == "127.0.0.1:4780";
    }
    std::filesystem::path store_file() const { return store_.path() / "lan-proxy.json"; }

    std::string toggle_label() { return tray_->find_top("toggle_proxy")->text; }
    bool tray_blue() { return tray_->icon().path == lib::tray_icon_path(VELQ_SOURCE_DIR, true).string(); }
    bool core_running() { return state_->core_state.lock()->core_child.has_value(); }
    std::uint64_t generation() { return state_->core_state.lock()->generation; }

private:
    std::string secret_;
    // A little latency behind the node: the core reports a delay under 1 ms as a failed test.
    velq::test::TestHttpServer upstream_{[](const velq::test::SeenRequest&) {
        velq::test::Reply reply{204};
        reply.head_delay = std::chrono::milliseconds(5);
        return reply;
    }};
    velq::test::ForwardingProxy node_{upstream_.port()};
    std::shared_ptr<config::AppState> state_;
    std::shared_ptr<auth::AuthState> auth_;
    std::shared_ptr<shell::TrayIcon> tray_;
};

}  // namespace velq::commands::testing
