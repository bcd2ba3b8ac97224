#pragma once
// The core fixture the core, connection, account, subscription and command tests share: an
// application without event loop that holds an AppState for a scratch data folder, the runtime
// registered with it, the events it emitted in order, and the program's seams installed with
// the system-proxy switch the test hands in (a FakeSystemProxy, or the real one named
// explicitly), a FakeTray and the core seams the test chooses (the program's by default).

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "eventually.hpp"
#include "headless_fixture.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "scratch.hpp"
#include "standin_process.hpp"
#include "test_http_server.hpp"
#include "clash/context/core_context.hpp"
#include "clash/core_process.hpp"
#include "clash/core_start.hpp"
#include "clash/state/core_state.hpp"
#include "config/app_state/app_state.hpp"
#include "framework/logging.hpp"
#include "framework/process/launcher.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/runtime.hpp"
#include "lib/contexts/contexts.hpp"
#include "proxy_mode/groups.hpp"
#include "proxy/windows/system_proxy.hpp"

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

// The system-proxy switch as a fake: counts its calls and answers what it is told. `calls`
// and `ports` are the disables (the clean-ups); `seen` lists every call in order ("enable
// <http>", "disable <http> <socks>"). A disable waits `delay` before it answers.
class FakeSystemProxy final : public proxy::SystemProxySwitch {
public:
    std::mutex mutex;
    int calls = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;
    std::optional<std::string> failure;
    std::optional<std::string> enable_failure;
    std::chrono::milliseconds delay{0};
    // False plays a desktop without a proxy setting the program can change.
    bool sets_system = true;
    std::vector<std::string> seen;
    // Called with each line of `seen` as it is added, outside the lock.
    std::function<void(const std::string&)> on_call;

    int call_count() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<std::string> calls_seen() {
        std::lock_guard lock(mutex);
        return seen;
    }

    proxy::Outcome enable(std::uint16_t http_port) override {
        const std::string line = "enable " + std::to_string(http_port);
        std::optional<std::string> refused;
        {
            std::lock_guard lock(mutex);
            seen.push_back(line);
            refused = enable_failure;
        }
        note(line);
        if (refused) return std::unexpected(*refused);
        return {};
    }

    bool sets_system_proxy() const override { return sets_system; }

    proxy::Outcome disable_if_ours(std::uint16_t http_port, std::uint16_t socks_port) override {
        const std::string line = "disable " + std::to_string(http_port) + " " + std::to_string(socks_port);
        std::chrono::milliseconds wait;
        {
            std::lock_guard lock(mutex);
            ++calls;
            ports.emplace_back(http_port, socks_port);
            seen.push_back(line);
            wait = delay;
        }
        note(line);
        std::this_thread::sleep_for(wait);
        std::lock_guard lock(mutex);
        if (failure) return std::unexpected(*failure);
        return {};
    }

private:
    void note(const std::string& line) {
        std::function<void(const std::string&)> observer;
        {
            std::lock_guard lock(mutex);
            observer = on_call;
        }
        if (observer) observer(line);
    }
};

// The clipboard as a fake: keeps every text copied; `refusal` makes the copies fail.
class FakeClipboard final : public shell::Clipboard {
public:
    std::optional<std::string> refusal;
    // False plays Wayland: a copy from outside the program's windows never reaches the clipboard.
    bool outside_input = true;

    std::vector<std::string> copied() const {
        std::lock_guard lock(mutex_);
        return copied_;
    }
    std::expected<void, std::string> copy_text(const std::string& text) const override {
        std::lock_guard lock(mutex_);
        if (refusal) return std::unexpected(*refusal);
        copied_.push_back(text);
        return {};
    }
    bool copies_outside_input() const override { return outside_input; }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> copied_;
};

// The tray as a fake: counts the connection refreshes and keeps the modes it was shown.
class FakeTray final : public clash::TrayView {
public:
    // Called on each connection refresh and each mode shown, outside the lock.
    std::function<void()> on_connection;
    std::function<void(std::string_view)> on_mode;

    int connection_refreshes() const {
        std::lock_guard lock(mutex_);
        return connection_refreshes_;
    }
    std::vector<std::string> modes_shown() const {
        std::lock_guard lock(mutex_);
        return modes_;
    }

    void show_connection(const shell::Application&) const override {
        {
            std::lock_guard lock(mutex_);
            ++connection_refreshes_;
        }
        if (on_connection) on_connection();
    }
    void show_mode(const shell::Application&, std::string_view mode_name) const override {
        {
            std::lock_guard lock(mutex_);
            modes_.emplace_back(mode_name);
        }
        if (on_mode) on_mode(mode_name);
    }

private:
    mutable std::mutex mutex_;
    mutable int connection_refreshes_ = 0;
    mutable std::vector<std::string> modes_;
};

