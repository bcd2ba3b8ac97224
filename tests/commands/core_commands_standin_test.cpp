// The core, profile and settings commands through the program's command table against the
// stand-in core on the program's own ports (4780, 4781, controller 4788); the suites are named
// CorePorts* so that ctest runs them under the shared port lock.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../clash/standin.hpp"
#include "../support/core_fixture.hpp"
#include "clash/core_start.hpp"
#include "commands/controller/controller.hpp"
#include "dispatch_support.hpp"
#include "framework/process/launcher.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using clash::testing::CoreFixture;
using clash::testing::read_file;
using clash::testing::ScopedEnv;
using clash::testing::write_file;
using nlohmann::json;
using testing::Answer;
using namespace std::chrono_literals;

// The fixture, the profiles and the direct controller reads share this secret, so loading one of
// the profiles does not lock the tests out of the core.
constexpr const char* kSecret = "ports-secret-5c";

// A profile for the program's own ports with one select group of two loopback nodes.
std::string profile_text(const std::string& group) {
    // Ports, controller address and secret repeat those already in use, so the core can still be
    // reached after a reload. The group name goes in twice, as the group and as the target of the
    // MATCH rule, and the two must agree. There is no dns section, which the reload test relies
    // on.
    return "port: 4780\nsocks-port: 4781\nallow-lan: false\nmode: rule\nlog-level: info\n"
           "external-controller: 127.0.0.1:4788\nsecret: \"" +
           std::string(kSecret) +
           "\"\n"
           "proxies:\n"
           "  - {name: node-a, type: http, server: 127.0.0.1, port: 1}\n"
           "  - {name: node-b, type: http, server: 127.0.0.1, port: 2}\n"
           "proxy-groups:\n"
           "  - {name: " +
           group +
           ", type: select, proxies: [node-a, node-b]}\n"
           "rules:\n  - MATCH," +
           group + "\n";
}

class PortsFixture : public testing::CommandFixture {
public:
    // The capture copies the shared pointer, which the member initializer has already filled by
    // the time this body runs.
    PortsFixture() : CommandFixture(kSecret, clash::testing::Sidecar::Standin) {
        // The listener owns what it writes: it may run until the base fixture stops the event thread.
        app().listen("proxy-mode-changed", [modes = modes_](const shell::Event& e) {
            std::lock_guard lock(modes->mutex);
            modes->payloads.push_back(e.payload);
        });
    }
    // A failed ASSERT leaves only this function, so the calling test carries on and its later
    // checks fail as well.
    void start() {
        auto started = run(clash::start_core(lib::core_context(app()), clash::testing::quick_start()));
        ASSERT_TRUE(started) << started.error();
    }
    void stop() { ASSERT_TRUE(run(clash::stop_core_and_wait(lib::core_context(app())))); }
    // Asks the core directly at the default target, past the command table, so a test can compare
    // a command's answer with the core's own state. After a failure it returns null, and a
    // following at() throws.
    json controller(const std::string& path) {
        auto reply = run(controller_get_json(kSecret, path));
        EXPECT_TRUE(reply) << reply.error();
        return reply ? *reply : json();
    }
    // The lock is taken only after events() has returned, because the listener needs the same
    // mutex to add a payload. The result is a copy that the caller can read without the lock.
    std::vector<std::string> modes() {
        events();
        std::lock_guard lock(modes_->mutex);
        return modes_->payloads;
    }

private:
    struct Modes {
        std::mutex mutex;
        std::vector<std::string> payloads;
    };
    // Members of this class are destroyed before the base fixture, so a listener pointing at plain
    // members could write to freed memory. Its own reference keeps the list alive.
    std::shared_ptr<Modes> modes_ = std::make_shared<Modes>();
};

// Wants a failure with some text after the prefix: "GET /version: " alone does not pass. The rest
// stays open because it comes from the failed connection.
bool starts_with(const Answer& answer, std::string_view prefix) {
    return !answer.ok && answer.payload.starts_with(prefix) && answer.payload.size() > prefix.size();
}

