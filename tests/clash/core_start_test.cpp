// start_core against the stand-in core on the program's own ports (4780, 4781, controller
// 4788); the suite is named CorePorts* so that ctest runs it under the shared port lock.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "auth/state/auth_state.hpp"
#include "clash/core_process.hpp"
#include "clash/core_start.hpp"
#include "clash/state/core_state.hpp"
#include "config/app_state/app_state.hpp"
#include "framework/process/launcher.hpp"
#include "lib/dispatcher.hpp"
#include "proxy_mode/context.hpp"
#include "subscription/core_config.hpp"
#include "../support/core_fixture.hpp"
#include "standin.hpp"
#include "../support/standin_process.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::clash {
namespace {

using nlohmann::json;
using testing::CoreFixture;
using testing::LogCapture;
using testing::read_file;

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The fixture plus the stand-in core as the installed "mihomo" and a record of the events
// the fixture does not watch itself.
class StartFixture : public CoreFixture {
public:
    explicit StartFixture(std::string secret = "start-secret-9f2")
        : CoreFixture(velq::clash::testing::fake_proxy(), std::move(secret), testing::Sidecar::Standin) {
        // The listener owns what it writes: it may still run while this fixture's members go.
        app().listen("mihomo-ready", [ready = ready_](const shell::Event& e) {
            std::lock_guard lock(ready->mutex);
            ready->payloads.push_back(e.payload);
        });
    }
    std::expected<void, std::string> start(StartCoreOptions options = {}) {
        return run(start_core(lib::core_context(app()), std::move(options)));
    }
    void stop() { (void)run(stop_core_and_wait(lib::core_context(app()))); }

