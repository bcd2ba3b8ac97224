// The built interface in the program's own web view (Chromium 102): what it renders differently
// from a current browser shows here. Checked from inside the page: token colours in light and
// dark, dark before the first frame, the bundled Inter in use, the sign-in page loading its own
// bundle only, every view module and flag image loadable, no request outside the app scheme and
// the controller, no content-policy refusal. Leaves screenshots of the sign-in page (where the
// start-up ends while no account service answers) in both themes and both languages in
// build/screens/.
// `velq_web_canary --measure [rounds]` prints the cold start against a bare WebEngine page.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../lib/e2e/app_program.hpp"

namespace velq::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class WebApp : public App {
public:
    explicit WebApp(const std::string& name) : App(name, "velq-web-canary", Hooks::Off) {}
};

// Put into every new document before its scripts: refusals of the content policy, and whether
// the root already had the dark class when the first frame was drawn.
constexpr const char* kProbe = R"JS(
window.__probe = { violations: [], darkAtFirstFrame: null };
document.addEventListener('securitypolicyviolation', e =>
  window.__probe.violations.push(e.effectiveDirective + ' ' + e.blockedURI));
requestAnimationFrame(() => {
  window.__probe.darkAtFirstFrame = document.documentElement.classList.contains('dark');
});
)JS";

constexpr const char* kShown =
    "!window.__stale && !!window.__probe && window.__probe.darkAtFirstFrame !== null && "
    "!!document.querySelector('[data-testid=login-card] #email')";

