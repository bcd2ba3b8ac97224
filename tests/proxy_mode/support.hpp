#pragma once
// Shared pieces of the mode and node tests: a scratch data folder, the stand-in core running
// on a profile, and a recording pass-through in front of it that can answer chosen requests
// itself (to make a step fail).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/scratch.hpp"
#include "../support/standin_core.hpp"
#include "../support/test_http_server.hpp"
#include "framework/runtime/clock.hpp"
#include "proxy_mode/context.hpp"
#include "proxy_mode/groups.hpp"

namespace velq::proxy_mode::testing {

inline constexpr std::string_view kSecret = "s3cret";

using velq::test::wait_for_the_change_clock_to_pass;
using velq::test::ScratchDir;
using velq::test::read_file;
using velq::test::write_file;

// The settings file of a data folder, written / read as JSON.
void write_settings(const std::filesystem::path& data_dir, const nlohmann::json& settings);
nlohmann::json read_settings(const std::filesystem::path& data_dir);

// One request as the core saw it: "METHOD target" and, when there is one, " " and the body.
using Line = std::string;

// Passes every request on to the core and records it. A fault hook may answer a request
// itself (it returns a reply) instead of passing it on.
class RecordingController {
public:
    using Fault = std::function<std::optional<test::Reply>(const test::SeenRequest&)>;

    explicit RecordingController(std::string core_base);

    void set_fault(Fault fault);
    // Waits this long before passing each request on.
    void set_delay(std::chrono::milliseconds delay);
    std::vector<Line> lines() const;
    void clear();
    std::string base_url() const { return server_.base_url(); }

private:
    test::Reply forward(const test::SeenRequest& request);

    std::string core_base_;
    mutable std::mutex mutex_;
    Fault fault_;
    std::chrono::milliseconds delay_{0};
    std::vector<Line> lines_;
    test::TestHttpServer server_;
};

// Collects events and tray refreshes handed to a context.
struct Observed {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;  // name, payload
    std::vector<std::string> tray;                            // mode names

    std::vector<std::pair<std::string, std::string>> events_copy() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<std::string> tray_copy() {
        std::lock_guard lock(mutex);
        return tray;
    }
};

// How the files a test writes read to the profile reader (files::StampedBytes): settled,
// their readings kept while they stay unchanged, or just written, each reading used once.
enum class Files { settled, just_written };

// The clock a profile reader tells settled readings by, held by the test: it stands at the
// moment before the test writes its files (they read as just written) until settle() moves
// it an hour on (every file written so far reads as settled).
class StampClock {
public:
    explicit StampClock(Files files) : clock_(std::chrono::system_clock::now()) {
        if (files == Files::settled) settle();
    }
    void settle() { clock_.advance(std::chrono::hours(1)); }
    const rt::Clock& clock() const { return clock_; }

private:
    rt::ManualClock clock_;
};

// A data folder with the profile as its core configuration, the stand-in core running on it,
// the recorder in front, and a context pointing at the recorder, with a profile reader on the
// fixture's stamp clock. The profile's "{CTRL}" is the controller port: the core picks one.
class ModeFixture {
public:
    ModeFixture(std::string profile_text, Files files);

    std::filesystem::path data_dir() const { return dir_.path(); }
    std::filesystem::path config_path() const { return dir_.path() / "clash-configs" / "config.yaml"; }
    ModeContext context();

    StampClock stamps;
    std::shared_ptr<ProfileReader> profiles = std::make_shared<ProfileReader>(stamps.clock());
    ScratchDir dir_;
    std::unique_ptr<test::StandinCore> core;
    std::unique_ptr<RecordingController> recorder;
    std::shared_ptr<Observed> observed = std::make_shared<Observed>();
};

// The percent-encoded path segment of a group name, as the code must send it.
std::string segment(std::string_view name);

// The controller path of the profiles' main group ("/proxies/" and its segment).
extern const std::string kMainPath;

}  // namespace velq::proxy_mode::testing