TEST(CorePortsCommands, WithoutACoreTheControllerCommandsAnswerTheirSendFailures) {
    PortsFixture f;
    EXPECT_EQ((Answer{true, "false"}), f.call("is_running"));
    EXPECT_TRUE(starts_with(f.call("set_allow_lan", R"({"enabled": true})"), "PATCH /configs allow-lan: "));
    EXPECT_TRUE(starts_with(f.call("close_all_connections"), "DELETE /connections: "));
    EXPECT_TRUE(starts_with(f.call("get_clash_config"), "GET /configs: "));
    EXPECT_TRUE(starts_with(f.call("get_proxies"), "GET /proxies: "));
    EXPECT_TRUE(starts_with(f.call("get_clash_version"), "GET /version: "));
    // With no core to ask, the key is left out; a false would claim a setting nobody has read.
    EXPECT_FALSE(f.ok_json("get_app_config").contains("allowLan"));
    // The argument must be a JSON boolean, and the string "true" is not converted.
    EXPECT_FALSE(f.call("set_allow_lan", R"({"enabled": "true"})").ok);

    // A profile inside the folder reaches the PUT, which fails; the settings stay as they were.
    write_file(f.profiles_folder() / "alt.yaml", profile_text("Proxy"));
    // The blank after the colon would be lost if the file were parsed and written again in compact
    // form, so the byte comparison below also catches a rewrite with the same content.
    write_file(f.settings_path(), R"({"currentProfile": "before"})");
    const std::string alt = (f.profiles_folder() / "alt.yaml").string();
    EXPECT_TRUE(starts_with(f.call("reload_clash_config", json({{"path", alt}}).dump()), "PUT /configs?force=true: "));
    EXPECT_TRUE(starts_with(f.call("switch_profile", R"({"name": "alt.yaml"})"), "PUT /configs?force=true: "));
    EXPECT_EQ(R"({"currentProfile": "before"})", read_file(f.settings_path()));
}

TEST(CorePortsCommands, InitAppPreparesAFreshFolderTheCoreStartsOn) {
    PortsFixture f;
    // Removes what the fixture has prepared, so init_app has to create the folder and the
    // configuration itself.
    fs::remove_all(f.dir().path());
    const json info = f.ok_json("init_app");
    EXPECT_EQ(kSecret, info.at("secret"));
    const std::string written = read_file(f.state().config_path);
    EXPECT_NE(std::string::npos, written.find(std::string("secret: \"") + kSecret + "\""));
    // Starting on the written file shows that the core accepts it, which the text search above
    // cannot.
    f.start();
    EXPECT_EQ((Answer{true, "true"}), f.call("is_running"));
    EXPECT_EQ("direct", f.ok_json("get_clash_config").at("mode"));
    // A second call finds everything in place and changes nothing.
    const std::string before = read_file(f.state().config_path);
    EXPECT_EQ(info, f.ok_json("init_app"));
    EXPECT_EQ(before, read_file(f.state().config_path));
}

