#pragma once
// Shared pieces of the core-supervision tests: an application without event loop that holds
// an AppState for a scratch data folder, the runtime registered with it, the events it
// emitted in order and fake connection hooks.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../support/eventually.hpp"
#include "../support/headless_fixture.hpp"
#include "../support/log_capture.hpp"
#include "../support/scoped_env.hpp"
#include "../support/scratch.hpp"
#include "../support/standin_process.hpp"
#include "../support/test_http_server.hpp"
#include "clash/core_process.hpp"
#include "clash/core_start.hpp"
#include "clash/state/core_state.hpp"
#include "commands/connection/connection.hpp"
#include "config/app_state/app_state.hpp"
#include "framework/logging.hpp"
#include "framework/process/launcher.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/runtime.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::clash::testing {

using velq::test::free_port;
using velq::test::LogCapture;
using velq::test::ScopedEnv;
using velq::test::ScratchDir;
using velq::test::standin_dir;
using velq::test::read_file;
using velq::test::write_file;

using velq::test::SeenEvent;
using velq::test::SidecarDir;

// The system-proxy switch as a fake: counts its calls and answers what it is told.
struct FakeSystemProxy {
    std::mutex mutex;
    int calls = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;
    std::optional<std::string> failure;
    std::chrono::milliseconds delay{0};
    int tray_refreshes = 0;

    int call_count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Start options that retry quickly, for a core that is known to come up.
inline StartCoreOptions quick_start(std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    StartCoreOptions options;
    options.readiness_deadline = deadline;
    options.pause = std::chrono::milliseconds(50);
    return options;
}

// Which "mihomo" the program finds: the one its own lookup finds, or the build's stand-in.
enum class Sidecar { Default, Standin };

// The build's stand-in, unless the environment already names a sidecar folder (a benchmark run
// against another core).
inline Sidecar standin_unless_named() {
    const char* dir = std::getenv(process::kSidecarDirVariable);
    return dir != nullptr && *dir ? Sidecar::Default : Sidecar::Standin;
}

// An AppState on the fixture's scratch folder, registered with the application with the
// fixture's runtime. With the stand-in as sidecar, the program's "mihomo" is the fixture's
// sidecar(), and a core still running when the fixture ends is stopped.
class CoreFixture : public velq::test::HeadlessFixture {
public:
    // Without `fake_proxy`, no hooks are registered and the real system-proxy switch is used.
    explicit CoreFixture(std::string secret = "s3cr3t-token", bool fake_proxy = true,
                         Sidecar sidecar = Sidecar::Default)
        : HeadlessFixture({.identifier = "test.clash",
                           .events = {"mihomo-status", "mihomo-log", "mihomo-exit", "connection-changed"},
                           .sidecar = sidecar == Sidecar::Standin}),
          stops_core_(sidecar == Sidecar::Standin) {
        auto state = std::make_shared<config::AppState>(dir().path(), std::move(secret), false, false);
        state_ = state.get();
        app().register_state<config::AppState>(state);
        config::register_runtime(app(), runtime());
        auto hooks = std::make_shared<commands::ConnectionHooks>();
        hooks->disable_lan_system_proxy_if_ours =
            [proxy = proxy_](std::uint16_t http, std::uint16_t socks) -> std::expected<void, std::string> {
            std::chrono::milliseconds delay;
            {
                std::lock_guard lock(proxy->mutex);
                ++proxy->calls;
                proxy->ports.emplace_back(http, socks);
                delay = proxy->delay;
            }
            std::this_thread::sleep_for(delay);
            std::lock_guard lock(proxy->mutex);
            if (proxy->failure) return std::unexpected(*proxy->failure);
            return {};
        };
        hooks->refresh_tray = [proxy = proxy_](const shell::Application&) {
            std::lock_guard lock(proxy->mutex);
            ++proxy->tray_refreshes;
        };
        if (fake_proxy) app().register_state<commands::ConnectionHooks>(hooks);
    }

    ~CoreFixture() {
        if (stops_core_) {
            (void)run(stop_core_and_wait(lib::core_context(app())));
            headless().drain();
        }
    }

    config::AppState& state() { return *state_; }
    CoreState& core() { return state_->core_state; }
    FakeSystemProxy& proxy() { return *proxy_; }

private:
    bool stops_core_;
    config::AppState* state_ = nullptr;
    std::shared_ptr<FakeSystemProxy> proxy_ = std::make_shared<FakeSystemProxy>();
};

}  // namespace velq::clash::testing