    // "mihomo-status" payloads and "mihomo-ready" as one ordered list of short labels.
    std::vector<std::string> status_labels() {
        std::vector<std::string> out;
        for (const auto& e : events_named("mihomo-status")) {
            const auto status = json::parse(e.payload);
            if (status.at("ready").get<bool>()) out.push_back("ready");
            else if (status.at("starting").get<bool>()) out.push_back("starting");
            else if (status.at("error").is_null()) out.push_back("idle");
            else out.push_back("failed");
        }
        return out;
    }
    std::vector<std::string> ready_payloads() {
        events();
        std::lock_guard lock(ready_->mutex);
        return ready_->payloads;
    }
    bool has_child() { return core().lock()->core_child.has_value(); }
    std::filesystem::path settings_path() const { return dir() / "mirvek-configs" / "configs.json"; }

private:
    struct Ready {
        std::mutex mutex;
        std::vector<std::string> payloads;
    };
    std::shared_ptr<Ready> ready_ = std::make_shared<Ready>();
};

TEST(CorePortsStartCore, StartsAnnouncesSavesProfileAndLeavesAHealthyCoreAlone) {
    StartFixture f;
    auto& state = f.state();
    ASSERT_FALSE(std::filesystem::exists(state.config_path));

    auto started = f.start(testing::quick_start());
    ASSERT_TRUE(started) << started.error();

    // A missing configuration is replaced by the direct-only one; no notice without an account.
    // The direct-only configuration, with the DNS defaults added before the start.
    EXPECT_EQ(0u, read_file(state.config_path).find("port: 4780\nsocks-port: 4781\nallow-lan: false\nmode: direct\n"));
    EXPECT_NE(std::string::npos, read_file(state.config_path).find("\ndns:\n"));
    EXPECT_FALSE(state.subscription_notice.get().has_value());
    EXPECT_EQ((std::vector<std::string>{"idle", "starting", "ready"}), f.status_labels());
    EXPECT_EQ((std::vector<std::string>{"true"}), f.ready_payloads());
    // The connection went down before the first attempt was announced.
    const auto seen = f.events();
    const auto first_disconnect = std::find_if(seen.begin(), seen.end(), [](const testing::SeenEvent& e) {
        return e.name == "connection-changed" && e.payload == "false";
    });
    const auto first_starting = std::find_if(seen.begin(), seen.end(), [](const testing::SeenEvent& e) {
        return e.name == "mihomo-status" && json::parse(e.payload).at("starting") == true;
    });
    ASSERT_NE(first_disconnect, seen.end());
    ASSERT_NE(first_starting, seen.end());
    EXPECT_LT(first_disconnect - seen.begin(), first_starting - seen.begin());
    auto status = core_status_snapshot(f.core());
    EXPECT_TRUE(status.ready);
    EXPECT_EQ(0u, status.error_id);
    EXPECT_TRUE(f.has_child());
    EXPECT_EQ(json(state.config_path.string()), config::load_settings_json(f.app()).at("currentProfile"));
    EXPECT_GE(f.proxy().call_count(), 1);  // the connection was taken down before the start
    const int disconnects = f.proxy().call_count();

    // A second start finds the core healthy: nothing is stopped, sent or written.
    const auto events_before = f.events().size();
    const auto generation = f.core().lock()->generation;
    std::filesystem::remove(f.settings_path());
    started = f.start(testing::quick_start());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(events_before, f.events().size());
    EXPECT_EQ(generation, f.core().lock()->generation);
    EXPECT_FALSE(std::filesystem::exists(f.settings_path()));
    EXPECT_EQ(disconnects, f.proxy().call_count());
    EXPECT_EQ(1u, f.ready_payloads().size());
}

TEST(CorePortsStartCore, AReadyCoreThatFailsItsProbeIsStartedAgain) {
    StartFixture f;
    // The status says ready, but nothing answers on the core's addresses.
    f.core().lock()->status.ready = true;
    auto started = f.start(testing::quick_start());
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(f.has_child());
    EXPECT_EQ((std::vector<std::string>{"idle", "starting", "ready"}), f.status_labels());
    EXPECT_EQ((std::vector<std::string>{"true"}), f.ready_payloads());
    EXPECT_GE(f.proxy().call_count(), 1);
}

TEST(CorePortsStartCore, AFailedProfileSaveStopsTheCoreAndReportsTheSaveError) {
    StartFixture f;
    StartCoreOptions options = testing::quick_start();
    // Runs once the saved mode has been applied (and saved), before the profile is saved: a
    // folder then stands where the settings file goes.
    f.tray().on_mode = [path = f.settings_path()](std::string_view) {
        std::filesystem::remove(path);
        std::filesystem::create_directories(path);
    };
    auto started = f.start(std::move(options));
    ASSERT_FALSE(started);
    const std::string save_error = std::error_code(EISDIR, std::generic_category()).message();
    EXPECT_EQ(0u, started.error().find(save_error + "\nConfiguration: ")) << started.error();
    EXPECT_FALSE(f.has_child());
    auto status = core_status_snapshot(f.core());
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(std::optional<std::string>(started.error()), status.error);
    EXPECT_TRUE(f.ready_payloads().empty());
    EXPECT_EQ((std::vector<std::string>{"idle", "starting", "idle", "failed"}), f.status_labels());
}

TEST(CorePortsStartCore, ACoreThatExitsDuringStartUpFailsEveryAttemptWithItsExit) {
    StartFixture f;
    f.sidecar().use_standin({{"STANDIN_CORE_CONTROLLER_DELAY_MS", "10000"},
                             {"STANDIN_CORE_EXIT_AFTER_MS", "200"},
                             {"STANDIN_CORE_EXIT_CODE", "3"}});
    auto started = f.start(testing::quick_start(std::chrono::seconds(8)));
    ASSERT_FALSE(started);
    EXPECT_EQ(0u,
              started.error().find("mihomo failed to start after 3 attempts: mihomo exited: code Some(3), signal None"))
        << started.error();
    EXPECT_FALSE(f.has_child());
    EXPECT_FALSE(core_status_snapshot(f.core()).ready);
    EXPECT_TRUE(f.ready_payloads().empty());
    EXPECT_FALSE(config::load_settings_json(f.app()).contains("currentProfile"));
}

TEST(CorePortsStartCore, ACoreThatNeverBecomesReadyFailsAfterThreeAttemptsWithTailAndPaths) {
    // The secret is part of the data folder's path (a scratch folder is named
    // "velq-test-<pid>-<n>"), so the report must hide it there too.
    const std::string secret = fmt::format("velq-test-{}", ::getpid());
    StartFixture f(secret);
    f.sidecar().use_standin({{"STANDIN_CORE_REFUSE", "port"}, {"STANDIN_CORE_STDOUT", "standin says hello"}});
    LogCapture log(kLogTarget);

    auto started = f.start(testing::quick_start(std::chrono::milliseconds(1500)));
    ASSERT_FALSE(started);
    const std::string& answer = started.error();

    const std::string first =
        "mihomo failed to start after 3 attempts: mihomo API/proxy listeners did not become ready within 15 "
        "seconds. Last readiness check: ";
    EXPECT_EQ(0u, answer.find(first)) << answer;
    EXPECT_NE(std::string::npos, answer.find("TCP port 4780")) << answer;
    EXPECT_EQ(1u, count_of(answer, "Recent mihomo output:")) << answer;
    EXPECT_NE(std::string::npos, answer.find("standin says hello")) << answer;
    const auto redacted = [&](const std::filesystem::path& p) {
        std::string text = p.string();
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret)) {
            text.replace(at, secret.size(), "[redacted]");
        }
        return text;
    };
    ASSERT_NE(redacted(f.state().data_dir), f.state().data_dir.string());
    const std::string tail = fmt::format(
        "\nConfiguration: {}\nData directory: {}\nClose conflicting programs and retry. If it still fails, copy these "
        "details and contact support.",
        redacted(f.state().config_path), redacted(f.state().data_dir));
    ASSERT_GE(answer.size(), tail.size());
    EXPECT_EQ(tail, answer.substr(answer.size() - tail.size())) << answer;

    auto status = core_status_snapshot(f.core());
    EXPECT_EQ(std::optional<std::string>(answer), status.error);
    EXPECT_FALSE(status.ready);
    EXPECT_FALSE(status.starting);
    EXPECT_TRUE(status.conflicts.empty());
    EXPECT_GT(status.error_id, 0u);
    EXPECT_FALSE(f.has_child());
    EXPECT_EQ((std::vector<std::string>{"idle", "starting", "idle", "starting", "idle", "starting", "idle", "failed"}),
              f.status_labels());
    EXPECT_TRUE(f.ready_payloads().empty());

    const std::string logged = log.text();
    EXPECT_EQ(1u, count_of(logged, "info mihomo startup attempt 1/3"));
    EXPECT_EQ(1u, count_of(logged, "info mihomo startup attempt 3/3"));
    EXPECT_EQ(1u, count_of(logged, "error mihomo startup failed: " + answer)) << logged;
    EXPECT_EQ(std::string::npos, logged.find(secret));
    EXPECT_EQ(std::string::npos, answer.find(secret));
    for (const auto& e : f.events_named("mihomo-status")) EXPECT_EQ(std::string::npos, e.payload.find(secret));
    EXPECT_FALSE(config::load_settings_json(f.app()).contains("currentProfile"));

    // A second report draws the next error number.
    f.core().shutting_down.store(true);
    auto again = f.start(testing::quick_start());
    ASSERT_FALSE(again);
    EXPECT_EQ(0u, again.error().find("application is shutting down\nConfiguration: "));
    EXPECT_EQ(status.error_id + 1, core_status_snapshot(f.core()).error_id);
}