TEST(CorePortsCommands, ControllerCommandsReachTheRunningCore) {
    PortsFixture f;
    f.start();
    EXPECT_EQ((Answer{true, "true"}), f.call("is_running"));

    const json version = f.ok_json("get_clash_version");
    ASSERT_TRUE(version.is_string());
    EXPECT_EQ(f.controller("/version").at("version"), version);
    // The equality above would also hold if both sides said "unknown".
    EXPECT_NE("unknown", version);

    EXPECT_TRUE(f.ok_json("get_proxies").at("proxies").contains("GLOBAL"));

    // LAN access changes in the running core and the settings answer shows it; no file is written.
    const std::string settings_before = read_file(f.settings_path());
    EXPECT_EQ(false, f.ok_json("get_app_config").at("allowLan"));
    // Starts from false, covers both directions and ends on true, the value the checks after the
    // loop expect.
    for (bool enabled : {true, false, true}) {
        SCOPED_TRACE(enabled);
        EXPECT_EQ((Answer{true, "null"}), f.call("set_allow_lan", json({{"enabled", enabled}}).dump()));
        EXPECT_EQ(enabled, f.ok_json("get_clash_config").at("allow-lan"));
        EXPECT_EQ(enabled, f.ok_json("get_app_config").at("allowLan"));
    }
    // A number is refused just as a string is, and the core's own answer then shows that LAN
    // access is still on.
    EXPECT_FALSE(f.call("set_allow_lan", R"({"enabled": 0})").ok);
    EXPECT_EQ(true, f.controller("/configs").at("allow-lan"));
    EXPECT_EQ(settings_before, read_file(f.settings_path()));
    // The stored copy is not what the answer reports.
    write_file(f.settings_path(), R"({"allowLan": false, "secret": "stale", "controllerPort": "9090"})");
    const json snapshot = f.ok_json("get_app_config");
    EXPECT_EQ(true, snapshot.at("allowLan"));
    EXPECT_EQ(kSecret, snapshot.at("secret"));
    EXPECT_EQ("4788", snapshot.at("controllerPort"));
    EXPECT_EQ(true, snapshot.at("core").at("ready"));

    f.stop();
    EXPECT_EQ((Answer{true, "false"}), f.call("is_running"));
    // The settings file still stores allowLan as false, yet the key is gone: without a core the
    // stored copy is not used in its place.
    EXPECT_FALSE(f.ok_json("get_app_config").contains("allowLan"));
}

TEST(CorePortsCommands, CloseAllConnectionsDropsAConnectionHeldThroughTheCore) {
    PortsFixture f;
    f.start();
    // Never run, because every socket call in this test is synchronous.
    asio::io_context io;
    // Port 0 lets the system choose a free port, which can be read only after the bind.
    tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = target.local_endpoint().port();

    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4780));
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(port) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(client, asio::buffer(connect));
    // Blocks until the core has opened its side of the tunnel, so both ends exist before the
    // connections are counted.
    tcp::socket far_end = target.accept();
    asio::streambuf head;
    asio::read_until(client, head, "\r\n\r\n");
    // The buffer may hold bytes past the header, so only the start is compared; position 0 means
    // the reply begins with the status line.
    EXPECT_EQ(0u, std::string(asio::buffers_begin(head.data()), asio::buffers_end(head.data())).find("HTTP/1.1 200"));
    ASSERT_TRUE(f.controller("/connections").at("connections").is_array());
    EXPECT_EQ(1u, f.controller("/connections").at("connections").size());

    EXPECT_EQ((Answer{true, "null"}), f.call("close_all_connections"));
    // Both ends see the tunnel go.
    char byte;
    boost::system::error_code ec;
    // Blocks until the tunnel is closed. Zero bytes with an error code count as closed, whether
    // the end was orderly or a reset.
    EXPECT_EQ(0u, asio::read(client, asio::buffer(&byte, 1), ec));
    EXPECT_TRUE(ec) << "client end still open";
    EXPECT_EQ(0u, asio::read(far_end, asio::buffer(&byte, 1), ec));
    EXPECT_TRUE(ec) << "far end still open";
    // With no connection left the core answers null, not an empty array, so reading a size here
    // would not prove the list was there.
    EXPECT_TRUE(f.controller("/connections").at("connections").is_null());
}

