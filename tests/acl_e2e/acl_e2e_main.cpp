// Drives the shell as the program sets it up (velq_acl_app) through the web engine's DevTools
// port: the embedded interface under its content policy, the permission set, navigation,
// the update check and relaunch.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/embedded_assets.hpp"
#include "lib/permissions.hpp"
#include "program.hpp"
#include "user_agent/user_agent.hpp"

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A loopback HTTP server that notes every request line and answers a small page that would
// report whether it sees the command channel.
class LoopbackPage {
public:
    LoopbackPage() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackPage() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            std::string head;
            char buf[2048];
            for (int i = 0; i < 50 && head.find("\r\n\r\n") == std::string::npos; ++i) {
                pollfd c{client, POLLIN, 0};
                if (::poll(&c, 1, 100) <= 0) continue;
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(head.substr(0, head.find("\r\n")));
            }
            const std::string body =
                "<!doctype html><script>fetch('/saw?velq=' + typeof window.velquarrine + '&qt=' + typeof qt)"
                "</script>";
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

class App : public Program {
public:
    explicit App(const std::string& name)
        : Program({.binary = VELQ_ACL_APP, .scratch = "velq-acl-e2e-" + name, .log_name = "app.log"}) {
        set_env("VELQ_ACL_IDENTIFIER", per_process("app.velquarrine.acl-e2e-" + name));
        // The page is rendered by the interface's bundle.
        add_ready_check(
            "document.getElementById('root') !== null && document.getElementById('root').childElementCount > 0");
    }
};

json rejected(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

TEST(AclE2E, EmbeddedInterfaceRendersUnderItsContentPolicy) {
    App app("render");
    ASSERT_NO_FATAL_FAILURE(app.start());

    EXPECT_EQ(app.eval("location.href"), "velquarrine://localhost/index.html");
    EXPECT_EQ(app.eval("document.title"), "Velquarrine");
    EXPECT_EQ(app.eval("navigator.userAgent"), user_agent::USER_AGENT());
    EXPECT_EQ(app.eval("document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content"),
              lib::content_policy(lib::WEB_ASSET_TABLE));
    // The bundle's style sheet applies (the app's own styles are allowed).
    EXPECT_EQ(app.eval("[...document.styleSheets].some(s => s.href && s.href.includes('/assets/'))"), true);

    // A script put into the page does not run, neither does eval (called from a timer: the
    // driver's own evaluation is exempt); both are reported. The reports come as events of their
    // own: the reading waits for both (a minute at most, to end a hang), however busy the page.
    EXPECT_EQ(app.eval("new Promise(r => {"
                       " window.__ran = false; const seen = [];"
                       " let evaluated = 'ran';"
                       " const read = () => r({ran: window.__ran, evaluated, seen});"
                       " const limit = setTimeout(read, 60000);"
                       " document.addEventListener('securitypolicyviolation', e => {"
                       "   seen.push(e.effectiveDirective);"
                       "   if (seen.length === 2) { clearTimeout(limit); setTimeout(read, 0); } });"
                       " const s = document.createElement('script'); s.textContent = 'window.__ran = true';"
                       " document.head.appendChild(s);"
                       " setTimeout(() => { try { eval('1'); } catch (e) { evaluated = e.name; } }, 0); })"),
              (json{{"ran", false}, {"evaluated", "EvalError"}, {"seen", {"script-src-elem", "script-src"}}}));
    // An inline event handler is no way around it either.
    EXPECT_EQ(app.eval("new Promise(r => { window.__clicked = false; const b = document.createElement('button');"
                       " b.setAttribute('onclick', 'window.__clicked = true'); document.body.appendChild(b); b.click();"
                       " setTimeout(() => r(window.__clicked), 100); })"),
              false);

    // Connections: the core's controller is allowed (whether or not a core answers there, it is no
    // violation), any other address is blocked by the policy before a request leaves.
    LoopbackPage other;
    // The report comes as an event of its own: the reading waits for it, a minute at most.
    EXPECT_EQ(app.eval("new Promise(r => { const seen = []; let reported;"
                       " const report = new Promise(done => { reported = done; setTimeout(done, 60000); });"
                       " document.addEventListener('securitypolicyviolation', e => {"
                       "   seen.push(e.blockedURI); reported(); });"
                       " const probe = u => fetch(u).then(() => 'ok', () => 'failed');"
                       " Promise.all([probe('http://127.0.0.1:4788/traffic'), probe(" +
                       json(other.url("/x")).dump() +
                       "), report]).then(results => setTimeout(() => r({other: results[1], seen}), 0)); })"),
              (json{{"other", "failed"}, {"seen", {other.url("/x")}}}));
    // Images: the app's own and data: addresses, nothing from elsewhere.
    EXPECT_EQ(app.eval("Promise.all(['/velquarrine-icon.png',"
                       " 'data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==', " +
                       json(other.url("/img.png")).dump() +
                       "].map(src => new Promise(r => { const i = new Image(); i.onload = () => r('loaded');"
                       " i.onerror = () => r('blocked'); i.src = src; })))"),
              (json{"loaded", "loaded", "blocked"}));
    EXPECT_TRUE(other.requests().empty());

    // The theme script of the start page is allowed by its hash: it runs before the first paint.
    app.eval("localStorage.setItem('velquarrine:theme', 'dark'); location.reload(); true");
    ASSERT_TRUE(
        app.page().wait_true("document.readyState === 'complete' &&"
                             " document.getElementById('root').childElementCount > 0",
                             30s));
    EXPECT_EQ(app.eval("document.documentElement.classList.contains('dark')"), true);
}

TEST(AclE2E, PageCallsOnlyWhatThePermissionSetGrants) {
    App app("acl");
    ASSERT_NO_FATAL_FAILURE(app.start());

    EXPECT_EQ(app.invoke("args"), (json{{"ok", true}, {"value", json::array()}}));
    EXPECT_EQ(app.invoke("no_such_command"), rejected("Command no_such_command not found"));
    EXPECT_EQ(app.invoke("check_for_update"), rejected("Updater does not have any endpoints set."));
    for (const char* refused :
         {"plugin:shell|execute", "plugin:shell|spawn", "plugin:shell|kill", "plugin:shell|open",
          "plugin:opener|open_path", "plugin:opener|open_url", "plugin:updater|check", "plugin:updater|download",
          "plugin:updater|install", "plugin:updater|download_and_install", "plugin:event|emit"}) {
        EXPECT_EQ(app.invoke(refused, {{"program", "sh"}, {"path", "/etc"}}),
                  rejected(std::string("Command ") + refused + " not allowed by ACL"));
    }
    EXPECT_EQ(app.invoke("plugin:nothing|here"), rejected("Command plugin:nothing|here not found"));

    // The event commands are granted: the program's events reach the page until it unlistens.
    // A second listener that stays shows when the last emit has arrived, so no fixed wait is needed.
    app.eval(
        "window.__got = []; window.__kept = [];"
        " window.velquarrine.listen('mihomo-ready', e => window.__kept.push(e.payload));"
        " window.velquarrine.listen('mihomo-ready', e => window.__got.push(e.payload))"
        ".then(un => { window.__unlisten = un; return true; })");
    EXPECT_EQ(app.invoke("emit", {{"event", "mihomo-ready"}, {"payload", true}})["ok"], true);
    ASSERT_TRUE(app.page().wait_true("window.__got.length === 1 && window.__kept.length === 1", 5s));
    EXPECT_EQ(app.eval("window.__unlisten().then(() => true)"), true);
    EXPECT_EQ(app.invoke("emit", {{"event", "mihomo-ready"}, {"payload", true}})["ok"], true);
    ASSERT_TRUE(app.page().wait_true("window.__kept.length === 2", 5s));
    EXPECT_EQ(app.eval("window.__got"), (json{true}));
    EXPECT_EQ(app.invoke("plugin:event|listen", {{"event", "x"}}),
              rejected("invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing "
                       "required key handler"));
}

TEST(AclE2E, NavigationStaysInTheAppAndWebLinksGoToTheOpener) {
    App app("nav");
    ASSERT_NO_FATAL_FAILURE(app.start());
    LoopbackPage web;

    // A frame, and new windows without a click of the user (a pop-up, a link clicked by
    // script into a new window): refused, nothing is requested.
    app.eval("(() => { const f = document.createElement('iframe'); f.src = " + json(web.url("/frame")).dump() +
             "; document.body.appendChild(f); return true; })()");
    app.eval("(() => { window.open(" + json(web.url("/popup")).dump() + "); return true; })()");
    app.eval("(() => { const a = document.createElement('a'); a.href = " + json(web.url("/blank")).dump() +
             "; a.target = '_blank'; document.body.appendChild(a); a.click(); return true; })()");
    // The main view going to a web address, by a link or by script (the engine reports both as
    // followed links): handed to the URL opener, the view stays.
    app.eval("location.href = " + json(web.url("/assigned")).dump() + "; true");
    app.eval("(() => { const a = document.createElement('a'); a.href = " + json(web.url("/link")).dump() +
             "; document.body.appendChild(a); a.click(); return true; })()");
    app.eval(
        "(() => { const a = document.createElement('a'); a.href = 'file:///etc/hostname';"
        " document.body.appendChild(a); a.click(); return true; })()");
    // A last web link: once it reaches the opener, the file link before it was dropped.
    app.eval("(() => { const a = document.createElement('a'); a.href = " + json(web.url("/last")).dump() +
             "; document.body.appendChild(a); a.click(); return true; })()");

    json opened = app.value_when("opened_urls", [](json v) { return v.size() >= 3; });
    EXPECT_EQ(opened, (json{web.url("/assigned"), web.url("/link"), web.url("/last")}));
    EXPECT_EQ(app.eval("location.href"), "velquarrine://localhost/index.html");
    EXPECT_EQ(app.eval("typeof window.velquarrine.invoke"), "function");
    // No loopback page was ever loaded, so none saw the command channel.
    EXPECT_EQ(web.requests(), std::vector<std::string>{}) << app.log();
}

// Processes of the app in the test's process group (the relaunched one stays in it).
int instances(pid_t group) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (ec || exe != fs::path(VELQ_ACL_APP)) continue;
        if (::getpgid(std::stoi(name)) == group) ++count;
    }
    return count;
}