TEST(CorePortsStartCore, AForeignListenerEndsTheFirstAttemptWithItsOwnerAndNoSpawn) {
    const std::string secret = fmt::format("velq-clash-{}", ::getpid());
    StartFixture f(secret);
    const auto pid_file = f.dir() / "pids.jsonl";
    f.sidecar().use_standin({{"STANDIN_CORE_PID_FILE", pid_file.string()}});
    LogCapture log(kLogTarget);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 4780});

    auto started = f.start(testing::quick_start());
    ASSERT_FALSE(started);
    EXPECT_EQ(0u, started.error().find("Required ports are occupied.")) << started.error();
    EXPECT_EQ(std::string::npos, started.error().find(secret));

    auto status = core_status_snapshot(f.core());
    EXPECT_EQ(std::optional<std::string>(started.error()), status.error);
    ASSERT_EQ(1u, status.conflicts.size());
    EXPECT_EQ("port", status.conflicts[0].service);
    EXPECT_EQ("127.0.0.1:4780", status.conflicts[0].address);
    EXPECT_EQ(std::optional<std::uint32_t>(static_cast<std::uint32_t>(::getpid())), status.conflicts[0].pid);
    EXPECT_FALSE(status.conflicts[0].process_name.empty());
    EXPECT_FALSE(f.has_child());
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    EXPECT_EQ((std::vector<std::string>{"idle", "starting", "failed"}), f.status_labels());
    const auto failed = json::parse(f.events_named("mihomo-status").back().payload);
    EXPECT_EQ(::getpid(), failed.at("conflicts").at(0).at("pid").get<int>());

    const std::string logged = log.text();
    EXPECT_EQ(1u, count_of(logged, "mihomo startup attempt"));
    EXPECT_EQ(std::string::npos, logged.find("attempt 2/3"));
    EXPECT_EQ(std::string::npos, logged.find(secret));
}

