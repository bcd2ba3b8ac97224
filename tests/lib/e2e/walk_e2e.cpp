// Walks through the program as a user does, under a virtual display: real mouse and keyboard
// events on the page (through the DevTools Input domain), against the stand-in account
// service, the stand-in core on the program's fixed ports and the Secret Service of the test
// command's private session bus. Each step checks the state behind the page too: the
// credential store, the LAN proxy store, the core's controller. Along the way it saves
// screenshots of each screen in both themes and both languages under build/screens/.
//
// A walk is one program start; a later screen joins as one more step of the fixture. The last
// walk goes through the whole program in one start, from the sign-in form to the tray's quit.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/detail/base64.hpp>
#include <gtest/gtest.h>

#include "../../support/forwarding_proxy.hpp"
#include "../../support/standin_service.hpp"
#include "../../support/test_http_server.hpp"
#include "framework/http/client.hpp"
#include "app_program.hpp"

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A node of the subscription that relays every tunnel to a loopback listener, so the core's
// delay test through it measures a real round trip; and a select group that is not the main one.
constexpr const char* kRelayNode = "日本 relay 01";
constexpr const char* kSideGroup = "Media";
constexpr const char* kStandinNode = "standin-http-1";

// What the loopback server sends for this path: a download big and slow enough that the core
// counts traffic in every second of it.
constexpr const char* kDownloadPath = "/download";
constexpr std::size_t kDownloadBytes = 4 << 20;

// Whether a finite animation or transition still runs (spinners run for ever and do not count).
constexpr const char* kMoving =
    "document.getAnimations().some(a => a.playState === 'running' && a.effect.getComputedTiming().iterations !== Infinity)";

// The page's theme and language as the toggles left them: "light-zh", "dark-en", ...
constexpr const char* kLook =
    "(document.documentElement.classList.contains('dark') ? 'dark' : 'light') + '-' +"
    " (localStorage.getItem('velquarrine:language') || navigator.language).slice(0, 2)";

// Element finders are JavaScript expressions that yield an Element or null.
std::string by_css(const std::string& selector) { return "document.querySelector(" + json(selector).dump() + ")"; }

std::string percent_encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Downloads `path` from the loopback server on `port` through the core's HTTP port again and
// again, as a browser using the system proxy would, until the object goes.
class ProxiedDownloads {
public:
    ProxiedDownloads(std::uint16_t port, const std::string& path)
        : request_("GET http://127.0.0.1:" + std::to_string(port) + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n") {
        thread_ = std::thread([this] { run(); });
    }
    ~ProxiedDownloads() {
        stop_ = true;
        thread_.join();
    }
    ProxiedDownloads(const ProxiedDownloads&) = delete;
    ProxiedDownloads& operator=(const ProxiedDownloads&) = delete;

    long long bytes() const { return bytes_; }

private:
    void run() {
        while (!stop_) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            timeval wait{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(4780);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request_.size())) {
                char buffer[65536];
                while (!stop_) {
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got > 0) bytes_ += got;
                    else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
                }
            } else {
                std::this_thread::sleep_for(100ms);
            }
            ::close(fd);
        }
    }

    const std::string request_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> bytes_{0};
    std::thread thread_;
};

// The stand-in cores started for the program whose scratch folder is `root`: their data folder
// is below it.
std::vector<pid_t> cores_below(const fs::path& root) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = read_file(entry.path().string() + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find("mihomo") != std::string::npos && line.find(root.string()) != std::string::npos)
            out.push_back(std::stoi(name));
    }
    return out;
}

// Whether `pid` runs (a zombie has ended).
bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class WalkApp : public App {
public:
    WalkApp(const std::string& name, const test::StandinService& service) : App(name, "velq-walk") {
        // The web view starts in Chinese, as on a Chinese system; the walk switches languages
        // with the page's own toggle.
        set_env("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --lang=zh-CN");
        use_service(service);
    }

    std::string proxy_store_text() const { return read_file(proxy_store().string()); }
    // The LAN proxy store written and its proxy flag off.
    bool proxy_cleared() const {
        json store = json::parse(proxy_store_text(), nullptr, false);
        return store.is_object() && store["flags"].is_number_integer() && (store["flags"].get<int>() & 2) == 0;
    }
};

class Walk : public ::testing::Test {
protected:
    Walk()
        : upstream_([](const test::SeenRequest& seen) {
              if (seen.target == kDownloadPath) {
                  // About 2.5 MB a second for a second and a half.
                  test::Reply reply{200};
                  reply.body.assign(kDownloadBytes, 'x');
                  reply.trickle_bytes = 128 << 10;
                  reply.trickle_interval = 50ms;
                  return reply;
              }
              // A little latency behind the node: the core reports a delay under 1 ms as a failure.
              test::Reply reply{204};
              reply.head_delay = 5ms;
              return reply;
          }),
          relay_(upstream_.port()),
          service_(json{{"extraNodes", {{{"name", kRelayNode}, {"port", relay_.port()}}}},
                        {"extraGroups", {{{"name", kSideGroup}, {"proxies", {kStandinNode, kRelayNode}}}}}}
                       .dump()) {}

    void SetUp() override { ASSERT_TRUE(service_.started()); }

    // The program's first start. `name` stays short: the single-instance socket lives below
    // the scratch folder, and socket paths are limited to about a hundred bytes.
    void launch(const std::string& name) {
        program_ = std::make_unique<WalkApp>(name, service_);
        ASSERT_NO_FATAL_FAILURE(program_->start());
    }

    WalkApp& program() { return *program_; }
    DevTools& page() { return program_->page(); }

    // ---------------------------------------------------------------- the user's hands

    bool wait_true(const std::string& expression, std::chrono::milliseconds limit = 60s) {
        return page().wait_true(expression, limit);
    }

