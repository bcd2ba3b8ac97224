#pragma once
// Shared pieces of the core-supervision tests: an application without event loop that holds
// an AppState for a scratch data folder, the runtime registered with it, the events it
// emitted in order, fake connection hooks, scoped environment variables and log capture.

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

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "../support/eventually.hpp"
#include "../support/scratch.hpp"
#include "../support/test_http_server.hpp"
#include "clash/core_state.hpp"
#include "commands/connection.hpp"
#include "config/app_state.hpp"
#include "framework/logging.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::clash::testing {

using velq::test::free_port;
using velq::test::read_file;
using velq::test::write_file;

// A scratch data folder named after these tests.
class ScratchDir : public velq::test::ScratchDir {
public:
    ScratchDir() : velq::test::ScratchDir("velq-clash") {}
};

// Sets an environment variable for the scope and restores the earlier value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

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

// The runtime comes first so that it outlives the application and the state it holds.
class CoreFixture {
public:
    // Without `fake_proxy`, no hooks are registered and the real system-proxy switch is used.
    explicit CoreFixture(std::string secret = "s3cr3t-token", bool fake_proxy = true)
        : headless_(shell::AppConfig{.identifier = "test.clash"}) {
        auto state = std::make_shared<config::AppState>(dir_.path(), std::move(secret), false, false);
        state_ = state.get();
        app().register_state<config::AppState>(state);
        config::register_runtime(app(), runtime_);
        auto hooks = std::make_shared<commands::ConnectionHooks>();
        hooks->disable_lan_system_proxy_if_ours = [proxy = proxy_](std::uint16_t http, std::uint16_t socks)
            -> std::expected<void, std::string> {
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
    rt::Runtime runtime_;
    ScratchDir dir_;
    shell::HeadlessApp headless_;
    config::AppState* state_ = nullptr;
    std::shared_ptr<FakeSystemProxy> proxy_ = std::make_shared<FakeSystemProxy>();
    std::mutex events_mutex_;
    std::vector<SeenEvent> events_;
};

// The messages logged under `target` while it lives, as "level message" lines.
class LogCapture {
public:
    explicit LogCapture(std::string_view target = kLogTarget) : logger_(log::get(target)) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { logger_->sinks().pop_back(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        logger_->flush();
        return stream_.str();
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::sink_ptr sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
};

}  // namespace velq::clash::testing