// The configuration is read once per start, and every step sees that one reading: the DNS
// defaults go into the file (its modification time kept), the key check refuses a file that
// lacks a controller key, and the ports checked are the file's own.
TEST(CorePortsStartCore, OneReadingOfTheConfigurationServesEveryPreparation) {
    const std::string keys = "port: 4780\nsocks-port: 4781\nexternal-controller: 127.0.0.1:4788\n";
    struct Case {
        const char* name;
        std::string config;
        std::string failure;  // the start's error, from its start
        bool dns_added;
    };
    const Case cases[] = {
        {"no DNS, every key: the held port is the file's", keys + "secret: start-secret-9f2\n",
         "Required ports are occupied.", true},
        {"no DNS and no secret", keys, "config.yaml missing secret", true},
        {"own DNS and no controller", "port: 4780\nsocks-port: 4781\nsecret: x\ndns: {enable: false}\n",
         "config.yaml missing external-controller", false},
        {"not a mapping", "- port\n", "cached subscription must be a YAML mapping", false},
    };
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 4780});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFixture f;
        const auto& path = f.state().config_path;
        testing::write_file(path, c.config);
        const auto old_time = std::filesystem::last_write_time(path) - std::chrono::hours(30);
        std::filesystem::last_write_time(path, old_time);

        auto started = f.start(testing::quick_start());
        ASSERT_FALSE(started);
        EXPECT_EQ(0u, started.error().find(c.failure)) << started.error();
        const std::string now = read_file(path);
        if (c.dns_added) {
            EXPECT_EQ(c.config + "dns:\n", now.substr(0, c.config.size() + 5));
            EXPECT_NE(std::string::npos, now.find("enhanced-mode: redir-host"));
        } else {
            EXPECT_EQ(c.config, now);
        }
        EXPECT_EQ(old_time, std::filesystem::last_write_time(path));
        EXPECT_FALSE(f.has_child());
    }
}

// A stand-in core of another run, on its own folder, listening only where `yaml` says.
std::unique_ptr<velq::test::StandinProcess> stray_core(const std::filesystem::path& dir, const std::string& yaml) {
    testing::write_file(dir / "config.yaml", yaml + "external-controller: ''\n");
    return std::make_unique<velq::test::StandinProcess>(std::vector<std::string>{"-d", dir.string(), "-f",
                                                                                 (dir / "config.yaml").string()},
                                                        velq::test::StandinProcess::Parent::ThisTest);
}

bool port_busy(std::uint16_t port) {
    const clash_ports::CoreListener listener{"port", clash_ports::SocketAddress::v4({127, 0, 0, 1}, port),
                                             clash_ports::Protocol::Tcp};
    return clash_ports::test_bind(listener) == clash_ports::BindState::Busy;
}

TEST(CorePortsStartCore, AStrayCoreIsStoppedOnTheFirstAttempt) {
    StartFixture f;
    auto stray = stray_core(f.dir() / "stray", "port: 4780\n");
    ASSERT_TRUE(velq::test::eventually([] { return port_busy(4780); }, std::chrono::seconds(30)))
        << "the stray core never listened";
    LogCapture log("velquarrine_dero_lib::clash_ports");

    auto started = f.start(testing::quick_start());
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(stray->ended());
    EXPECT_EQ(fmt::format("info stopped conflicting proxy core mihomo (PID {})\n", stray->pid()), log.text());
    EXPECT_EQ((std::vector<std::string>{"idle", "starting", "ready"}), f.status_labels());
    EXPECT_TRUE(core_status_snapshot(f.core()).conflicts.empty());
}

