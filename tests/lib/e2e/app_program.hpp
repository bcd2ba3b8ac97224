#pragma once
// The program under test with its own data folder, lock folder, proxy store and DevTools port,
// and the stand-in core as its sidecar.

#include <filesystem>
#include <string>
#include <utility>

#include "../../support/standin_service.hpp"
#include "program.hpp"

namespace velq::e2e {

class App : public Program {
public:
    enum class Hooks { On, Off };

    // `prefix` names the scratch folder ("<prefix>-<name>"). Without the test hooks the program
    // runs as shipped, and nothing waits for its tray.
    // `binary`: another build of the program (the benchmark's in-process reference).
    explicit App(const std::string& name, const std::string& prefix = "velq-app-e2e", Hooks hooks = Hooks::On,
                 std::string binary = VELQUARRINE_BIN)
        : Program({.binary = std::move(binary),
                   .scratch = prefix + "-" + name,
                   .log_name = "program.log",
                   .folders = {"data", "config", "tmp", "proxy", "cwd"},
                   .cwd = "cwd"}) {
        set_env("VELQUARRINE_PROXY_STORE", (root() / "proxy").string());
        set_env("VELQUARRINE_SIDECAR_DIR", std::string(VELQ_BUILD_DIR) + "/binaries");
        // The sleep watch listens on no bus at all: never the machine's system bus.
        set_env("VELQUARRINE_SYSTEM_BUS_ADDRESS", "unix:path=" + (root() / "no-system-bus").string());
        // Temporary files stay in the scratch folder.
        set_env("TMPDIR", (root() / "tmp").string());
        if (hooks == Hooks::Off) return;
        set_env("VELQUARRINE_E2E_HOOKS", "1");
        // Setup has run once the tray exists.
        add_ready_check("window.velquarrine.invoke('e2e_tray').then(t => t !== null)");
    }

    // An environment variable of every launch from now on ("" leaves it unset for the program).
    void set_variable(const std::string& name, const std::string& value) { set_env(name, value); }

    bool wait_visible(bool visible) {
        return value_when("e2e_window", [&](nlohmann::json v) { return v["visible"] == visible; })["visible"] ==
               visible;
    }

    // Discovery finds the stand-in account service through its relays.
    void use_service(const test::StandinService& service) {
        std::string relays;
        for (const auto& r : service.relays()) relays += (relays.empty() ? "" : ",") + r;
        set_env("VELQUARRINE_RELAYS", relays);
        set_env("VELQUARRINE_RELAY_KEY", service.relay_key());
    }

    std::filesystem::path proxy_store() const { return root() / "proxy" / "lan-proxy.json"; }
    std::filesystem::path core_config() const { return root() / "data" / "clash-configs" / "config.yaml"; }

    // On, pointing at the core's HTTP port, as a connect leaves it.
    bool store_points_at_core() const {
        nlohmann::json store = nlohmann::json::parse(read_file(proxy_store().string()), nullptr, false);
        return store.is_object() && store.contains("flags") && store["flags"].is_number_integer() &&
               (store["flags"].get<int>() & 2) != 0 && store.value("server", "") == "127.0.0.1:4780";
    }
};

}  // namespace velq::e2e