TEST(CorePortsCommands, ReloadAndSwitchLoadAProfileOfTheFolderAndApplyTheModeAgain) {
    PortsFixture f;
    f.start();
    const std::size_t modes_at_start = f.modes().size();  // the start applies the mode too
    write_file(f.profiles_folder() / "alt.yaml", profile_text("Proxy"));
    write_file(f.profiles_folder() / "other.yml", profile_text("Other"));
    const std::string outside_bytes = profile_text("Outside");
    // This is a valid profile with a group of its own, so only its location can be the reason for
    // a refusal, and the group name would give it away if it were loaded.
    write_file(f.dir() / "x.yaml", outside_bytes);
    const std::string alt = (f.profiles_folder() / "alt.yaml").string();

    EXPECT_EQ((Answer{true, "null"}), f.call("reload_clash_config", json({{"path", alt}}).dump()));
    EXPECT_TRUE(f.controller("/proxies").at("proxies").contains("Proxy"));
    EXPECT_EQ(alt, json::parse(read_file(f.settings_path())).at("currentProfile"));
    // One reload gives exactly one mode event. Its payload is JSON text, so the quotes belong to
    // the expected string.
    ASSERT_EQ(modes_at_start + 1, f.modes().size());
    EXPECT_EQ("\"smart\"", f.modes().back());
    // profile_text writes no dns section, so finding one shows that the reload changed the profile
    // file itself.
    EXPECT_NE(std::string::npos, read_file(f.profiles_folder() / "alt.yaml").find("\ndns:"));
    // The saved mode was applied to the new group.
    EXPECT_EQ("Proxy", json::parse(read_file(f.settings_path())).at("currentSelector"));

    // Refused paths reach neither the core nor the files.
    for (const std::string& path : std::vector<std::string>{"../x.yaml", (f.dir() / "x.yaml").string(),
                                                            (f.profiles_folder() / ".." / "x.yaml").string()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ((Answer{false, "profile not found: " + path}),
                  f.call("reload_clash_config", json({{"path", path}}).dump()));
    }
    // The name is joined to the profiles folder before the check, so the message carries the full
    // path with its ".." still in place.
    EXPECT_EQ((Answer{false, "profile not found: " + (f.profiles_folder() / "../x.yaml").string()}),
              f.call("switch_profile", R"({"name": "../x.yaml"})"));
    // Unchanged bytes also mean that no dns section was added to the refused file.
    EXPECT_EQ(outside_bytes, read_file(f.dir() / "x.yaml"));
    EXPECT_FALSE(f.controller("/proxies").at("proxies").contains("Outside"));
    EXPECT_EQ(alt, json::parse(read_file(f.settings_path())).at("currentProfile"));

    // By name, and by the full path list_profiles answers.
    EXPECT_EQ((Answer{true, "null"}), f.call("switch_profile", R"({"name": "other.yml"})"));
    EXPECT_TRUE(f.controller("/proxies").at("proxies").contains("Other"));
    EXPECT_EQ((f.profiles_folder() / "other.yml").string(),
              json::parse(read_file(f.settings_path())).at("currentProfile"));
    std::string alt_url;
    const json listed = f.ok_json("list_profiles");
    for (const auto& entry : listed.at("profiles")) {
        if (entry.at("name") == "alt.yaml") alt_url = entry.at("url").get<std::string>();
    }
    EXPECT_EQ((Answer{true, "null"}), f.call("switch_profile", json({{"name", alt_url}}).dump()));
    EXPECT_TRUE(f.controller("/proxies").at("proxies").contains("Proxy"));
    EXPECT_EQ(alt, json::parse(read_file(f.settings_path())).at("currentProfile"));
    // The three are one reload and two switches; the four refused calls added none.
    EXPECT_EQ(modes_at_start + 3, f.modes().size());
    // The core's mode labels switch the program's mode on the loaded profile.
    EXPECT_EQ((Answer{true, "null"}), f.call("set_mode", R"({"mode": "Global"})"));
    EXPECT_EQ("\"global\"", f.modes().back());
    EXPECT_EQ("global", json::parse(read_file(f.settings_path())).at("proxyMode"));
    EXPECT_EQ((Answer{true, "null"}), f.call("set_mode", R"({"mode": "Rule"})"));
    EXPECT_EQ("\"smart\"", f.modes().back());
    EXPECT_EQ("smart", json::parse(read_file(f.settings_path())).at("proxyMode"));
    // list_profiles still names the configuration in use, not the switched profile.
    EXPECT_EQ(f.state().config_path.string(), f.ok_json("list_profiles").at("currentProfile"));
    // The lock can be taken at once, so none of the commands above has kept it, the refused ones
    // included.
    EXPECT_TRUE(f.core().lifecycle_lock.try_lock().has_value());
}

}  // namespace
}  // namespace velq::commands