TEST(CorePortsStartCore, AStrayCoreAfterTheFirstAttemptIsReportedNotStopped) {
    // What the listener below touches outlives the fixture, whose event thread runs it.
    std::mutex stray_mutex;
    std::unique_ptr<velq::test::StandinProcess> stray;
    bool stray_listened = false;
    StartFixture f;
    // Our core never answers on its controller and leaves 4781 alone. Once it has spoken, the
    // first attempt's port check is behind us: a stray core takes 4781, and only then does our
    // core die, which ends the first attempt.
    const auto pid_file = f.dir() / "pids.jsonl";
    f.sidecar().use_standin({{"STANDIN_CORE_PID_FILE", pid_file.string()},
                             {"STANDIN_CORE_CONTROLLER_DELAY_MS", "600000"},
                             {"STANDIN_CORE_REFUSE", "socks-port"},
                             {"STANDIN_CORE_STDOUT", "attempt core up"}});
    f.app().listen("mihomo-log", [&](const shell::Event&) {
        std::lock_guard lock(stray_mutex);
        if (stray) return;
        stray = stray_core(f.dir() / "stray", "socks-port: 4781\n");
        stray_listened = velq::test::eventually([] { return port_busy(4781); }, std::chrono::seconds(30));
        std::istringstream lines(read_file(pid_file));
        std::string first;
        std::getline(lines, first);
        ::kill(json::parse(first).at("pid").get<pid_t>(), SIGKILL);
    });
    LogCapture log("velquarrine_dero_lib::clash_ports");

    auto started = f.start(testing::quick_start(std::chrono::seconds(60)));
    ASSERT_FALSE(started);
    std::lock_guard lock(stray_mutex);
    ASSERT_TRUE(stray);
    ASSERT_TRUE(stray_listened);
    const auto pid = static_cast<std::uint32_t>(stray->pid());
    EXPECT_EQ(0u, started.error().find(fmt::format("Could not stop mihomo (PID {}): A new process claimed this port "
                                                   "after startup preflight; it was not stopped. Close it and retry, "
                                                   "or contact support.\nConfiguration: ",
                                                   pid)))
        << started.error();
    EXPECT_FALSE(stray->ended());
    EXPECT_EQ("", log.text());  // nothing was stopped
    auto status = core_status_snapshot(f.core());
    EXPECT_EQ(std::optional<std::string>(started.error()), status.error);
    EXPECT_EQ((std::vector<records::PortConflict>{{"socks-port", "127.0.0.1:4781", "TCP", pid, "mihomo"}}),
              status.conflicts);
    // The exit of the first core is announced too; where it falls among the others is not fixed.
    const auto labels = f.status_labels();
    ASSERT_GE(labels.size(), 5u);
    EXPECT_EQ((std::vector<std::string>{"idle", "starting"}), std::vector(labels.begin(), labels.begin() + 2));
    EXPECT_EQ((std::vector<std::string>{"idle", "starting", "failed"}), std::vector(labels.end() - 3, labels.end()));
    EXPECT_FALSE(f.has_child());
}

TEST(CorePortsStartCore, AnExpiredAccountGetsTheDirectOnlyConfigurationAndTheNotice) {
    StartFixture f;
    auto& state = f.state();
    // A configuration with a node that a healthy core is running.
    testing::write_file(state.config_path,
                        "port: 4780\nsocks-port: 4781\nexternal-controller: 127.0.0.1:4788\n"
                        "secret: \"start-secret-9f2\"\nmode: rule\nproxies:\n"
                        "  - {name: n1, type: http, server: 127.0.0.1, port: 1}\n"
                        "proxy-groups:\n  - {name: G, type: select, proxies: [n1]}\nrules:\n  - MATCH,G\n");
    auto started = f.start(testing::quick_start());
    ASSERT_TRUE(started) << started.error();
    const auto generation = f.core().lock()->generation;

    auto auth = std::make_shared<auth::AuthState>();
    auth->user = records::UserInfo{};
    auth->user->pc_sub = "";
    f.app().register_state<auth::AuthState>(auth);

    started = f.start(testing::quick_start());
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(subscription::config_has_nodes(state.config_path));
    EXPECT_NE(std::string::npos, read_file(state.config_path).find("mode: direct\n"));
    const auto notice = state.subscription_notice.get();
    ASSERT_TRUE(notice.has_value());
    EXPECT_FALSE(notice->empty());
    // The old file had nodes: the healthy core was restarted all the same.
    EXPECT_NE(generation, f.core().lock()->generation);
    EXPECT_TRUE(core_status_snapshot(f.core()).ready);
}

// A core that is not installed ends the start at once: no attempt, no retry, and a report that
// says where the core was looked for and what to install there.
TEST(CorePortsStartCore, AMissingCoreIsReportedAtOnceWithWhereItWasLookedFor) {
    StartFixture f;
    f.sidecar().remove();
    LogCapture log(kLogTarget);

    auto started = f.start(testing::quick_start());
    ASSERT_FALSE(started);
    const std::string expected = (f.sidecar().path() / "mihomo").string();
    EXPECT_EQ(started.error(), "The mihomo core is not installed.\nLooked for " + expected +
                                   ".\nInstall the mihomo core as " + expected + ", then retry.");
    auto status = core_status_snapshot(f.core());
    EXPECT_EQ(std::optional<std::string>(started.error()), status.error);
    EXPECT_FALSE(status.starting);
    EXPECT_GT(status.error_id, 0u);
    EXPECT_EQ((std::vector<std::string>{"idle", "failed"}), f.status_labels());
    EXPECT_EQ(0u, count_of(log.text(), "mihomo startup attempt")) << log.text();
    EXPECT_EQ(1u, count_of(log.text(), "error mihomo startup failed: The mihomo core is not installed.")) << log.text();

    // Once it is there, the next start runs it.
    f.sidecar().use_standin();
    auto again = f.start(testing::quick_start());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(core_status_snapshot(f.core()).ready);
}

