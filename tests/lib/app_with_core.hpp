#pragma once
// An application set up as the program sets it up for its commands and the tray (state on a
// scratch data folder, the runtime, a tray model) with the stand-in core on the program's own
// controller address (127.0.0.1:4788) running kProfile. Suites that use it are
// named CorePorts* so that ctest runs them under the shared port lock.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/core_fixture.hpp"
#include "../support/headless_fixture.hpp"
#include "../support/scratch.hpp"
#include "../support/standin_core.hpp"
#include "commands/controller/controller.hpp"
#include "config/app_state/app_state.hpp"
#include "framework/http/client.hpp"
#include "lib/program_calls.hpp"
#include "lib/tray.hpp"

namespace velq::lib::testing {

inline constexpr std::string_view kCoreSecret = "s3cret";

// Every node points at a closed loopback port and no group holds DIRECT, so a delay test of a
// group never leaves the machine.
inline constexpr const char* kProfile = R"(mode: rule
log-level: info
external-controller: 127.0.0.1:4788
secret: "s3cret"
proxies:
  - {name: "hk #1", type: http, server: 127.0.0.1, port: 9}
  - {name: jp, type: http, server: 127.0.0.1, port: 9}
  - {name: us, type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: "主 Main", type: select, proxies: ["hk #1", jp, us]}
rules:
  - MATCH,DIRECT
)";
inline constexpr const char* kMainGroup = "主 Main";

class AppWithCore : public test::HeadlessFixture {
public:
    // `mode` is the saved "proxyMode"; without `run_core` nothing listens on the controller.
    explicit AppWithCore(std::string_view mode = "smart", bool run_core = true)
        : HeadlessFixture({.identifier = "test.app-with-core",
                           .events = {"tray-benchmark-started", "tray-benchmark-done", "tray-benchmark-failed",
                                      "tray-node-selected"},
                           .scratch_prefix = "velq-app-core"}) {
        state_ = std::make_shared<config::AppState>(dir().path(), std::string(kCoreSecret), false, false);
        test::write_file(state_->config_path, kProfile);
        test::write_file(dir().path() / "mirvek-configs" / "configs.json", nlohmann::json{{"proxyMode", mode}}.dump());
        app().register_state<config::AppState>(state_);
        config::register_runtime(app(), runtime());
        clash::testing::install_fake_seams(app());

        shell::TrayConfig tray;
        tray.id = std::string(kTrayId);
        tray.menu = build_tray_menu(false, mode);
        tray_ = std::make_shared<shell::TrayIcon>(std::move(tray));
        state_->tray_handle.set(tray_);
        state_->tray_menu.set(tray_);
        if (run_core) core_ = std::make_unique<test::StandinCore>(state_->config_path, std::string(kCoreSecret));
    }

    config::AppState& state() { return *state_; }
    shell::TrayIcon& tray() { return *tray_; }

    // GET on the core's controller; null when it does not answer.
    nlohmann::json core_get(std::string_view path) const {
        auto answer = commands::controller_get_json_blocking(kCoreSecret, path, {});
        return answer ? *answer : nlohmann::json();
    }
    std::string main_group_now() const {
        auto group = core_get("/proxies/" + http::encode_path_segment(kMainGroup));
        return group.is_object() ? group.value("now", "") : "";
    }

private:
    std::shared_ptr<config::AppState> state_;
    std::shared_ptr<shell::TrayIcon> tray_;
    std::unique_ptr<test::StandinCore> core_;
};

}  // namespace velq::lib::testing
