// Every screen of the built interface under axe-core (WCAG 2.1 A and AA) in both themes and both
// languages: no serious or critical violation. Screens open as a user reaches them: the sign-in
// page, the first-run introduction, each view from the sidebar, the node picker, and each dialog;
// each is checked in every look, switched with the page's own buttons. Motion is reduced, so no
// screen is judged half-way through a transition.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { assertAccessible, seriousViolations } from "./axe.mjs";
import { cleanEnd, launch, openPage, settled, signedInCommands } from "./harness.mjs";
import { NODES, config, selection, waitValue } from "./connect-fixture.mjs";

const GIB = 1024 ** 3;
const BOOT = { bootstrap: null, login: { bgImg: "", bgDesc: "" }, nav: null, levelDesc: { l2: "Pro" } };
const USER = {
  username: "alice@example.com",
  true_name: "Alice",
  // Over 90 %: the dashboard's warning shows.
  traffic: { used: 95 * GIB, total: 100 * GIB },
  balance: "12.50",
  class: 2,
  class_expire: "2027-03-01 12:00:00",
};
const ANNOS = [
  { date: "2026-12-01", markdown: "### Service window\n\nRead the [notes](https://example.test/news).\n\n```yaml\nmixed-port: 7890\n```" },
  { date: "2026-11-20", markdown: "## Second\n\nA **well-known** route." },
];
const LONG = Array.from({ length: 40 }, (_, i) => `<p>Paragraph ${i + 1} of a long notice.</p>`).join("");
const GROUPS = {
  proxies: {
    GLOBAL: { type: "Selector", all: ["Streaming", "Proxy"], now: "Proxy" },
    Streaming: { type: "Selector", all: ["日本 01", "新加坡 01", "美国 01"], now: "日本 01" },
    Proxy: { type: "Selector", all: ["香港 01", "日本 01"], now: "香港 01" },
    "香港 01": { type: "Http", history: [{ time: "t", delay: 87 }] },
    "日本 01": { type: "Http", history: [{ time: "t", delay: 0 }] },
    "新加坡 01": { type: "Http", history: [{ time: "t", delay: 420 }] },
    "美国 01": { type: "Socks5", history: [{ time: "t", delay: 1500 }] },
  },
};

// Congestion notes in colours the service picks, whatever the theme: one too faint to read on the
// light page, one too dark on the dark page, one in between.
const ONLINE = {
  "香港 01": { text: "畅通", color: "#fde047" },
  "日本 01": { text: "拥挤", color: "#1e293b" },
  "日本 02": { text: "拥挤", color: "#1e293b" },
  "新加坡 01": { text: "爆满", color: "rgb(220, 38, 38)" },
  "新加坡 03": { text: "爆满", color: "rgb(220, 38, 38)" },
};

const signedOut = {
  ...signedInCommands(USER),
  discover_and_bootstrap: { value: { base: "http://127.0.0.1:9", loggedIn: false, bootstrap: BOOT } },
  me: { value: null },
  read_remembered_password: { value: null },
};

// A signed-in user whose core runs, in smart mode unless told.
function signedIn(over = {}) {
  const mode = over.mode ?? "smart";
  return {
    ...signedInCommands(USER),
    discover_and_bootstrap: { value: { loggedIn: true, bootstrap: BOOT } },
    is_running: { value: true },
    get_app_config: { value: { ...config({ proxyMode: mode }).value, secret: "s3cret" } },
    get_proxy_selection: { value: selection({ mode, nodes: mode === "advanced" ? [] : NODES }) },
    get_proxies: { value: GROUPS },
    fetch_anno: { value: ANNOS },
    fetch_online: { value: ONLINE },
    get_clash_config: { value: { port: 7890, "socks-port": 7891 } },
    get_clash_version: { value: "v1.19.2" },
    is_traffic_display_enabled: { value: false },
    ...over.commands,
  };
}

// The core's traffic stream, for the dashboard.
function trafficStream(route) {
  return route.fulfill({
    status: 200,
    headers: { "content-type": "application/json", "access-control-allow-origin": "*" },
    body: '{"up":2048,"down":3145728}\n',
  });
}

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

// Every look of a screen, reached from light English by one switch at a time.
const LOOKS = [
  ["light", "en-US"],
  ["dark", "en-US"],
  ["dark", "zh-CN"],
  ["light", "zh-CN"],
];
const pageLanguage = (language) => (language === "en-US" ? "en" : "zh-CN");

function open({ commands, onboarded = true, theme = "light", language = "en-US" }) {
  const storage = { "velquarrine:theme": theme, "velquarrine:language": language };
  if (onboarded) storage["velquarrine:onboarded"] = "true";
  return openPage(browser, { dist: "dist", commands, storage, reducedMotion: "reduce", controller: trafficStream });
}