// An installed program's report names every place looked in, in that order, says where to
// install the core and that Debian does not package it; the name stands in quotes.
TEST(MissingCoreReport, NamesEveryPlaceLookedInAndWhereToInstall) {
    const struct {
        process::SidecarMissing missing;
        std::string report;
    } cases[] = {
        {{.local_files = {"/usr/local/lib/velquarrine/mihomo", "/home/u/.local/lib/velquarrine/mihomo"},
          .searched_path = true,
          .file_name = "mihomo",
          .path_folders = {"/usr/local/bin", "/usr/bin"},
          .expected = "/usr/lib/velquarrine/binaries/mihomo"},
         "The mihomo core is not installed, and Debian does not package it.\nLooked for "
         "/usr/local/lib/velquarrine/mihomo, /home/u/.local/lib/velquarrine/mihomo, \"mihomo\" in the folders on PATH "
         "(/usr/local/bin, /usr/bin), then /usr/lib/velquarrine/binaries/mihomo.\nInstall \"mihomo\" as "
         "/usr/local/lib/velquarrine/mihomo for every user or as /home/u/.local/lib/velquarrine/mihomo for you alone, "
         "or in a folder on PATH, then retry."},
        {{.local_files = {"/usr/local/lib/velquarrine/mihomo"},
          .searched_path = true,
          .file_name = "mihomo",
          .expected = "/opt/v/lib/velquarrine/binaries/mihomo"},
         "The mihomo core is not installed, and Debian does not package it.\nLooked for "
         "/usr/local/lib/velquarrine/mihomo, \"mihomo\" on PATH, which names no folder, then "
         "/opt/v/lib/velquarrine/binaries/mihomo.\nInstall \"mihomo\" as /usr/local/lib/velquarrine/mihomo for every "
         "user, or in a folder on PATH, then retry."},
        // An installed program on a system without the user's folders (Windows).
        {{.searched_path = true,
          .file_name = "mihomo.exe",
          .path_folders = {"C:/bin"},
          .expected = "C:/v/lib/velquarrine/binaries/mihomo.exe"},
         "The mihomo core is not installed.\nLooked for \"mihomo.exe\" in the folders on PATH (C:/bin), then "
         "C:/v/lib/velquarrine/binaries/mihomo.exe.\nInstall \"mihomo.exe\" as C:/v/lib/velquarrine/binaries/mihomo.exe "
         "or in a folder on PATH, then retry."},
        // The build tree and the override folder: the one file.
        {{.file_name = "mihomo", .expected = "/src/build/binaries/mihomo"},
         "The mihomo core is not installed.\nLooked for /src/build/binaries/mihomo.\nInstall the mihomo core as "
         "/src/build/binaries/mihomo, then retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(missing_core_report(c.missing), c.report);
    }
}

// The page's start and stop commands reach the core through the program's command table.
TEST(CorePortsStartCore, StartAndStopCommandsOfTheTable) {
    StartFixture f;
    const auto body = [](std::string_view name) {
        for (const auto& spec : lib::command_table()) {
            if (spec.name == name) return spec.body;
        }
        return lib::CommandBody{};
    };
    auto started = f.run(body("start_clash")(f.app(), lib::CommandArgs{}));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(json(), *started);
    EXPECT_TRUE(core_status_snapshot(f.core()).ready);
    EXPECT_TRUE(f.has_child());

    auto stopped = f.run(body("stop_clash")(f.app(), lib::CommandArgs{}));
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(json(), *stopped);
    EXPECT_FALSE(f.has_child());
    EXPECT_EQ(records::CoreStatus{}, core_status_snapshot(f.core()));
    EXPECT_GE(f.proxy().call_count(), 2);  // both took the connection down first
    // The lifecycle lock was released by both.
    EXPECT_TRUE(f.core().lifecycle_lock.try_lock().has_value());
}

}  // namespace
}  // namespace velq::clash
