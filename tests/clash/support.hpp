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
#include "../support/log_capture.hpp"
#include "../support/scoped_env.hpp"
#include "../support/scratch.hpp"
#include "../support/standin_process.hpp"
#include "../support/test_http_server.hpp"
#include "clash/core_process.hpp"
#include "clash/core_start.hpp"
#include "clash/core_state.hpp"
#include "commands/connection.hpp"
#include "config/app_state.hpp"
#include "framework/logging.hpp"
#include "framework/process/launcher.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/runtime.hpp"
#include "lib/contexts.hpp"

namespace velq::clash::testing {

using velq::test::free_port;
using velq::test::LogCapture;
using velq::test::ScopedEnv;
using velq::test::ScratchDir;
using velq::test::standin_dir;
using velq::test::read_file;
using velq::test::write_file;

struct SeenEvent {
    std::string name;
    std::string payload;
    bool operator==(const SeenEvent&) const = default;
};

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

// The runtime comes first so that it outlives the application and the state it holds; only the
// sidecar variable comes before it, so that it is set before the runtime's threads start.
class CoreFixture {
public:
    // Without `fake_proxy`, no hooks are registered and the real system-proxy switch is used.
    // With the stand-in as sidecar, a core still running when the fixture ends is stopped.
    explicit CoreFixture(std::string secret = "s3cr3t-token", bool fake_proxy = true,
                         Sidecar sidecar = Sidecar::Default)
        : sidecar_(sidecar == Sidecar::Standin
                       ? std::make_unique<ScopedEnv>(process::kSidecarDirVariable, standin_dir())
                       : nullptr),
          headless_(shell::AppConfig{.identifier = "test.clash"}) {
        auto state = std::make_shared<config::AppState>(dir_.path(), std::move(secret), false, false);
        state_ = state.get();
        app().register_state<config::AppState>(state);
        config::register_runtime(app(), runtime_);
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
        for (const char* name : {"mihomo-status", "mihomo-log", "mihomo-exit", "connection-changed"}) {
            app().listen(name, [this](const shell::Event& e) {
                std::lock_guard lock(events_mutex_);
                events_.push_back({e.name, e.payload});
            });
        }
    }

    ~CoreFixture() {
        if (sidecar_) {
            (void)runtime_.block_on(stop_core_and_wait(lib::core_context(app())));
            headless_.drain();
        }
    }
    CoreFixture(const CoreFixture&) = delete;
    CoreFixture& operator=(const CoreFixture&) = delete;

    shell::Application app() const { return headless_.app(); }
    config::AppState& state() { return *state_; }
    CoreState& core() { return state_->core_state; }
    rt::Runtime& runtime() { return runtime_; }
    FakeSystemProxy& proxy() { return *proxy_; }
    const ScratchDir& dir() const { return dir_; }

    // Every event emitted so far, in order (waits for the listeners first).
    std::vector<SeenEvent> events() {
        headless_.drain();
        std::lock_guard lock(events_mutex_);
        return events_;
    }
    std::vector<SeenEvent> events_named(std::string_view name) {
        std::vector<SeenEvent> out;
        for (auto& e : events()) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }

    template <class T>
    T run(boost::asio::awaitable<T> body) {
        return runtime_.block_on(std::move(body));
    }

    // Polls `pred` until it holds or `limit` passes.
    template <class Pred>
    bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return velq::test::eventually(std::move(pred), limit);
    }

private:
    std::unique_ptr<ScopedEnv> sidecar_;
    rt::Runtime runtime_;
    ScratchDir dir_;
    // The listeners write here from the app's event thread, which stops with `headless_`: these
    // must outlive it, or an event of the core's last stop lands in freed memory.
    std::mutex events_mutex_;
    std::vector<SeenEvent> events_;
    shell::HeadlessApp headless_;
    config::AppState* state_ = nullptr;
    std::shared_ptr<FakeSystemProxy> proxy_ = std::make_shared<FakeSystemProxy>();
};

}  // namespace velq::clash::testing