// Switches with the page's own buttons, pressed by script so that a modal dialog over them is no
// obstacle, and waits until the page shows the new look: the root carries it and nothing moves.
async function switchTo(page, theme, language) {
  const want = [theme === "dark", pageLanguage(language)];
  // Coloured toasts follow the system's scheme, not the page's: the system turns with the page.
  await page.emulateMedia({ colorScheme: theme });
  await page.evaluate(([dark, lang]) => {
    const root = document.documentElement;
    if (root.classList.contains("dark") !== dark) document.querySelector("[data-testid=theme-toggle]").click();
    if (root.lang !== lang) document.querySelector("[data-testid=language-toggle]").click();
  }, want);
  await page.waitForFunction(([dark, lang]) => {
    const root = document.documentElement;
    const toaster = document.querySelector("[data-sonner-toaster]");
    const scheme = !toaster || toaster.dataset.sonnerTheme === (dark ? "dark" : "light");
    return root.classList.contains("dark") === dark && root.lang === lang && scheme;
  }, want);
  await settled(page);
}

// The screen as it is now in every look; `within` narrows the check to a dialog or popup.
async function inEveryLook(page, screen, within) {
  for (const [theme, language] of LOOKS) {
    await switchTo(page, theme, language);
    await assertAccessible(page, `${screen} (${theme}, ${language})`, within);
  }
}

// The sidebar's entries in their order, whatever the language.
const VIEWS = ["connect", "announcements", "proxies", "settings", "logs", "dashboard"];
async function show(page, view) {
  await page.getByTestId("sidebar").locator("nav button").nth(VIEWS.indexOf(view)).click();
  await page.getByTestId(`view-${view}`).waitFor();
}

