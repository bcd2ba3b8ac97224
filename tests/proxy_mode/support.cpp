#include "support.hpp"

#include <thread>

#include "commands/controller/controller.hpp"
#include "config/settings.hpp"
#include "framework/http/client.hpp"
#include "profiles.hpp"

namespace velq::proxy_mode::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_settings(const fs::path& data_dir, const nlohmann::json& settings) {
    write_file(config::settings_json_path(data_dir), settings.dump(2));
}

nlohmann::json read_settings(const fs::path& data_dir) {
    return nlohmann::json::parse(read_file(config::settings_json_path(data_dir)));
}

// Tests build expected request lines with the same encoder, so a group name with spaces or
// non-ASCII characters matches the recorded target.
std::string segment(std::string_view name) { return http::encode_path_segment(name); }

const std::string kMainPath = "/proxies/" + segment(kMainGroup);

// ------------------------------------------------------------------------------ recorder

RecordingController::RecordingController(std::string core_base)
    : core_base_(std::move(core_base)),
      server_([this](const test::SeenRequest& request) { return forward(request); }) {}

// Takes effect from the next request that reaches the lock in `forward`; one already past it keeps
// the hook it copied. An empty function turns faults off.
void RecordingController::set_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
}

void RecordingController::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

std::vector<Line> RecordingController::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void RecordingController::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// Logging comes first, so a request answered by the fault hook or lost on the way to the core
// still shows up in `lines()`.
test::Reply RecordingController::forward(const test::SeenRequest& request) {
    Fault fault;
    std::chrono::milliseconds delay{0};
    {
        // Hook and delay are copied out so that the lock is free while they run. A hook may
        // therefore call `lines()` or `set_fault()` without deadlock, and a long delay doesn't
        // block the test's own calls.
        std::lock_guard lock(mutex_);
        Line line = request.method + " " + request.target;
        if (!request.body.empty()) line += " " + request.body;
        lines_.push_back(std::move(line));
        fault = fault_;
        delay = delay_;
    }
    // A hook that returns nullopt lets the request through; one that replies also skips the delay
    // below.
    if (fault) {
        if (auto reply = fault(request)) return *reply;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);

    static const std::pair<std::string_view, http::Method> kMethods[] = {
        {"GET", http::Method::Get},       {"PUT", http::Method::Put},   {"PATCH", http::Method::Patch},
        {"DELETE", http::Method::Delete}, {"POST", http::Method::Post}, {"HEAD", http::Method::Head}};
    http::Request out;
    for (const auto& [name, method] : kMethods) {
        if (request.method == name) out.method = method;
    }
    out.url = core_base_ + request.target;
    // Only these two request headers travel on; on the way back, only the content type does.
    for (std::string_view name : {"Authorization", "Content-Type"}) {
        if (auto value = request.header(name)) out.headers.push_back({std::string(name), *value});
    }
    if (!request.body.empty()) out.body = request.body;

    auto client = http::Client::build({5000ms, std::nullopt, {}});
    // Failures of the recorder's own hop come back as status 599 with the error as text, which
    // sets them apart from the core's replies.
    if (!client) return test::Reply::text(599, client.error());
    auto response = client->request(out);
    if (!response) return test::Reply::text(599, response.error().text());
    test::Reply reply;
    reply.status = response->status;
    if (auto type = response->header("Content-Type")) reply.headers.push_back({"Content-Type", std::string(*type)});
    reply.body = response->body;
    return reply;
}

// ------------------------------------------------------------------------------ fixture

ModeFixture::ModeFixture(std::string profile_text, Files files) : stamps(files) {
    // Ends because the replacement holds no placeholder. The profile must be on disk before the
    // core starts, and the core must be up before the recorder can take its address.
    for (std::size_t at; (at = profile_text.find("{CTRL}")) != std::string::npos;) profile_text.replace(at, 6, "0");
    write_file(config_path(), profile_text);
    core = std::make_unique<test::StandinCore>(config_path(), std::string(kSecret));
    recorder = std::make_unique<RecordingController>(core->base_url());
}

ModeContext ModeFixture::context() {
    ModeContext ctx;
    ctx.data_dir = data_dir();
    ctx.config_path = config_path();
    ctx.secret = std::string(kSecret);
    ctx.target = commands::ControllerTarget(recorder->base_url(), 5000ms);
    // The callbacks hold their own shared pointer, so they stay valid even if a context outlives
    // the fixture.
    auto seen = observed;
    ctx.emit_json = [seen](std::string_view event, std::string payload) {
        std::lock_guard lock(seen->mutex);
        seen->events.emplace_back(std::string(event), std::move(payload));
    };
    ctx.refresh_tray_nodes = [seen](std::string_view mode) {
        std::lock_guard lock(seen->mutex);
        seen->tray.emplace_back(mode);
    };
    ctx.profiles = profiles;
    return ctx;
}

}  // namespace velq::proxy_mode::testing