std::string decode_base64(const std::string& in) {
    std::string out;
    int value = 0, bits = -8;
    for (unsigned char c : in) {
        int d = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (d < 0) continue;
        value = (value << 6) | d;
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

void screenshot(DevTools& page, const std::string& name) {
    auto shot = page.call("Page.captureScreenshot", {{"format", "png"}});
    ASSERT_TRUE(shot.has_value()) << shot.error();
    const fs::path dir = fs::path(VELQ_BUILD_DIR) / "screens";
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << decode_base64((*shot)["data"].get<std::string>());
}

// Loads the page again with `theme` (and `language`, when given) stored, and waits for the
// sign-in page.
void reload_with_theme(Program& program, const std::string& theme, const std::string& language = "") {
    DevTools& page = program.page();
    std::string store = theme.empty() ? "localStorage.removeItem('velquarrine:theme')"
                                      : "localStorage.setItem('velquarrine:theme', '" + theme + "')";
    if (!language.empty()) store += "; localStorage.setItem('velquarrine:language', '" + language + "')";
    ASSERT_TRUE(page.eval(store + "; window.__stale = true; location.reload(); true").has_value());
    ASSERT_TRUE(page.wait_true(kShown, 30s))
        << page.eval(
                   "JSON.stringify({stale: !!window.__stale, probe: window.__probe ?? null, "
                   "body: document.body ? document.body.innerHTML.slice(0, 300) : null})")
               .value_or("eval failed")
        << program.log();
    ASSERT_TRUE(page.wait_true("document.fonts.ready.then(() => document.fonts.status === 'loaded')", 10s));
}

json eval(Program& program, const std::string& expression) {
    auto value = program.page().eval(expression);
    EXPECT_TRUE(value.has_value()) << expression << ": " << value.error();
    return value.value_or(json());
}

std::string color_of(Program& program, const std::string& selector, const std::string& property = "color") {
    return eval(program, "getComputedStyle(document.querySelector('" + selector + "'))." + property);
}

// The form a utility with an opacity modifier writes: the token's own alpha times the modifier.
std::string token_with_opacity(Program& program, const std::string& token, const std::string& opacity) {
    return eval(program,
                "(() => { const d = document.createElement('div'); document.body.append(d); "
                "d.style.color = 'rgb(var(--" +
                    token + ") / calc(var(--" + token + "-alpha) * " + opacity +
                    "))'; const c = getComputedStyle(d).color; d.remove(); return c; })()");
}

// File names of the build's assets ending in `ext`: the very files embedded in the program.
std::vector<std::string> dist_assets(const std::string& ext) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(VELQ_SOURCE_DIR) / "web" / "dist" / "assets", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(ext)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Theme {
    std::string stored;
    bool dark;
    std::string background, muted_text, primary, card_half, border;
    std::string screen;
};

TEST(WebCanary, ThemedSignInPageRendersAsBuiltInTheRealWebView) {
    WebApp program("themes");
    ASSERT_NO_FATAL_FAILURE(program.start());
    DevTools& page = program.page();
    ASSERT_TRUE(page.call("Page.enable").has_value());
    auto added = page.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kProbe}});
    ASSERT_TRUE(added.has_value()) << added.error();

    // This web view is the old engine the interface is built for.
    EXPECT_EQ(eval(program, "CSS.supports('color', 'oklch(50% 0.1 20)')"), false);
    EXPECT_EQ(eval(program, "CSS.supports('color', 'color-mix(in srgb, red, blue)')"), false);

    const std::vector<Theme> themes = {
        {"", false, "rgb(255, 255, 255)", "rgb(96, 96, 96)", "rgb(53, 91, 203)", "rgba(247, 248, 252, 0.5)",
         "rgb(227, 228, 232)", "signin-light.png"},
        {"dark", true, "rgb(16, 24, 40)", "rgb(161, 161, 161)", "rgb(105, 147, 255)", "rgba(22, 30, 47, 0.5)",
         "rgba(255, 255, 255, 0.08)", "signin-dark.png"},
    };
    for (const Theme& theme : themes) {
        SCOPED_TRACE("theme " + std::string(theme.dark ? "dark" : "light"));
        ASSERT_NO_FATAL_FAILURE(reload_with_theme(program, theme.stored));
        EXPECT_EQ(eval(program, "window.__probe.darkAtFirstFrame"), theme.dark);
        EXPECT_EQ(color_of(program, "body", "backgroundColor"), theme.background);
        EXPECT_EQ(color_of(program, "[data-testid=login-card] div.text-muted-foreground"), theme.muted_text);
        EXPECT_EQ(color_of(program, "button[type=submit]", "backgroundColor"), theme.primary);
        EXPECT_EQ(color_of(program, "body", "borderTopColor"), theme.border);
        EXPECT_EQ(token_with_opacity(program, "card", "0.5"), theme.card_half);
        EXPECT_EQ(eval(program, "getComputedStyle(document.documentElement).colorScheme"),
                  theme.dark ? "dark" : "normal");
        ASSERT_NO_FATAL_FAILURE(screenshot(page, theme.screen));
    }
    EXPECT_EQ(token_with_opacity(program, "border", "0.5"), "rgba(255, 255, 255, 0.04)");
    EXPECT_EQ(eval(program, "window.__probe.violations"), json::array());
}

