// The program on a Linux desktop with a real browser: under GNOME (GSettings on real dconf) and
// under KDE (kioslaverc), connect makes Debian's Chromium, started without proxy flags, send its
// requests to the core, and disconnect gives the user's own setting back, so they go direct
// again. A program killed while connected gives the user's setting back at its next start.
//
// Runs inside tests/lib/e2e/desktop-session: a network namespace with loopback only, private
// XDG folders shared by the program, the settings service and the browser, and a private
// session bus. The stand-in core writes each request its listeners receive to a file.

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "program.hpp"

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const json kDone = {{"ok", true}, {"value", nullptr}};

std::string session_variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a command of the session (gsettings, kwriteconfig5, ...) and answers its output, its
// trailing newline dropped; the test fails when it does not end with 0.
std::string run(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& arg : args) line += shell_quote(arg) + " ";
    std::string out;
    FILE* pipe = ::popen((line + "2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << line;
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line << "\n" << out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

enum class Desktop { Gnome, Kde };

// Lower case, as the browser writes host names.
const char* desktop_name(Desktop desktop) { return desktop == Desktop::Gnome ? "gnome" : "kde"; }

// The environment that tells the program and the browser which desktop they run on.
std::map<std::string, std::string> desktop_env(Desktop desktop) {
    if (desktop == Desktop::Gnome) return {{"XDG_CURRENT_DESKTOP", "GNOME"}};
    return {{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "5"}};
}

std::string gsetting(const std::string& schema, const std::string& key) {
    return run({"gsettings", "get", schema, key});
}

std::string kde_proxy_setting(const std::string& key) {
    return run({"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key});
}

// The user's own proxy setting, as they left it before the program ran.
struct UserSetting {
    std::string mode;
    std::string http_host;
    int http_port = 0;
    std::string ignore_hosts;  // GVariant text
    int kde_type = 0;
    std::string kde_http;
    // Keys the program never writes: an FTP entry (KDE's dialog fills it for "the same proxy
    // for all protocols") and KDE's reversed bypass list.
    std::string ftp_host;
    std::string kde_ftp;
    std::string kde_reversed;
};

// No proxy at all: what a browser reaches directly.
// An old FTP host and a reversed list stay behind from an earlier setting.
const UserSetting kNoProxy{
    "none", "", 0, "['localhost', '127.0.0.0/8', '::1']", 0, "", "ftp.old.example", "http://ftp.old.example 21",
    "true"};
// A proxy of the user's own (never reached: the test only reads it back).
const UserSetting kOwnProxy{"manual",
                            "proxy.corp.example",
                            3128,
                            "['corp.example']",
                            1,
                            "http://proxy.corp.example 3128",
                            "proxy.corp.example",
                            "http://proxy.corp.example 3128",
                            "true"};

void write_user_setting(const UserSetting& s) {
    run({"gsettings", "set", "org.gnome.system.proxy.http", "host", s.http_host});
    run({"gsettings", "set", "org.gnome.system.proxy.http", "port", std::to_string(s.http_port)});
    run({"gsettings", "set", "org.gnome.system.proxy", "ignore-hosts", s.ignore_hosts});
    run({"gsettings", "set", "org.gnome.system.proxy.ftp", "host", s.ftp_host});
    run({"gsettings", "set", "org.gnome.system.proxy.ftp", "port", "21"});
    run({"gsettings", "set", "org.gnome.system.proxy", "mode", s.mode});
    run({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ftpProxy", s.kde_ftp});
    run({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ReversedException",
         s.kde_reversed});
    run({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "httpProxy", s.kde_http});
    run({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ProxyType",
         std::to_string(s.kde_type)});
}

// The setting as it stands, in the same terms, for the desktop's own keys.
json read_setting(Desktop desktop) {
    if (desktop == Desktop::Kde) {
        return {{"ProxyType", kde_proxy_setting("ProxyType")},
                {"httpProxy", kde_proxy_setting("httpProxy")},
                {"ftpProxy", kde_proxy_setting("ftpProxy")},
                {"ReversedException", kde_proxy_setting("ReversedException")}};
    }
    return {{"mode", gsetting("org.gnome.system.proxy", "mode")},
            {"http",
             gsetting("org.gnome.system.proxy.http", "host") + " " + gsetting("org.gnome.system.proxy.http", "port")},
            {"ftp", gsetting("org.gnome.system.proxy.ftp", "host")},
            {"ignore-hosts", gsetting("org.gnome.system.proxy", "ignore-hosts")}};
}

json expected_setting(Desktop desktop, const UserSetting& s) {
    if (desktop == Desktop::Kde) {
        return {{"ProxyType", std::to_string(s.kde_type)},
                {"httpProxy", s.kde_http},
                {"ftpProxy", s.kde_ftp},
                {"ReversedException", s.kde_reversed}};
    }
    return {{"mode", "'" + s.mode + "'"},
            {"http", "'" + s.http_host + "' " + std::to_string(s.http_port)},
            {"ftp", "'" + s.ftp_host + "'"},
            {"ignore-hosts", s.ignore_hosts}};
}

// Ours: the desktop's setting points the browser at the core's HTTP port.
bool points_at_core(Desktop desktop) {
    if (desktop == Desktop::Kde) {
        const std::string http = kde_proxy_setting("httpProxy");
        // Reversed, only the bypass hosts would go through the core.
        return kde_proxy_setting("ProxyType") == "1" && http.find("127.0.0.1") != std::string::npos &&
               http.find("4780") != std::string::npos && kde_proxy_setting("ReversedException") == "false";
    }
    return gsetting("org.gnome.system.proxy", "mode") == "'manual'" &&
           gsetting("org.gnome.system.proxy.http", "host") == "'127.0.0.1'" &&
           gsetting("org.gnome.system.proxy.http", "port") == "4780";
}

// The program with the real desktop switch (no proxy store), its data folder of its own, the
// session's configuration and runtime folders (which the settings service and the browser
// share), and the stand-in core logging the requests it receives.
class DesktopApp : public Program {
public:
    DesktopApp(const std::string& name, Desktop desktop)
        : Program({.binary = VELQUARRINE_BIN,
                   .scratch = "velq-desktop-e2e-" + name,
                   .log_name = "program.log",
                   .folders = {"data", "tmp", "cwd"},
                   .cwd = "cwd"}) {
        set_env("VELQUARRINE_SIDECAR_DIR", std::string(VELQ_BUILD_DIR) + "/binaries");
        set_env("TMPDIR", (root() / "tmp").string());
        set_env("VELQUARRINE_E2E_HOOKS", "1");
        set_env("XDG_CONFIG_HOME", session_variable("XDG_CONFIG_HOME"));
        set_env("XDG_RUNTIME_DIR", session_variable("XDG_RUNTIME_DIR"));
        set_env("STANDIN_CORE_REQUEST_LOG", requests().string());
        for (const auto& [variable, value] : desktop_env(desktop)) set_env(variable, value);
        add_ready_check("window.velquarrine.invoke('e2e_tray').then(t => t !== null)");
        write_profile();
    }

    fs::path requests() const { return root() / "requests.log"; }

    // Signed in, connected: the answer of the connect.
    json connect() {
        invoke("e2e_sign_in");
        return invoke("set_system_proxy", {{"enabled", true}});
    }

    pid_t core_pid() {
        for (const auto& [pid, name] : descendants(first().pid())) {
            if (name == "mihomo") return pid;
        }
        return 0;
    }

private:
    // One node behind a port nobody listens on: whatever the browser asks fails after the core
    // has received it.
    void write_profile() {
        fs::create_directories(root() / "data" / "clash-configs");
        std::ofstream(root() / "data" / "clash-configs" / "config.yaml") << fmt::format(
            "port: 4780\nsocks-port: 4781\nmode: rule\nlog-level: info\n"
            "external-controller: 127.0.0.1:4788\nsecret: \"desktop-e2e\"\n"
            "proxies:\n  - {{name: \"node a\", type: http, server: 127.0.0.1, port: {}}}\n"
            "proxy-groups:\n  - {{name: Proxy, type: select, proxies: [\"node a\"]}}\n"
            "rules:\n  - MATCH,Proxy\n",
            free_loopback_port());
    }
};

// Debian's Chromium, headless, without proxy flags, on a fresh profile, asks for `url` once;
// answers what it printed on its error stream.
std::string chromium_visit(const fs::path& folder, Desktop desktop, const std::string& url) {
    static int visits = 0;
    const fs::path profile = folder / ("chromium-" + std::to_string(++visits));
    fs::create_directories(profile);
    const fs::path output = folder / ("chromium-" + std::to_string(visits) + ".log");
    Child browser("/usr/bin/chromium",
                  {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--password-store=basic", "--user-data-dir=" + profile.string(), "--dump-dom", url},
                  desktop_env(desktop), folder.string(), output.string());
    const auto code = browser.wait(90s);
    EXPECT_TRUE(code.has_value()) << "chromium did not finish with " << url << "\n" << read_file(output.string());
    return read_file(output.string());
}

class DesktopProxyE2E : public ::testing::TestWithParam<Desktop> {};

TEST_P(DesktopProxyE2E, ConnectSendsTheBrowserThroughTheCoreAndDisconnectLetsItGoDirect) {
    ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0) << "chromium is not installed";
    const Desktop desktop = GetParam();
    write_user_setting(kNoProxy);
    DesktopApp program(std::string("browser-") + desktop_name(desktop), desktop);
    ASSERT_NO_FATAL_FAILURE(program.start());

    ASSERT_EQ(program.connect(), kDone) << program.log();
    ASSERT_TRUE(points_at_core(desktop)) << read_setting(desktop).dump();
    const std::string connected = fmt::format("velq-{}-connected.invalid", desktop_name(desktop));
    const std::string browser_log = chromium_visit(program.root(), desktop, "http://" + connected + "/");
    EXPECT_NE(read_file(program.requests().string()).find(" GET http://" + connected + "/ HTTP/1.1\n"),
              std::string::npos)
        << "requests at the core:\n"
        << read_file(program.requests().string()) << "\nchromium:\n"
        << browser_log;

    ASSERT_EQ(program.invoke("set_system_proxy", {{"enabled", false}}), kDone) << program.log();
    EXPECT_EQ(read_setting(desktop), expected_setting(desktop, kNoProxy));
    const std::string disconnected = fmt::format("velq-{}-disconnected.invalid", desktop_name(desktop));
    const std::string direct_log = chromium_visit(program.root(), desktop, "http://" + disconnected + "/");
    // The browser asked, directly: with loopback only it finds itself offline (or the name does
    // not resolve), and the core saw nothing of it.
    EXPECT_TRUE(direct_log.find("Page load failed: net::ERR_INTERNET_DISCONNECTED") != std::string::npos ||
                direct_log.find("Page load failed: net::ERR_NAME_NOT_RESOLVED") != std::string::npos)
        << direct_log;
    EXPECT_EQ(read_file(program.requests().string()).find(disconnected), std::string::npos)
        << read_file(program.requests().string());

    auto code = program.end_with("e2e_tray_click", {{"id", "quit"}});
    ASSERT_TRUE(code.has_value()) << program.log();
    EXPECT_EQ(*code, 0);
}

// Killed while connected, the program ran no clean-up; its next start gives the user's own
// setting back.
TEST_P(DesktopProxyE2E, AfterAKillWhileConnectedTheNextStartGivesTheUsersSettingBack) {
    const Desktop desktop = GetParam();
    write_user_setting(kOwnProxy);
    ASSERT_EQ(read_setting(desktop), expected_setting(desktop, kOwnProxy));
    DesktopApp program(std::string("kill-") + desktop_name(desktop), desktop);
    ASSERT_NO_FATAL_FAILURE(program.start());
    ASSERT_EQ(program.connect(), kDone) << program.log();
    ASSERT_TRUE(points_at_core(desktop)) << read_setting(desktop).dump();

    const pid_t core = program.core_pid();
    program.drop_page();
    ASSERT_EQ(::kill(program.first().pid(), SIGKILL), 0);
    ASSERT_EQ(program.first().wait(10s), -SIGKILL);
    // Nothing was given back by the killed program.
    EXPECT_TRUE(points_at_core(desktop)) << read_setting(desktop).dump();
    // The core left behind is stopped here, so the next start finds the ports free.
    if (core != 0) ::kill(core, SIGKILL);

    ASSERT_NO_FATAL_FAILURE(program.start());
    const json want = expected_setting(desktop, kOwnProxy);
    json now;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        now = read_setting(desktop);
        if (now == want) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(now, want) << program.log();

    auto code = program.end_with("e2e_tray_click", {{"id", "quit"}});
    ASSERT_TRUE(code.has_value()) << program.log();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(read_setting(desktop), want);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopProxyE2E, ::testing::Values(Desktop::Gnome, Desktop::Kde),
                         [](const auto& info) { return std::string(info.param == Desktop::Gnome ? "Gnome" : "Kde"); });

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv); }