    // Clicks the middle of the element once it is shown, enabled, not covered by another and
    // no longer moving (a dialog that is still opening may miss the press, as it would a person's).
    void click(const std::string& element, std::chrono::milliseconds limit = 60s) {
        const std::string where =
            std::string("(() => { if (") + kMoving + ") return null; const el = " + element +
            "; if (!el || el.disabled || el.getAttribute('aria-disabled') === 'true') return null;"
            " el.scrollIntoView({block: 'nearest', inline: 'nearest'});"
            " const r = el.getBoundingClientRect(); if (r.width === 0 || r.height === 0) return null;"
            " const x = r.left + r.width / 2, y = r.top + r.height / 2;"
            " const hit = document.elementFromPoint(x, y);"
            " return hit && (el === hit || el.contains(hit)) ? {x, y} : null; })()";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        json point;
        for (;;) {
            point = page().eval(where).value_or(json());
            if (point.is_object() || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(point.is_object()) << "nothing to click: " << element;
        for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
            json event = {{"type", type}, {"x", point["x"]}, {"y", point["y"]}, {"button", "left"}, {"clickCount", 1}};
            if (std::string(type) == "mouseMoved") event["button"] = "none";
            auto sent = page().call("Input.dispatchMouseEvent", event);
            ASSERT_TRUE(sent.has_value()) << sent.error();
        }
    }

    // Turns the mouse wheel over the middle of the window until `element` is wholly in sight.
    void wheel_into_view(const std::string& element) {
        const std::string below = "(() => { const r = " + element +
                                  "?.getBoundingClientRect(); return r ? r.bottom - innerHeight : null; })()";
        json middle =
            page().eval("({x: Math.round(innerWidth * 0.6), y: Math.round(innerHeight / 2)})").value_or(json());
        ASSERT_TRUE(middle.is_object());
        for (int turn = 0; turn < 20; ++turn) {
            const json left = page().eval(below).value_or(json());
            ASSERT_TRUE(left.is_number()) << "nothing to scroll to: " << element;
            if (left.get<double>() <= 0) return;
            auto sent = page().call(
                "Input.dispatchMouseEvent",
                {{"type", "mouseWheel"}, {"x", middle["x"]}, {"y", middle["y"]}, {"deltaX", 0}, {"deltaY", 240}});
            ASSERT_TRUE(sent.has_value()) << sent.error();
            ASSERT_TRUE(wait_true(below + " < " + left.dump(), 60s)) << "the wheel does not scroll to " << element;
        }
        FAIL() << element << " stays out of sight";
    }

    void type_text(const std::string& text) {
        auto sent = page().call("Input.insertText", {{"text", text}});
        ASSERT_TRUE(sent.has_value()) << sent.error();
    }

    void press(const std::string& key, int key_code, const std::string& text = "") {
        for (const char* type : {"keyDown", "keyUp"}) {
            json event = {{"type", type}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", key_code}};
            if (!text.empty() && std::string(type) == "keyDown") event["text"] = text;
            auto sent = page().call("Input.dispatchKeyEvent", event);
            ASSERT_TRUE(sent.has_value()) << sent.error();
        }
    }

    // Tab, or Shift+Tab when `back`.
    void tab(bool back = false) {
        for (const char* type : {"rawKeyDown", "keyUp"}) {
            json event = {{"type", type},
                          {"key", "Tab"},
                          {"code", "Tab"},
                          {"windowsVirtualKeyCode", 9},
                          {"modifiers", back ? 8 : 0}};
            auto sent = page().call("Input.dispatchKeyEvent", event);
            ASSERT_TRUE(sent.has_value()) << sent.error();
        }
    }

    // What has the focus, for a failure's message.
    std::string focus_text() {
        return page()
            .eval(
                "(() => { const e = document.activeElement; return !e || e === document.body ? '<body>' :"
                " e.tagName + ' ' + (e.dataset.testid ?? e.id ?? '') + ' ' + (e.getAttribute('aria-label') ??"
                " e.textContent.trim().slice(0, 40)); })()")
            .value_or(json("unreadable"))
            .dump();
    }
    bool focus_on(const std::string& element, std::chrono::milliseconds limit = 10s) {
        return wait_true("document.activeElement !== document.body && document.activeElement === " + element, limit);
    }

    // Presses Tab (Shift+Tab when `back`) until `element` has the focus; the focus never falls
    // to the body on the way.
    void tab_to(const std::string& element, bool back = false) {
        for (int i = 0; i < 40; ++i) {
            ASSERT_NO_FATAL_FAILURE(tab(back));
            ASSERT_NE(focus_text(), "\"<body>\"") << "Tab " << i + 1 << " towards " << element;
            if (page().eval("document.activeElement === " + element).value_or(json(false)) == true) return;
        }
        FAIL() << element << " not reached by Tab; the focus is on " << focus_text();
    }

    // ---------------------------------------------------------------- screenshots

    bool settled() { return wait_true(std::string("!") + kMoving, 60s); }

    void save_screenshot(const std::string& name) {
        // The pointer goes to the window's corner so that no hover look stays in the picture.
        json corner = page().eval("({x: innerWidth - 1, y: innerHeight - 1})").value_or(json());
        ASSERT_TRUE(corner.is_object());
        ASSERT_TRUE(
            page().call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", corner["x"]}, {"y", corner["y"]}}));
        ASSERT_TRUE(settled()) << name;
        auto shot = page().call("Page.captureScreenshot", {{"format", "png"}});
        ASSERT_TRUE(shot.has_value()) << shot.error();
        const std::string data = (*shot)["data"].get<std::string>();
        std::string png(boost::beast::detail::base64::decoded_size(data.size()), '\0');
        png.resize(boost::beast::detail::base64::decode(png.data(), data.data(), data.size()).first);
        const fs::path folder = fs::path(VELQ_BUILD_DIR) / "screens";
        fs::create_directories(folder);
        std::ofstream(folder / (name + ".png"), std::ios::binary) << png;
        ASSERT_GT(png.size(), 1000u) << name;
    }

    std::string look() { return page().eval(kLook).value_or(json("")).get<std::string>(); }

    // The font families the web view drew the text directly inside the first element that
    // `selector` matches with (empty when there is no such element).
    std::vector<std::string> drawn_with(const std::string& selector) {
        std::vector<std::string> out;
        if (!page().call("DOM.enable") || !page().call("CSS.enable")) return out;
        auto document = page().call("DOM.getDocument", {{"depth", 0}});
        if (!document) return out;
        auto node = page().call("DOM.querySelector",
                                {{"nodeId", (*document)["root"]["nodeId"]}, {"selector", selector}});
        if (!node || (*node).value("nodeId", 0) == 0) return out;
        auto fonts = page().call("CSS.getPlatformFontsForNode", {{"nodeId", (*node)["nodeId"]}});
        if (!fonts) return out;
        for (const auto& font : (*fonts)["fonts"])
            if (font.value("glyphCount", 0) > 0) out.push_back(font.value("familyName", ""));
        return out;
    }
    // Whether the colour emoji font that setup installs drew some of that text.
    ::testing::AssertionResult drawn_with_emoji(const std::string& selector) {
        const auto fonts = drawn_with(selector);
        if (std::find(fonts.begin(), fonts.end(), "Noto Color Emoji") != fonts.end())
            return ::testing::AssertionSuccess();
        std::string seen;
        for (const auto& font : fonts) seen += (seen.empty() ? "" : ", ") + font;
        return ::testing::AssertionFailure() << selector << " is drawn with: " << (seen.empty() ? "nothing" : seen);
    }

    // Saves `screen` in light and dark, Chinese and English, switching with the toggles that
    // `toggles` holds (the sign-in page's or the sidebar's), and comes back to the first look.
    // `shown`, when given, is what each look waits for before its picture (a live figure, say).
    void screenshots(const std::string& screen, const std::string& toggles = "[data-testid=sidebar]",
                     const std::string& shown = "") {
        const std::string theme = by_css(toggles + " [data-testid=theme-toggle]");
        const std::string language = by_css(toggles + " [data-testid=language-toggle]");
        const std::string first = look();
        // A toast keeps the language it was shown in: the pictures wait until the last one has gone.
        ASSERT_TRUE(wait_true("document.querySelector('[data-sonner-toast]') === null", 20s)) << screen;
        for (int step = 0; step < 4; ++step) {
            const std::string now = look();
            if (!shown.empty()) {
                ASSERT_TRUE(wait_true(shown, 30s)) << screen << " " << now;
            }
            save_screenshot("walk-" + screen + "-" + now);
            const bool flip_theme = step % 2 == 0;
            ASSERT_NO_FATAL_FAILURE(click(flip_theme ? theme : language));
            ASSERT_TRUE(wait_true(json(now).dump() + " !== (" + kLook + ")")) << screen << " " << now;
        }
        EXPECT_EQ(look(), first);
    }

    // ---------------------------------------------------------------- the core's controller

    json controller(const std::string& path) {
        const std::string secret = program().invoke("get_app_config")["value"].value("secret", "");
        auto client = http::Client::build({});
        http::Request request;
        request.url = "http://127.0.0.1:4788" + path;
        request.headers.push_back({"Authorization", "Bearer " + secret});
        if (!client) return json();
        auto response = client->request(request);
        if (!response) return json();
        return json::parse(response->body, nullptr, false);
    }
    std::string group_now(const std::string& group) {
        return controller("/proxies/" + percent_encode(group)).value("now", "");
    }
    // The core's last recorded delay of a node (0 for a failed test), or -2 when there is none.
    long long last_delay(const std::string& node) {
        json history = controller("/proxies/" + percent_encode(node)).value("history", json::array());
        return history.empty() ? -2 : history.back().value("delay", -2LL);
    }

    // ---------------------------------------------------------------- steps

    // Types the demo account into the sign-in form and submits it with Enter in the password
    // field (a checkbox keeps Enter to itself), then walks through the first-run introduction
    // to the main layout, saving a picture of each of its cards when `capture` is set.
    void sign_in_through_form(bool remember, bool capture = false) {
        ASSERT_TRUE(wait_true(by_css("[data-testid=login-page]") + " !== null")) << program().log();
        if (remember) {
            ASSERT_NO_FATAL_FAILURE(click(by_css("#remember")));
            ASSERT_TRUE(wait_true(by_css("#remember") + ".getAttribute('aria-checked') === 'true'"));
        }
        ASSERT_NO_FATAL_FAILURE(click(by_css("#email")));
        ASSERT_TRUE(wait_true("document.activeElement && document.activeElement.id === 'email'"));
        ASSERT_NO_FATAL_FAILURE(type_text(service_.email()));
        ASSERT_NO_FATAL_FAILURE(click(by_css("#password")));
        ASSERT_NO_FATAL_FAILURE(type_text(service_.password()));
        ASSERT_EQ(page().eval(by_css("#email") + ".value").value_or(json()), service_.email());
        ASSERT_NO_FATAL_FAILURE(press("Enter", 13, "\r"));
        ASSERT_NO_FATAL_FAILURE(finish_onboarding(capture));
        json me = program().invoke("me");
        ASSERT_TRUE(me["value"].is_object()) << me.dump();
        EXPECT_EQ(me["value"]["username"], "demo");
    }

    void finish_onboarding(bool capture) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (int card = 1; std::chrono::steady_clock::now() < deadline;) {
            json where = page()
                             .eval(
                                 "document.querySelector('[data-testid=sidebar]') ? 'shell' :"
                                 " document.querySelector('[data-testid=onboarding] h1')?.textContent ?? ''")
                             .value_or(json(""));
            if (where == "shell") return;
            if (where == "") {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            // The account card names the plan from the service's start-up configuration.
            const json account =
                page().eval(by_css("[data-testid=onboarding-account]") + "?.textContent ?? null").value_or(json());
            if (account.is_string()) {
                EXPECT_NE(account.get<std::string>().find("Standard"), std::string::npos) << account;
            }
            if (capture) {
                ASSERT_NO_FATAL_FAILURE(save_screenshot("walk-onboarding-" + std::to_string(card) + "-" + look()));
            }
            ++card;
            ASSERT_NO_FATAL_FAILURE(click(by_css("[data-testid=onboarding] button")));
            ASSERT_TRUE(
                wait_true("document.querySelector('[data-testid=onboarding] h1')?.textContent !== " + where.dump()));
        }
        FAIL() << "the main layout never showed: " << page().eval("document.body.innerText").value_or(json()).dump()
               << "\n"
               << program().log();
    }

    // The sidebar entry of a view, in the shell's fixed order.
    void open_view(const std::string& id, const std::string& shown) {
        static const std::vector<std::string> order = {"connect",  "announcements", "proxies",
                                                       "settings", "logs",          "dashboard"};
        const auto at = std::find(order.begin(), order.end(), id) - order.begin() + 1;
        ASSERT_NO_FATAL_FAILURE(
            click(by_css("[data-testid=sidebar] nav > div:nth-child(" + std::to_string(at) + ") > button")));
        ASSERT_TRUE(wait_true(by_css("[data-testid=" + shown + "]") + " !== null")) << id;
    }

    bool connect_state_is(const std::string& state) {
        return wait_true(by_css("[data-testid=connect-button]") + "?.dataset.state === " + json(state).dump(), 30s);
    }

    // The connect view's button, from `from` to `to` ("disconnected", "connected").
    void press_connect(const std::string& from, const std::string& to) {
        ASSERT_TRUE(connect_state_is(from)) << program().log();
        ASSERT_NO_FATAL_FAILURE(click(by_css("[data-testid=connect-button]")));
        ASSERT_TRUE(connect_state_is(to)) << program().log();
    }

    // The node picker's row of `node` (open the picker first).
    static std::string picker_row(const std::string& node) {
        return "[...document.querySelectorAll('[data-testid=node-picker-popup] [role=listitem]')].find("
               "e => e.querySelector('[title=" +
               json(node).dump() + "]'))";
    }

    // Chooses `node` in the connect view's picker; the picker closes and shows it.
    void choose_node(const std::string& node) {
        ASSERT_NO_FATAL_FAILURE(click(by_css("[data-testid=node-picker-trigger]")));
        ASSERT_NO_FATAL_FAILURE(click(picker_row(node) + "?.querySelector('button[data-node-option]')"));
        ASSERT_TRUE(wait_true(by_css("[data-testid=node-picker-popup]") + " === null"));
        ASSERT_TRUE(wait_true(by_css("[data-testid=node-picker-value]") + "?.textContent === " + json(node).dump()));
    }

    // The sidebar's sign-out button: back on the sign-in page, nobody signed in.
    void sign_out() {
        ASSERT_NO_FATAL_FAILURE(click(by_css("[data-testid=account-card] button")));
        ASSERT_TRUE(wait_true(by_css("[data-testid=login-page]") + " !== null"));
        EXPECT_EQ(program().invoke("me"), (json{{"ok", true}, {"value", nullptr}}));
    }

    // The tray's quit item; the program's exit code.
    void quit_from_tray() {
        auto code = program().end_with("e2e_tray_click", {{"id", "quit"}});
        ASSERT_TRUE(code.has_value()) << program().log();
        EXPECT_EQ(*code, 0);
    }

    // What a start that went wrong left behind: the page's screen and stored keys, whether the
    // program still answers it and still holds a password for the kept address, what the service
    // was asked and the program's log.
    std::string where_it_stopped() {
        auto shown = page().eval(
            "({text: document.body.innerText.slice(0, 400), visibility: document.visibilityState,"
            " screens: [...document.querySelectorAll('[data-testid]')].slice(0, 12).map(e => e.dataset.testid),"
            " stored: Object.keys(localStorage)})");
        // A command's answer as the page gets it, or word that none came within 5 s.
        auto ask = [&](const std::string& call, const std::string& seen) {
            auto answer = page().eval("Promise.race([window.velquarrine.invoke(" + call + ").then(" + seen +
                                      ", e => ({error: String(e)})),"
                                      " new Promise(r => setTimeout(() => r('no answer within 5 s'), 5000))])");
            return answer ? answer->dump() : "unreadable: " + answer.error();
        };
        const std::string me = ask("'me'", "v => ({ok: v})");
        const std::string kept = ask("'read_remembered_password', {email: " + json(service_.email()).dump() + "}",
                                     "v => ({found: typeof v === 'string' && v !== ''})");
        std::string paths;
        for (const auto& entry : service_.log()) paths += entry.value("path", "?") + " ";
        return "the page: " + (shown ? shown->dump() : "unreadable: " + shown.error()) +
               "\nthe program answers \"me\" with: " + me + "\nthe credential store for the kept address: " + kept +
               "\nthe service was asked: " + paths + "\n" + program().log();
    }

    test::TestHttpServer upstream_;
    test::ForwardingProxy relay_;
    test::StandinService service_;
    std::unique_ptr<WalkApp> program_;
};

TEST_F(Walk, SignInRemembersThePasswordInTheCredentialStoreAcrossARestartAndSignsOut) {
    ASSERT_NO_FATAL_FAILURE(launch("signin"));
    ASSERT_TRUE(wait_true(by_css("[data-testid=login-page]") + " !== null")) << program().log();
    ASSERT_NO_FATAL_FAILURE(screenshots("signin", "[data-testid=login-page]"));

    ASSERT_NO_FATAL_FAILURE(sign_in_through_form(true));
    // The password went to the credential store, and nowhere into the page's storage.
    EXPECT_EQ(program().invoke("read_remembered_password", {{"email", service_.email()}}),
              (json{{"ok", true}, {"value", service_.password()}}));
    EXPECT_EQ(page().eval("Object.keys(localStorage).filter(k => localStorage.getItem(k).includes(" +
                          json(service_.password()).dump() + "))"),
              json::array());
    ASSERT_NO_FATAL_FAILURE(screenshots("shell"));

    ASSERT_NO_FATAL_FAILURE(quit_from_tray());

    // The next start signs in by itself with the stored password; nothing is typed. A loaded
    // machine can take a minute over the credential store, discovery and sign-in together.
    ASSERT_NO_FATAL_FAILURE(program().start());
    ASSERT_TRUE(wait_true(by_css("[data-testid=sidebar]") + " !== null", 120s)) << where_it_stopped();
    json me = program().invoke("me");
    ASSERT_TRUE(me["value"].is_object()) << me.dump();
    json logins = json::array();
    for (const auto& entry : service_.log())
        if (entry["path"] == "/v1/login") logins.push_back(json::parse(entry["body"].get<std::string>()));
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1]["username"], service_.email());
    EXPECT_EQ(logins[1]["password"], service_.password());

    // Sign out: back on the sign-in page, the core stopped, the address and the remembered
    // password offered again.
    ASSERT_NO_FATAL_FAILURE(sign_out());
    EXPECT_EQ(program().value_when("is_running", [](json v) { return v == false; }), false);
    EXPECT_EQ(page().eval(by_css("#email") + ".value"), service_.email());
    EXPECT_EQ(page().eval(by_css("#remember") + ".getAttribute('aria-checked')"), "true");
    EXPECT_TRUE(wait_true(by_css("#password") + ".value === " + json(service_.password()).dump()));
}

TEST_F(Walk, ConnectPickANodeMeasureItAndDisconnect) {
    ASSERT_NO_FATAL_FAILURE(launch("connect"));
    ASSERT_NO_FATAL_FAILURE(sign_in_through_form(false));
    ASSERT_NO_FATAL_FAILURE(press_connect("disconnected", "connected"));
    EXPECT_TRUE(program().store_points_at_core()) << program().proxy_store_text();

    // Another node from the picker: the core's main group follows.
    ASSERT_NO_FATAL_FAILURE(choose_node(kRelayNode));
    EXPECT_EQ(group_now("Proxy"), kRelayNode);

    // Its delay, measured by the core through the relay: the badge shows the core's figure.
    const std::string relay_row = picker_row(kRelayNode);
    ASSERT_NO_FATAL_FAILURE(click(by_css("[data-testid=node-picker-trigger]")));
    ASSERT_NO_FATAL_FAILURE(click(relay_row + "?.querySelector('button:not([data-node-option])')"));
    const std::string badge = relay_row + "?.querySelector('[data-delay]')?.dataset.delay";
    ASSERT_TRUE(wait_true("/^[0-9]+$/.test(" + badge + ")", 20s)) << page().eval(badge).value_or(json()).dump();
    const long long shown = std::stoll(page().eval(badge).value_or(json("0")).get<std::string>());
    EXPECT_GT(shown, 0);
    EXPECT_EQ(last_delay(kRelayNode), shown);
    EXPECT_GE(relay_.tunnels(), 1);
    // Testing a node does not choose it.
    EXPECT_EQ(group_now("Proxy"), kRelayNode);
    // The header's close button (the last of the header's two).
    ASSERT_NO_FATAL_FAILURE(
        click("[...document.querySelectorAll('[data-testid=node-picker-popup] > div:first-child > button')].pop()"));
    ASSERT_TRUE(wait_true(by_css("[data-testid=node-picker-popup]") + " === null"));
    ASSERT_NO_FATAL_FAILURE(screenshots("connect-connected"));

    ASSERT_NO_FATAL_FAILURE(press_connect("connected", "disconnected"));
    EXPECT_FALSE(program().store_points_at_core()) << program().proxy_store_text();
    ASSERT_NO_FATAL_FAILURE(screenshots("connect-disconnected"));
}

TEST_F(Walk, AdvancedRoutingChoosesAndTestsASideGroupAndSettingsAllowLan) {
    ASSERT_NO_FATAL_FAILURE(launch("routing"));
    ASSERT_NO_FATAL_FAILURE(sign_in_through_form(false));

    // Advanced mode through the mode segment and its confirmation.
    ASSERT_NO_FATAL_FAILURE(click(by_css("[data-testid=connect-view] div[role=group] > button:nth-of-type(3)"), 30s));
    ASSERT_NO_FATAL_FAILURE(click("[...document.querySelectorAll('[role=alertdialog] button')].pop()"));
    ASSERT_TRUE(wait_true(by_css("[role=alertdialog]") + " === null"));
    EXPECT_EQ(program().invoke("get_app_config")["value"]["proxyMode"], "advanced");

    ASSERT_NO_FATAL_FAILURE(open_view("proxies", "routing-view"));
    const std::string tab =
        "[...document.querySelectorAll('[data-testid=routing-view] [role=tab]')].find(e => "
        "e.textContent === " +
        json(kSideGroup).dump() + ")";
    ASSERT_NO_FATAL_FAILURE(click(tab));
    const std::string panel = by_css("[data-testid=group-panel][data-state=active]");
    ASSERT_TRUE(wait_true(panel + "?.querySelector('h2')?.textContent === " + json(kSideGroup).dump()));
    const std::string relay_row = panel + "?.querySelector('[data-node=" + json(kRelayNode).dump() + "]')";
    ASSERT_EQ(group_now(kSideGroup), kStandinNode);
    const std::string main_node = group_now("Proxy");
    ASSERT_NO_FATAL_FAILURE(click(relay_row + "?.querySelector('button')"));
    ASSERT_TRUE(wait_true(relay_row + "?.querySelector('button').getAttribute('aria-pressed') === 'true'"));
    EXPECT_EQ(group_now(kSideGroup), kRelayNode);
    EXPECT_EQ(group_now("Proxy"), main_node) << "the main group keeps its node";

    // The group's test: the relay measures a real figure, the stand-in node times out (it
    // forwards to loopback only).
    ASSERT_NO_FATAL_FAILURE(click(panel + "?.querySelector('[data-testid=group-test]')"));
    const std::string delays = "[...(" + panel +
                               "?.querySelectorAll('[data-node]') ?? [])].map(r => "
                               "[r.dataset.node, r.querySelector('[data-delay]')?.dataset.delay])";
    ASSERT_TRUE(wait_true("(" + delays + ").every(([, d]) => d !== 'none') && !" + panel +
                              ".querySelector('[data-testid=group-test]').disabled",
                          30s))
        << page().eval(delays).value_or(json()).dump();
    json shown = json::object();
    for (const auto& row : page().eval(delays).value_or(json::array())) shown[row[0].get<std::string>()] = row[1];
    EXPECT_EQ(shown[kStandinNode], "timeout") << shown.dump();
    ASSERT_TRUE(shown[kRelayNode].is_string()) << shown.dump();
    const long long relay_delay = std::stoll(shown[kRelayNode].get<std::string>());
    EXPECT_GT(relay_delay, 0);
    EXPECT_EQ(last_delay(kRelayNode), relay_delay);
    ASSERT_NO_FATAL_FAILURE(screenshots("routing"));

    // Allow LAN: the switch turns on once the program reports the core's new value.
    ASSERT_NO_FATAL_FAILURE(open_view("settings", "settings-view"));
    ASSERT_EQ(page().eval(by_css("#set-allow-lan") + ".getAttribute('aria-checked')"), "false");
    ASSERT_NO_FATAL_FAILURE(click(by_css("#set-allow-lan")));
    ASSERT_TRUE(wait_true(by_css("#set-allow-lan") + ".getAttribute('aria-checked') === 'true'"));
    EXPECT_EQ(controller("/configs")["allow-lan"], true);
    EXPECT_EQ(program().invoke("get_app_config")["value"]["allowLan"], true);
    ASSERT_NO_FATAL_FAILURE(screenshots("settings"));
    EXPECT_EQ(page().eval(by_css("#set-allow-lan") + ".getAttribute('aria-checked')"), "true");
}

// Most real subscriptions name nodes and groups with flag emoji, Chinese and rate suffixes, in
// flow mappings. Every name shows verbatim, and its emoji are drawn from the colour emoji font
// rather than as empty boxes; the pictures picker-emoji and routing-emoji are for the eye.
TEST_F(Walk, RealWorldNamesShowVerbatimWithColourEmojiInThePickerAndTheRoutingView) {
    const std::vector<std::string> nodes = {"🇭🇰 D00 香港宽频1", "🇯🇵 东京 01 [0.5]", "🇺🇸 美国 洛杉矶 02 [0.5]",
                                            "🇸🇬 新加坡 03 [1.5]", "🇹🇼 台湾 04"};
    const std::string main_group = "🚀 节点选择";
    service_.set({{"realNames", true}});
    ASSERT_NO_FATAL_FAILURE(launch("names"));
    ASSERT_NO_FATAL_FAILURE(sign_in_through_form(false));
    ASSERT_NO_FATAL_FAILURE(press_connect("disconnected", "connected"));
    // The plain http node of the stand-in, chosen by its flow-mapping name.
    ASSERT_NO_FATAL_FAILURE(choose_node(nodes[0]));
    EXPECT_EQ(group_now(main_group), nodes[0]);
    EXPECT_TRUE(drawn_with_emoji("[data-testid=node-picker-value]"));
    // The tray's node submenu carries the same names.
    const auto in_tray = [&](const json& tray) {
        const std::string text = tray.dump();
        return std::all_of(nodes.begin(), nodes.end(),
                           [&](const auto& n) { return text.find(n) != std::string::npos; });
    };
    const json tray = program().value_when("e2e_tray", in_tray, 15s);
    EXPECT_TRUE(in_tray(tray)) << tray.dump();

    ASSERT_NO_FATAL_FAILURE(click(by_css("[data-testid=node-picker-trigger]")));
    const std::string names =
        "[...document.querySelectorAll('[data-testid=node-picker-popup] [role=listitem]')]"
        ".map(r => r.querySelector('button[data-node-option] [title]')?.textContent)";
    ASSERT_TRUE(wait_true("(" + names + ").length === " + std::to_string(nodes.size())));
    EXPECT_EQ(page().eval(names), json(nodes));
    for (const auto& node : nodes) {
        SCOPED_TRACE(node);
        EXPECT_TRUE(drawn_with_emoji(
            "[data-testid=node-picker-popup] [role=listitem] button[data-node-option] [title=" + json(node).dump() +
            "]"));
    }
    ASSERT_NO_FATAL_FAILURE(save_screenshot("picker-emoji"));
    ASSERT_NO_FATAL_FAILURE(
        click("[...document.querySelectorAll('[data-testid=node-picker-popup] > div:first-child > button')].pop()"));
    ASSERT_TRUE(wait_true(by_css("[data-testid=node-picker-popup]") + " === null"));

    // Advanced mode: the select groups as tabs, the main one first, its members verbatim.
    ASSERT_NO_FATAL_FAILURE(click(by_css("[data-testid=connect-view] div[role=group] > button:nth-of-type(3)"), 30s));
    ASSERT_NO_FATAL_FAILURE(click("[...document.querySelectorAll('[role=alertdialog] button')].pop()"));
    ASSERT_TRUE(wait_true(by_css("[role=alertdialog]") + " === null"));
    ASSERT_NO_FATAL_FAILURE(open_view("proxies", "routing-view"));
    const std::string tabs =
        "[...document.querySelectorAll('[data-testid=routing-view] [role=tab]')].map(e => e.textContent)";
    ASSERT_TRUE(wait_true("(" + tabs + ").length === 3")) << page().eval(tabs).value_or(json()).dump();
    const json shown_tabs = page().eval(tabs).value_or(json::array());
    EXPECT_EQ(shown_tabs[0], main_group);
    EXPECT_EQ(std::set<std::string>(shown_tabs.begin(), shown_tabs.end()),
              (std::set<std::string>{main_group, "🎯 全球直连", "🐟 漏网之鱼"}));
    const std::string panel = "[data-testid=group-panel][data-state=active]";
    ASSERT_TRUE(wait_true(by_css(panel + " h2") + "?.textContent === " + json(main_group).dump()));
    const json members = page()
                             .eval("[...document.querySelectorAll('" + panel +
                                   " [data-node]')].map(r => r.dataset.node)")
                             .value_or(json());
    for (const auto& node : nodes) EXPECT_NE(std::find(members.begin(), members.end(), node), members.end()) << node;
    EXPECT_TRUE(drawn_with_emoji(panel + " h2"));
    EXPECT_TRUE(drawn_with_emoji("[data-testid=routing-view] [role=tab][data-state=active]"));
    EXPECT_TRUE(drawn_with_emoji(panel + " [data-node=" + json(nodes[1]).dump() + "] [title]"));
    // A symbol that is text by default asks for its emoji form with U+FE0F; the text font that
    // also has it must not win.
    EXPECT_TRUE(drawn_with_emoji(panel + " [data-node=" + json("♻️ 自动选择").dump() + "] [title]"));
    ASSERT_NO_FATAL_FAILURE(save_screenshot("routing-emoji"));
}

// The keyboard alone in the program's own web view (its Chromium is older than Debian's): the
// focus starts in the e-mail field, moves to each introduction card's action and the connect
// button, stays on controls that turn busy, follows the node picker and never rests on the body.
TEST_F(Walk, KeyboardOnlyFromSignInThroughConnectANodeAndAMode) {
    ASSERT_NO_FATAL_FAILURE(launch("keys"));
    ASSERT_TRUE(wait_true(by_css("[data-testid=login-page]") + " !== null")) << program().log();
    ASSERT_TRUE(focus_on(by_css("#email"))) << focus_text();
    ASSERT_NO_FATAL_FAILURE(type_text(service_.email()));
    ASSERT_NO_FATAL_FAILURE(tab_to(by_css("#password")));
    ASSERT_NO_FATAL_FAILURE(type_text(service_.password()));
    ASSERT_NO_FATAL_FAILURE(tab_to(by_css("[data-testid=login-card] button[type=submit]")));
    ASSERT_NO_FATAL_FAILURE(press("Enter", 13, "\r"));

    // Each card of the introduction starts on its one action.
    const std::string action = by_css("[data-testid=onboarding] button");
    for (int card = 0; card < 4; ++card) {
        ASSERT_TRUE(focus_on(action, 60s)) << "card " << card + 1 << ": " << focus_text() << "\n" << program().log();
        const json title = page().eval(by_css("[data-testid=onboarding] h1") + ".textContent").value_or(json());
        ASSERT_NO_FATAL_FAILURE(press("Enter", 13, "\r"));
        if (card < 3) {
            ASSERT_TRUE(wait_true(by_css("[data-testid=onboarding] h1") + "?.textContent !== " + title.dump()));
        }
    }

    // The main layout starts on the connect button, which keeps the focus through connecting.
    const std::string button = by_css("[data-testid=connect-button]");
    ASSERT_TRUE(focus_on(button, 30s)) << focus_text();
    ASSERT_TRUE(connect_state_is("disconnected"));
    ASSERT_NO_FATAL_FAILURE(press("Enter", 13, "\r"));
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         page().eval(button + ".dataset.state").value_or(json()) != "connected";) {
        ASSERT_EQ(page().eval("document.activeElement === " + button).value_or(json()), true) << focus_text();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << program().log();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(program().store_points_at_core()) << program().proxy_store_text();
    EXPECT_TRUE(focus_on(button)) << focus_text();

    // The picker: its popup follows the trigger, a node chosen with Enter gives the focus back.
    const std::string trigger = by_css("[data-testid=node-picker-trigger]");
    const std::string popup = by_css("[data-testid=node-picker-popup]");
    ASSERT_NO_FATAL_FAILURE(tab_to(trigger));
    // The list is read again once connected; the trigger waits (focusable, pressed in vain) till then.
    ASSERT_TRUE(wait_true(trigger + ".getAttribute('aria-disabled') === null", 30s)) << program().log();
    ASSERT_NO_FATAL_FAILURE(press("Enter", 13, "\r"));
    ASSERT_TRUE(wait_true(popup + " !== null"));
    EXPECT_EQ(page().eval(trigger + ".nextElementSibling === " + popup).value_or(json()), true);
    ASSERT_TRUE(focus_on(popup + ".querySelector('input')")) << focus_text();
    const std::string row_of_focus =
        "document.activeElement?.closest('[role=listitem]')?.querySelector('[title]')?.title";
    for (int i = 0; page().eval(row_of_focus).value_or(json()) != kRelayNode; ++i) {
        ASSERT_LT(i, 20) << "the arrow keys never reach " << kRelayNode;
        ASSERT_NO_FATAL_FAILURE(press("ArrowDown", 40));
    }
    ASSERT_NO_FATAL_FAILURE(press("Enter", 13, "\r"));
    ASSERT_TRUE(wait_true(popup + " === null"));
    EXPECT_TRUE(focus_on(trigger)) << focus_text();
    EXPECT_TRUE(wait_true(by_css("[data-testid=node-picker-value]") + "?.textContent === " + json(kRelayNode).dump()));
    EXPECT_EQ(group_now("Proxy"), kRelayNode);
    ASSERT_NO_FATAL_FAILURE(save_screenshot("walk-keyboard-picker-trigger-" + look()));

    // Tab past the popup's end closes it and goes on to the next control.
    ASSERT_NO_FATAL_FAILURE(press("Enter", 13, "\r"));
    ASSERT_TRUE(wait_true(popup + " !== null")) << focus_text();
    ASSERT_NO_FATAL_FAILURE(tab_to(by_css("[data-testid=update-node-list]")));
    EXPECT_TRUE(wait_true(popup + " === null")) << "Tab left the popup open";

    // A mode switched by keyboard: the pressed mode keeps the focus while the core changes.
    const std::string global = by_css("[role=group] button:nth-child(2)");
    ASSERT_NO_FATAL_FAILURE(tab_to(global, true));
    ASSERT_NO_FATAL_FAILURE(press("Enter", 13, "\r"));
    ASSERT_TRUE(wait_true(global + ".getAttribute('aria-pressed') === 'true'", 30s)) << program().log();
    EXPECT_TRUE(focus_on(global)) << focus_text();
    ASSERT_NO_FATAL_FAILURE(save_screenshot("walk-keyboard-mode-" + look()));
    EXPECT_EQ(program().invoke("get_app_config")["value"]["proxyMode"], "global");

    // Back to the connect button, and disconnect.
    ASSERT_NO_FATAL_FAILURE(tab_to(button, true));
    ASSERT_NO_FATAL_FAILURE(press("Enter", 13, "\r"));
    ASSERT_TRUE(connect_state_is("disconnected")) << program().log();
    EXPECT_TRUE(focus_on(button)) << focus_text();
    EXPECT_TRUE(program().proxy_cleared()) << program().proxy_store_text();

    // The logs view from its sidebar entry; its scroll box takes the focus by Tab, which this
    // engine gives a scroll area only when it says so itself.
    const std::string logs = by_css("[data-testid=sidebar] nav > div:nth-child(5) > button");
    ASSERT_NO_FATAL_FAILURE(tab_to(logs, true));
    ASSERT_NO_FATAL_FAILURE(press("Enter", 13, "\r"));
    ASSERT_TRUE(wait_true(by_css("[data-testid=log-box]") + " !== null"));
    EXPECT_TRUE(focus_on(logs)) << focus_text();
    ASSERT_NO_FATAL_FAILURE(tab_to(by_css("[data-testid=log-box]")));
}

TEST_F(Walk, OneStartFromSignInThroughTrafficAndAnnouncementsToSignOutAndQuit) {
    ASSERT_NO_FATAL_FAILURE(launch("whole"));
    ASSERT_NO_FATAL_FAILURE(sign_in_through_form(false, true));
    EXPECT_EQ(program().invoke("get_app_config")["value"]["proxyMode"], "smart");

    ASSERT_NO_FATAL_FAILURE(press_connect("disconnected", "connected"));
    EXPECT_TRUE(program().store_points_at_core()) << program().proxy_store_text();
    const std::vector<pid_t> cores = cores_below(program().root());
    ASSERT_EQ(cores.size(), 1u) << "one core runs for the program";
    ASSERT_NO_FATAL_FAILURE(choose_node(kRelayNode));
    EXPECT_EQ(group_now("Proxy"), kRelayNode);

    // The dashboard: the plan's name from the service's start-up configuration, and the live
    // rate of a real download through the core's HTTP port and the chosen node.
    ASSERT_NO_FATAL_FAILURE(open_view("dashboard", "dashboard-view"));
    ASSERT_TRUE(wait_true(by_css("[data-testid=dash-plan]") + "?.textContent === 'Standard'"))
        << page().eval(by_css("[data-testid=dash-plan]") + "?.textContent").value_or(json()).dump();
    EXPECT_EQ(page().eval(by_css("[data-testid=plan-badge]") + "?.textContent"), "Standard");
    EXPECT_EQ(page().eval(by_css("[data-testid=dash-core-status]") + "?.textContent"), "运行中");
    {
        const int tunnels = relay_.tunnels();
        ProxiedDownloads downloads(upstream_.port(), kDownloadPath);
        const std::string moving = "!['0 B/s', undefined].includes(" + by_css("[data-testid=dash-rate-down]") +
                                   "?.textContent)";
        ASSERT_TRUE(wait_true(moving, 30s))
            << page().eval(by_css("[data-testid=dash-rate-down]") + "?.textContent").value_or(json()).dump();
        ASSERT_NO_FATAL_FAILURE(wheel_into_view(by_css("[data-testid=dash-traffic-card]")));
        ASSERT_NO_FATAL_FAILURE(screenshots("dashboard", "[data-testid=sidebar]", moving));
        EXPECT_GT(downloads.bytes(), static_cast<long long>(kDownloadBytes));
        EXPECT_GT(relay_.tunnels(), tunnels) << "the download went through the chosen node";
    }

    // Announcements: the service's three, the latest open and highlighted; the last one opened.
    ASSERT_NO_FATAL_FAILURE(open_view("announcements", "announcements-view"));
    const std::string cards = "[...document.querySelectorAll('[data-testid=anno-card]')]";
    ASSERT_TRUE(wait_true(cards + ".length === 3"));
    EXPECT_EQ(page().eval(by_css("[data-testid=anno-count]") + ".textContent"), "3 条");
    EXPECT_EQ(page().eval(cards + ".map(c => [c.dataset.latest === 'true', c.dataset.open === 'true'])"),
              (json{{true, true}, {false, false}, {false, false}}));
    EXPECT_EQ(page().eval(cards + "[0].querySelector('[data-testid=anno-body] h1')?.textContent"), "Welcome");
    ASSERT_NO_FATAL_FAILURE(click(cards + "[2].querySelector('[data-testid=anno-toggle]')"));
    ASSERT_TRUE(wait_true(cards + "[2].dataset.open === 'true'"));
    EXPECT_EQ(page().eval(cards + "[2].querySelector('[data-testid=anno-body] h2')?.textContent"), "Maintenance");
    EXPECT_EQ(page().eval(cards + "[1].dataset.open"), "false");
    ASSERT_NO_FATAL_FAILURE(screenshots("announcements"));

    ASSERT_NO_FATAL_FAILURE(open_view("settings", "settings-view"));
    ASSERT_TRUE(wait_true(by_css("#set-allow-lan") + " !== null"));

    // The logs view collects only while it is open: a request now shows the core's line for it.
    ASSERT_NO_FATAL_FAILURE(open_view("logs", "log-box"));
    {
        ProxiedDownloads downloads(upstream_.port(), kDownloadPath);
        ASSERT_TRUE(
            wait_true("Array.from(document.querySelectorAll('[data-testid=log-line]'))"
                      ".some(l => l.textContent.includes('[TCP]'))",
                      30s));
    }
    ASSERT_NO_FATAL_FAILURE(screenshots("logs"));

    ASSERT_NO_FATAL_FAILURE(open_view("connect", "connect-view"));
    ASSERT_NO_FATAL_FAILURE(press_connect("connected", "disconnected"));
    EXPECT_TRUE(program().proxy_cleared()) << program().proxy_store_text();

    ASSERT_NO_FATAL_FAILURE(sign_out());
    ASSERT_NO_FATAL_FAILURE(quit_from_tray());
    EXPECT_TRUE(program().proxy_cleared()) << program().proxy_store_text();
    EXPECT_FALSE(alive(cores[0])) << "core " << cores[0] << " outlived the program";
    EXPECT_EQ(cores_below(program().root()), std::vector<pid_t>{});
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv); }