TEST(WebCanary, BundledFontModulesAndFlagsLoadFromTheAppOnly) {
    WebApp program("assets");
    ASSERT_NO_FATAL_FAILURE(program.start());
    DevTools& page = program.page();
    ASSERT_TRUE(page.call("Page.enable").has_value());
    auto added = page.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kProbe}});
    ASSERT_TRUE(added.has_value()) << added.error();
    ASSERT_NO_FATAL_FAILURE(reload_with_theme(program, ""));

    // The title is drawn in the bundled Inter, which differs in width from the fallback.
    EXPECT_EQ(eval(program,
                   "[...document.fonts].some(f => f.family.replace(/\"/g, '') === 'Inter' && f.status === 'loaded')"),
              true);
    EXPECT_EQ(eval(program, "getComputedStyle(document.querySelector('[data-testid=login-card]')).fontFamily"),
              "Inter, \"Noto Color Emoji\", sans-serif");
    EXPECT_EQ(eval(program,
                   "(() => { const c = document.createElement('canvas').getContext('2d'); "
                   "const w = f => { c.font = f; return c.measureText('Velquarrine Tunnel Safe').width; }; "
                   "return w('600 24px Inter') !== w('600 24px sans-serif'); })()"),
              true);

    // Every request went to the app scheme (or the core's controller).
    const json requests = eval(program,
                               "[location.href, ...performance.getEntriesByType('resource').map(e => e.name)]");
    ASSERT_TRUE(requests.is_array());
    EXPECT_GE(requests.size(), 4u) << requests.dump();
    bool font = false;
    for (const auto& url : requests) {
        const std::string u = url.get<std::string>();
        EXPECT_TRUE(u.starts_with("velquarrine://localhost/") || u.starts_with("http://127.0.0.1:4788/")) << u;
        font = font || u.find("/assets/inter-latin-wght-normal-") != std::string::npos;
    }
    EXPECT_TRUE(font) << requests.dump();

    // The sign-in page loaded its own bundle only, and after its first frame the toast area with
    // the modules that one imports: no view module and no flag.
    const std::vector<std::string> modules = dist_assets(".js"), images = dist_assets(".svg");
    ASSERT_GT(modules.size(), 6u);
    const auto toast_area = std::find_if(modules.begin(), modules.end(),
                                         [](const std::string& m) { return m.starts_with("toast-area-"); });
    ASSERT_NE(toast_area, modules.end());
    std::vector<std::string> allowed = {*toast_area};
    {
        std::ifstream in(fs::path(VELQ_SOURCE_DIR) / "web" / "dist" / "assets" / *toast_area);
        const std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const std::string& m : modules)
            if (code.find("\"./" + m + "\"") != std::string::npos) allowed.push_back(m);
    }
    for (const auto& url : requests) {
        const std::string u = url.get<std::string>();
        const bool entry = u.find("/assets/index-") != std::string::npos;
        const bool toasts = std::any_of(allowed.begin(), allowed.end(),
                                        [&](const std::string& m) { return u.ends_with("/assets/" + m); });
        EXPECT_FALSE(u.ends_with(".js") && !entry && !toasts) << u;
        EXPECT_FALSE(u.ends_with(".svg") && u.find("/assets/logo-icon-") == std::string::npos) << u;
    }

    // Every module of the build loads in this web view by dynamic import under the page's policy.
    json urls = json::array();
    for (const std::string& m : modules) urls.push_back("/assets/" + m);
    EXPECT_EQ(eval(program, "Promise.all(" + urls.dump() +
                                ".map(u => import(u).then(() => true, e => u + ': ' + e)))"
                                ".then(r => r.filter(x => x !== true))"),
              json::array());

    // Flags are image files: a known region's and the blank one for an unknown region.
    for (const std::string prefix : {"tw-", "xx-"}) {
        SCOPED_TRACE(prefix);
        const auto file = std::find_if(images.begin(), images.end(),
                                       [&](const std::string& f) { return f.starts_with(prefix); });
        ASSERT_NE(file, images.end());
        EXPECT_EQ(eval(program,
                       "new Promise(r => { const i = new Image(); i.onload = () => r(i.naturalWidth > 0); "
                       "i.onerror = () => r(false); i.src = '/assets/" +
                           *file + "'; })"),
                  true);
    }
    EXPECT_EQ(eval(program, "window.__probe.violations"), json::array());
}