TEST(AclE2E, RelaunchLeavesOneInstanceWithTheSameArgumentsAndStorage) {
    App app("relaunch");
    const std::vector<std::string> args = {"--flag", "two words", ""};
    ASSERT_NO_FATAL_FAILURE(app.start(args));
    const pid_t group = app.first().pid();
    EXPECT_EQ(app.invoke("args")["value"], json(args));
    app.eval("localStorage.setItem('velquarrine:language', 'en-US'); true");

    // Started from a timer so that the driver's evaluation returns before the process ends.
    auto code = app.end_with("relaunch");
    ASSERT_TRUE(code.has_value()) << app.log();
    EXPECT_EQ(*code, 0);

    ASSERT_NO_FATAL_FAILURE(app.connect());
    EXPECT_EQ(app.invoke("args")["value"], json(args));
    const int pid = app.invoke("pid")["value"].get<int>();
    EXPECT_NE(pid, group);
    EXPECT_EQ(app.eval("localStorage.getItem('velquarrine:language')"), "en-US");
    // The old process may still be on its way out; a second survivor never leaves.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (instances(group) > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(instances(group), 1);

    // The old process went through its exit handler (both run events) before the new one
    // was set up.
    const std::string log = app.log();
    const std::string old_pid = std::to_string(group);
    const auto requested = log.find("acl-app: exit-requested " + old_pid);
    const auto exited = log.find("acl-app: exit " + old_pid);
    const auto second_setup = log.find("acl-app: setup done " + std::to_string(pid));
    ASSERT_NE(requested, std::string::npos) << log;
    ASSERT_NE(exited, std::string::npos) << log;
    ASSERT_NE(second_setup, std::string::npos) << log;
    EXPECT_LT(requested, exited);
    EXPECT_LT(exited, second_setup);
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv); }