describe("accessibility in both themes and both languages", () => {
  it("the sign-in page, and its error", async () => {
    const opened = await open({ commands: { ...signedOut, login: { error: "CODE:400:邮箱或密码错误 (wrong e-mail or password)" } } });
    const { page } = opened;
    await page.locator("#email").waitFor();
    await inEveryLook(page, "sign-in page");
    await page.locator("#email").fill("alice@example.com");
    await page.locator("#password").fill("secret");
    await page.locator("form button[type=submit]").click();
    await page.getByTestId("login-error").waitFor();
    await inEveryLook(page, "sign-in page with its error");
    await cleanEnd(opened);
  });

  it("the first-run introduction", async () => {
    for (const [theme, language] of LOOKS) {
      const opened = await open({ commands: signedIn(), onboarded: false, theme, language });
      await opened.page.getByRole("heading", { level: 1 }).waitFor();
      await settled(opened.page);
      assert.equal(await opened.page.evaluate(() => document.documentElement.lang), pageLanguage(language));
      await assertAccessible(opened.page, `first-run introduction (${theme}, ${language})`);
      await cleanEnd(opened);
    }
  });

  it("every view in smart mode, the node picker and the advanced-mode question", async () => {
    const opened = await open({ commands: signedIn() });
    const { page } = opened;
    await waitValue(page, "香港 01");
    assert.equal(await page.getByRole("heading", { level: 1 }).count(), 1, "one h1");
    await inEveryLook(page, "connect view");

    await page.getByTestId("node-picker-trigger").click();
    await page.locator("[data-testid=node-picker-popup] [data-service-colour]").first().waitFor();
    await inEveryLook(page, "node picker", "[data-testid=node-picker-popup]");
    await page.keyboard.press("Escape");
    await page.getByTestId("node-picker-popup").waitFor({ state: "detached" });

    await page.getByTestId("connect-view").locator("[aria-pressed]").nth(2).click();
    await page.getByRole("alertdialog").waitFor();
    await inEveryLook(page, "advanced-mode question", "[role=alertdialog]");
    await page.keyboard.press("Escape");
    await page.getByRole("alertdialog").waitFor({ state: "detached" });

    await show(page, "announcements");
    await page.getByTestId("anno-card").nth(1).waitFor();
    await inEveryLook(page, "announcements view");

    await show(page, "settings");
    await page.getByRole("switch").first().waitFor();
    await inEveryLook(page, "settings view");

    await show(page, "logs");
    await page.waitForFunction(() => window.__mock.listeners("mihomo-log") === 1);
    await page.evaluate(() => {
      for (const level of ["info", "warning", "error"]) window.__mock.emit("mihomo-log", { level, message: `a ${level} line` });
    });
    await page.getByTestId("log-line").nth(2).waitFor();
    await inEveryLook(page, "logs view");

    await show(page, "dashboard");
    await page.getByTestId("dash-traffic-warning").waitFor();
    await inEveryLook(page, "dashboard view");
    await cleanEnd(opened);
  });

  it("the advanced routing view", async () => {
    const opened = await open({ commands: signedIn({ mode: "advanced" }) });
    const { page } = opened;
    await page.getByTestId("advanced-hint").waitFor();
    await inEveryLook(page, "connect view in advanced mode");
    await show(page, "proxies");
    await page.locator("[data-testid=group-members] [data-service-colour]").first().waitFor();
    await inEveryLook(page, "advanced routing view");
    await cleanEnd(opened);
  });

  it("the connected toast", async () => {
    for (const language of ["en-US", "zh-CN"]) {
      const opened = await open({ commands: signedIn({ commands: { set_system_proxy: { value: null } } }), language });
      const { page } = opened;
      await waitValue(page, "香港 01");
      // A toast's time runs only while the window is on screen: hidden to the tray, it stays for
      // every look however long the checks take.
      await page.evaluate(() => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      await page.getByTestId("connect-button").click();
      await page.locator("[data-sonner-toast][data-type=success]").waitFor();
      for (const theme of ["light", "dark"]) {
        await switchTo(page, theme, language);
        await assertAccessible(page, `connected toast (${theme}, ${language})`, "[data-sonner-toast]");
      }
      await cleanEnd(opened);
    }
  });

  it("the dialogs that open by themselves", async () => {
    const dialogs = [
      ["service alert", "alert-dialog", { fetch_pc_alert: { value: { show: true, title: "Maintenance", content: LONG } } }],
      ["update notice", "update-dialog", { fetch_pc_update: { value: { update: true, pc: "https://example.test/d", desc: LONG } } }],
      [
        "core error",
        "core-error-dialog",
        { is_running: { value: false }, get_app_config: { value: { proxyMode: "smart", core: { ready: false, starting: false, error: "core exited with code 1", conflicts: [], errorId: 1 } } } },
      ],
      ["disabled account", "account-disabled", { refresh_userinfo: { error: "CODE:403:This account has been suspended" } }],
    ];
    for (const [name, testId, commands] of dialogs) {
      const opened = await open({ commands: signedIn({ commands }) });
      await opened.page.getByTestId(testId).waitFor();
      await inEveryLook(opened.page, name, `[data-testid=${testId}]`);
      await cleanEnd(opened);
    }
  });
});

describe("the axe check itself", () => {
  it("reports faint text, with the rule and the element", async () => {
    const opened = await openPage(browser, { dist: "dist", commands: signedOut });
    const { page } = opened;
    await page.locator("#email").waitFor();
    await page.evaluate(() => {
      const faint = document.body.appendChild(document.createElement("p"));
      faint.id = "faint";
      faint.textContent = "faint text";
      faint.style.color = "#c0c0c0";
    });
    const found = await seriousViolations(page);
    assert.deepEqual(found.map((v) => v.rule), ["color-contrast"]);
    assert.match(found[0].nodes.join("\n"), /#faint/);
    await cleanEnd(opened);
  });
});

describe("reduced motion", () => {
  // Spinners (the start screen's with its delay), the dialog zoom and the connect button's transition.
  const LOOKS = ["animate-spin", "animate-[spin_1s_linear_400ms_infinite]", "animate-in fade-in-0 zoom-in-95", "transition-all duration-500"];

  it("stills every animation and transition only where the system asks for it", async () => {
    for (const reducedMotion of ["reduce", "no-preference"]) {
      const opened = await openPage(browser, { dist: "dist", commands: signedOut, reducedMotion });
      const { page } = opened;
      await page.locator("#email").waitFor();
      const motion = await page.evaluate((looks) => {
        const seconds = (t) => Math.max(...t.split(",").map((s) => parseFloat(s)));
        return looks.map((className) => {
          const el = document.body.appendChild(document.createElement("div"));
          el.className = className;
          const style = getComputedStyle(el);
          const moving = style.animationName !== "none" || seconds(style.transitionDuration) > 0;
          const longest = Math.max(seconds(style.animationDuration), seconds(style.transitionDuration));
          const endless = style.animationIterationCount === "infinite";
          el.remove();
          return { className, moving, still: longest < 0.001 && !endless };
        });
      }, LOOKS);
      for (const m of motion) {
        if (reducedMotion === "no-preference") assert.equal(m.moving, true, `${m.className} is drawn with motion at all`);
        assert.equal(m.still, reducedMotion === "reduce", `${m.className} with ${reducedMotion}`);
      }
      await cleanEnd(opened);
    }
  });

  // Read as the root's class changes, before any frame could end what the switch started.
  it("switches the theme at once, with nothing half-way, where the system asks for less motion", async () => {
    const opened = await openPage(browser, { dist: "dist", commands: signedOut, reducedMotion: "reduce" });
    const { page } = opened;
    await page.locator("#email").waitFor();
    await settled(page);
    for (const dark of [true, false]) {
      const moving = await page.evaluate(
        (want) =>
          new Promise((done) => {
            const root = document.documentElement;
            new MutationObserver((_, observer) => {
              if (root.classList.contains("dark") !== want) return;
              observer.disconnect();
              done(document.getAnimations().map((a) => `${a.transitionProperty ?? a.animationName} on ${a.effect?.target?.tagName}`));
            }).observe(root, { attributes: true, attributeFilter: ["class"] });
            document.querySelector("[data-testid=theme-toggle]").click();
          }),
        dark,
      );
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), dark);
      assert.deepEqual(moving, [], `switched to ${dark ? "dark" : "light"}`);
    }
    await cleanEnd(opened);
  });
});