// Texts of the sign-in page as the program shows them, in each theme and language; the window is
// narrower than the two-half layout, so a second shot at 1100 pixels shows the wide one.
TEST(WebCanary, SignInPageInBothLanguagesAndThemes) {
    WebApp program("signin");
    ASSERT_NO_FATAL_FAILURE(program.start());
    DevTools& page = program.page();
    ASSERT_TRUE(page.call("Page.enable").has_value());
    auto added = page.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kProbe}});
    ASSERT_TRUE(added.has_value()) << added.error();

    struct Shot {
        std::string theme, language, submit, remember;
    };
    for (const Shot& shot :
         {Shot{"light", "en-US", "Sign in", "Remember me"}, Shot{"dark", "en-US", "Sign in", "Remember me"},
          Shot{"light", "zh-CN", "登录", "记住密码"}, Shot{"dark", "zh-CN", "登录", "记住密码"}}) {
        const std::string name = "signin-" + shot.theme + "-" + shot.language;
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(reload_with_theme(program, shot.theme, shot.language));
        EXPECT_EQ(eval(program, "document.querySelector('button[type=submit]').textContent"), shot.submit);
        EXPECT_EQ(eval(program, "document.querySelector('label[for=remember]').textContent"), shot.remember);
        EXPECT_EQ(eval(program, "document.documentElement.classList.contains('dark')"), shot.theme == "dark");
        // Below 1024 pixels the left half is hidden and the card shows the logo.
        EXPECT_EQ(eval(program, "getComputedStyle(document.querySelector('[data-testid=login-hero]')).display"),
                  "none");
        ASSERT_NO_FATAL_FAILURE(screenshot(page, name + ".png"));
        auto wide = page.call("Emulation.setDeviceMetricsOverride",
                              {{"width", 1100}, {"height", 700}, {"deviceScaleFactor", 1}, {"mobile", false}});
        ASSERT_TRUE(wide.has_value()) << wide.error();
        EXPECT_TRUE(
            page.wait_true("getComputedStyle(document.querySelector('[data-testid=login-hero]')).display === 'flex'",
                           10s));
        ASSERT_NO_FATAL_FAILURE(screenshot(page, name + "-wide.png"));
        ASSERT_TRUE(page.call("Emulation.clearDeviceMetricsOverride").has_value());
    }
    EXPECT_EQ(eval(program, "window.__probe.violations"), json::array());
}

// ---------------------------------------------------------------- measurement

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int measure(int rounds) {
    std::vector<double> app_ms, bare_ms;
    BarePage bare(VELQ_BARE_PAGE_BIN);
    for (int round = 1; round <= rounds; ++round) {
        {
            WebApp program("measure" + std::to_string(round));
            const int port = free_loopback_port();
            const auto spawned = std::chrono::system_clock::now();
            auto child = program.spawn({}, port);
            auto page = DevTools::connect(port, kPagePrefix, 60s);
            if (!page) return std::fprintf(stderr, "measure: %s\n", page.error().c_str()), 1;
            const double ms = first_paint_after(**page, spawned);
            const bool themed = (*page)->wait_true("!!document.querySelector('[data-testid=start-page], #email')", 10s);
            app_ms.push_back(ms);
            std::printf("round %d: program, spawn to first paint of the themed start page: %.0f ms%s\n", round, ms,
                        themed ? "" : " (start page not seen)");
            for (const char* name : {"get_app_config", "is_running", "is_auto_launch_enabled"}) {
                auto t = (*page)->eval(
                    std::string("(async () => { const t = []; let ok = 0; for (let i = 0; i < 200; i++) { "
                                "const s = performance.now(); try { await window.velquarrine.invoke('") +
                    name +
                    "'); ok++; } catch (e) {} t.push(performance.now() - s); } t.sort((a, b) => a - b); "
                    "return [t[100], t[197], ok]; })()");
                if (t && t->is_array())
                    std::printf(
                        "round %d: %s from the page: median %.3f ms, p99 %.3f ms (%d of 200 answered, the rest refused)\n",
                        round, name, (*t)[0].get<double>(), (*t)[1].get<double>(), (*t)[2].get<int>());
            }
            child->kill_group();
            child->wait(10s);
        }
        {
            if (auto launched = bare.launch(); !launched)
                return std::fprintf(stderr, "measure: %s\n", launched.error().c_str()), 1;
            const double ms = first_paint_after(bare.page(), bare.spawned());
            bare_ms.push_back(ms);
            std::printf("round %d: bare Qt WebEngine page, spawn to first paint: %.0f ms\n", round, ms);
            bare.stop();
        }
        std::fflush(stdout);
    }
    std::printf("median of %d rounds: program %.0f ms, bare page %.0f ms, difference %.0f ms\n", rounds, median(app_ms),
                median(bare_ms), median(app_ms) - median(bare_ms));
    return 0;
}

}  // namespace
}  // namespace velq::e2e

int main(int argc, char** argv) { return velq::e2e::run_driver(argc, argv, velq::e2e::measure); }