// The program's core seams with the connect replaced, for tests that watch sign-in's
// auto-connect without connecting.
class ConnectReplaced final : public clash::CoreSeams {
public:
    explicit ConnectReplaced(std::function<clash::FlowOutcome()> connect) : connect_(std::move(connect)) {}

    std::optional<std::string> subscription_reason(const clash::CoreContext& ctx) const override {
        return program_->subscription_reason(ctx);
    }
    boost::asio::awaitable<clash::FlowOutcome> connect(clash::CoreContext) const override { co_return connect_(); }
    boost::asio::awaitable<clash::FlowOutcome> disconnect(clash::CoreContext ctx) const override {
        auto disconnecting = program_->disconnect(std::move(ctx));
        co_return co_await std::move(disconnecting);
    }
    boost::asio::awaitable<clash::FlowOutcome> reapply_saved_mode(clash::CoreContext ctx) const override {
        auto reapplying = program_->reapply_saved_mode(std::move(ctx));
        co_return co_await std::move(reapplying);
    }

private:
    std::function<clash::FlowOutcome()> connect_;
    std::shared_ptr<const clash::CoreSeams> program_ = lib::program_core_seams();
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
    // `system_proxy` is required: a FakeSystemProxy, or proxy_windows::lan_system_proxy_switch()
    // for a test of the real switch. `core` replaces the program's core seams.
    explicit CoreFixture(std::shared_ptr<proxy::SystemProxySwitch> system_proxy, std::string secret = "s3cr3t-token",
                         Sidecar sidecar = Sidecar::Default,
                         std::shared_ptr<const clash::CoreSeams> core = lib::program_core_seams())
        : HeadlessFixture({.identifier = "test.clash",
                           .events = {"mihomo-status", "mihomo-log", "mihomo-exit", "connection-changed"},
                           .sidecar = sidecar == Sidecar::Standin}),
          stops_core_(sidecar == Sidecar::Standin),
          system_proxy_(std::move(system_proxy)) {
        if (!system_proxy_) throw std::invalid_argument("CoreFixture needs a system-proxy switch");
        auto state = std::make_shared<config::AppState>(dir().path(), std::move(secret), false, false);
        state_ = state.get();
        app().register_state<config::AppState>(state);
        config::register_runtime(app(), runtime());
        auto installed = lib::install_seams(app(), {.system_proxy = system_proxy_,
                                                    .tray = tray_,
                                                    .core = std::move(core),
                                                    // The program's: the files are the program's own.
                                                    .profiles = std::make_shared<proxy_mode::ProfileReader>(
                                                        rt::steady_clock()),
                                                    .clipboard = std::make_shared<FakeClipboard>()});
        if (!installed) throw std::logic_error(installed.error());
    }

    ~CoreFixture() {
        if (stops_core_) {
            (void)run(stop_core_and_wait(lib::core_context(app())));
            headless().drain();
        }
    }

    config::AppState& state() { return *state_; }
    CoreState& core() { return state_->core_state; }
    // The fake handed in; a test that handed in the real switch has none.
    FakeSystemProxy& proxy() {
        auto* fake = dynamic_cast<FakeSystemProxy*>(system_proxy_.get());
        if (fake == nullptr) throw std::logic_error("this CoreFixture runs the real system-proxy switch");
        return *fake;
    }
    FakeTray& tray() { return *tray_; }

private:
    bool stops_core_;
    config::AppState* state_ = nullptr;
    std::shared_ptr<proxy::SystemProxySwitch> system_proxy_;
    std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
};

// A fresh fake switch, the usual first argument of a CoreFixture.
inline std::shared_ptr<FakeSystemProxy> fake_proxy() { return std::make_shared<FakeSystemProxy>(); }

// For an application a test sets up by hand: a FakeSystemProxy, a FakeTray, a FakeClipboard
// and the program's core seams, installed as setup installs them.
inline void install_fake_seams(const shell::Application& app, std::shared_ptr<FakeSystemProxy> proxy = fake_proxy(),
                               std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>()) {
    auto installed = lib::install_seams(app,
                                        {.system_proxy = std::move(proxy),
                                         .tray = std::make_shared<FakeTray>(),
                                         .core = lib::program_core_seams(),
                                         .profiles = std::make_shared<proxy_mode::ProfileReader>(rt::steady_clock()),
                                         .clipboard = std::move(clipboard)});
    if (!installed) throw std::logic_error(installed.error());
}

}  // namespace velq::clash::testing
