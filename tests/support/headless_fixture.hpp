#pragma once
// What the fixtures that drive the program without window or page share: the environment they
// need, set before any of their threads start; the runtime; a scratch data folder; the headless
// application; and the events it emitted, in order.

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "eventually.hpp"
#include "scoped_env.hpp"
#include "scratch.hpp"
#include "sidecar_dir.hpp"
#include "framework/process/launcher.hpp"
#include "framework/qt/headless.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::test {

struct SeenEvent {
    std::string name;
    std::string payload;
    bool operator==(const SeenEvent&) const = default;
};

// The events of the named kinds, in the order the application's listeners saw them. Listeners
// write here from the event thread: the recorder must outlive the application that runs them.
class EventRecorder {
public:
    void listen(const shell::Application& app, const std::vector<std::string>& names) {
        for (const auto& name : names) {
            app.listen(name, [this](const shell::Event& e) {
                std::lock_guard lock(mutex_);
                events_.push_back({e.name, e.payload});
            });
        }
    }
    std::vector<SeenEvent> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<SeenEvent> events_;
};

class HeadlessFixture {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    struct Options {
        std::string identifier;
        // The kinds of event recorded.
        std::vector<std::string> events;
        // Set before the runtime's threads start, put back when the fixture goes.
        Env env;
        // Whether the program finds its "mihomo" in a folder of the fixture's (see sidecar()).
        bool sidecar = false;
        std::string_view scratch_prefix = "velq-test";
    };

    explicit HeadlessFixture(Options options)
        : dir_(options.scratch_prefix),
          sidecar_(options.sidecar ? std::make_optional<SidecarDir>() : std::nullopt),
          env_(with_sidecar(std::move(options.env), sidecar_)),
          headless_(shell::AppConfig{.identifier = std::move(options.identifier)}) {
        recorder_.listen(app(), options.events);
    }
    HeadlessFixture(const HeadlessFixture&) = delete;
    HeadlessFixture& operator=(const HeadlessFixture&) = delete;

    shell::Application app() const { return headless_.app(); }
    rt::Runtime& runtime() { return runtime_; }
    const ScratchDir& dir() const { return dir_; }
    shell::HeadlessApp& headless() { return headless_; }
    // What "mihomo" the program starts; only with Options::sidecar.
    SidecarDir& sidecar() { return sidecar_.value(); }

    template <class T>
    T run(boost::asio::awaitable<T> body) {
        return runtime_.block_on(std::move(body));
    }

    // Every recorded event so far, in order (lets the queued listeners run first).
    std::vector<SeenEvent> events() {
        headless_.drain();
        return recorder_.all();
    }
    std::vector<SeenEvent> events_named(std::string_view name) {
        std::vector<SeenEvent> out;
        for (auto& e : events()) {
            if (e.name == name) out.push_back(std::move(e));
        }
        return out;
    }
    void clear_events() {
        headless_.drain();
        recorder_.clear();
    }

    // Polls `done` until it holds or `limit` passes.
    template <class Done>
    bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return velq::test::eventually(std::move(done), limit);
    }
    // The same, letting main-thread work queued by tasks run before each look.
    template <class Done>
    bool settle(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return velq::test::eventually(
            [&] {
                headless_.drain();
                return done();
            },
            limit);
    }

private:
    static Env with_sidecar(Env env, const std::optional<SidecarDir>& sidecar) {
        if (sidecar) env.emplace_back(process::kSidecarDirVariable, sidecar->path().string());
        return env;
    }

    ScratchDir dir_;
    std::optional<SidecarDir> sidecar_;
    ScopedEnv env_;
    rt::Runtime runtime_;
    EventRecorder recorder_;
    shell::HeadlessApp headless_;
};

}  // namespace velq::test
