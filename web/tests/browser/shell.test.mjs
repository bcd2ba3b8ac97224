// The shell in the built interface: start-up, sign-in, first-run introduction, sign-out on an
// expired sign-in, the disabled-account dialog, the sidebar and the logs view.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, launch, openPage, quiet, screenshot, STATUS_COMMANDS, until } from "./harness.mjs";

const GIB = 1024 ** 3;
const BOOT = { bootstrap: null, login: { bgImg: "", bgDesc: "" }, nav: null, levelDesc: { l1: "Basic", l2: "Pro" } };
const USER = {
  username: "alice@example.com",
  true_name: "Alice",
  traffic: { used: 1.5 * GIB, total: 100 * GIB },
  balance: "0",
  class: 2,
  class_expire: "2025-03-01 12:00:00",
};

// A program with nobody signed in, whose sign-in succeeds.
const SIGNED_OUT = {
  ...STATUS_COMMANDS,
  discover_and_bootstrap: { value: { base: "http://127.0.0.1:9", loggedIn: false, bootstrap: BOOT } },
  me: { value: null },
  login: { value: USER },
  logout: { value: null },
  refresh_userinfo: { value: USER },
  fetch_anno: { value: [] },
  fetch_online: { value: {} },
  fetch_pc_alert: { value: { show: false, title: null, content: null } },
  read_remembered_password: { value: null },
  save_remembered_password: { value: null },
  forget_remembered_password: { value: null },
  open_panel: { value: null },
};
const SIGNED_IN = { ...SIGNED_OUT, me: { value: USER } };
const ONBOARDED = { "velquarrine:onboarded": "true" };

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

const open = (options) => openPage(browser, { dist: "dist", commands: SIGNED_OUT, ...options });
const calls = (page, name) => page.evaluate((n) => window.__mock.log.filter((c) => c.name === n).map((c) => c.args), name);
const stored = (page) => page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));

async function signIn(page, email = "alice@example.com", password = "secret") {
  await page.locator("#email").fill(email);
  await page.locator("#password").fill(password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
}

describe("start-up", () => {
  it("shows the start screen until the program answers, then the sign-in page", async () => {
    const opened = await open({ commands: { ...SIGNED_OUT, discover_and_bootstrap: { hold: true } } });
    const { page } = opened;
    await page.getByText("Connecting...", { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => window.__mock.calls("me")), 0, "me is asked after the discovery answers");
    await page.evaluate((boot) => window.__mock.release("discover_and_bootstrap", { value: { bootstrap: boot } }), BOOT);
    await page.locator("#email").waitFor();
    assert.equal(await page.getByTestId("start-page").count(), 0);
    assert.equal(await page.getByTestId("login-error").count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "email");
    // Once per page load, though the page mounts its components twice in development checks.
    assert.equal(await page.evaluate(() => window.__mock.calls("discover_and_bootstrap")), 1);
    assert.equal(await page.evaluate(() => window.__mock.calls("me")), 1);
    assert.deepEqual(await calls(page, "read_remembered_password"), [], "no address, nothing asked");
    await cleanEnd(opened);
  });

  for (const [name, failing, text] of [
    ["discovery", "discover_and_bootstrap", "discovery failed: no relay answered"],
    ["me", "me", "CODE:500:网络连接异常"],
  ]) {
    it(`shows a failing ${name} unchanged on the sign-in page`, async () => {
      const opened = await open({ commands: { ...SIGNED_OUT, [failing]: { error: text } } });
      await opened.page.getByTestId("login-error").waitFor();
      assert.equal(await opened.page.getByTestId("login-error").textContent(), text);
      await cleanEnd(opened);
    });
  }

  it("signs in with the remembered address and the password from the credential store", async () => {
    const storage = { "velquarrine:saved-email": "alice@example.com", "velquarrine:remember": "true", ...ONBOARDED };
    const opened = await open({ storage, commands: { ...SIGNED_OUT, read_remembered_password: { value: "kept" } } });
    const { page } = opened;
    await page.getByTestId("sidebar").waitFor();
    assert.deepEqual(await calls(page, "login"), [{ username: "alice@example.com", password: "kept" }]);
    assert.deepEqual(await calls(page, "read_remembered_password"), [{ email: "alice@example.com" }]);
    await cleanEnd(opened);
  });

  it("after a failed remembered sign-in shows the address, an empty password, remember ticked and no error", async () => {
    const storage = { "velquarrine:saved-email": "alice@example.com", "velquarrine:remember": "true" };
    const opened = await open({
      storage,
      commands: { ...SIGNED_OUT, read_remembered_password: { value: "old" }, login: { hold: true } },
    });
    const { page } = opened;
    await page.waitForFunction(() => window.__mock.calls("login") === 1);
    // The credential store forgets the password when asked to.
    await page.evaluate(() => {
      window.__mock.set("read_remembered_password", { value: null });
      window.__mock.release("login", { error: "CODE:400:wrong password" });
    });
    await page.locator("#email").waitFor();
    await page.waitForFunction(() => window.__mock.calls("read_remembered_password") === 2);
    assert.equal(await page.locator("#email").inputValue(), "alice@example.com");
    assert.equal(await page.locator("#password").inputValue(), "");
    assert.equal(await page.locator("#remember").getAttribute("data-state"), "checked");
    assert.equal(await page.getByTestId("login-error").count(), 0);
    assert.deepEqual(await calls(page, "forget_remembered_password"), [{ email: "alice@example.com" }]);
    assert.deepEqual(await stored(page), { ...storage, "velquarrine:theme": "light" });
    await cleanEnd(opened);
  });

  it("fills the password from the credential store when the sign-in page opens after a sign-out", async () => {
    const storage = { "velquarrine:saved-email": "alice@example.com", "velquarrine:remember": "true", ...ONBOARDED };
    const opened = await open({ storage, commands: { ...SIGNED_IN, read_remembered_password: { value: "kept" } } });
    const { page } = opened;
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.locator("#email").waitFor();
    await page.waitForFunction(() => document.querySelector("#password")?.value === "kept");
    assert.equal(await page.locator("#email").inputValue(), "alice@example.com");
    await cleanEnd(opened);
  });
});

describe("sign-in page", () => {
  it("remembers the address in storage and the password only through the credential store, also when sign-in fails", async () => {
    const opened = await open({ commands: { ...SIGNED_OUT, login: { hold: true } } });
    const { page } = opened;
    const submit = page.getByRole("button", { name: "Sign in", exact: true });
    await page.locator("#email").fill("alice@example.com");
    assert.equal(await submit.isDisabled(), true, "password empty");
    await page.locator("#password").fill("p@ss word");
    await page.locator("#email").fill("");
    assert.equal(await submit.isDisabled(), true, "e-mail empty");
    await page.locator("#email").fill("alice@example.com");
    await page.getByText("Remember me").click();
    await submit.click();
    await page.getByRole("button", { name: "Signing in..." }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Signing in..." }).isDisabled(), true);
    await page.evaluate(() => window.__mock.release("login", { error: "CODE:400:用户名或密码错误，请检查后重新输入" }));
    await page.getByTestId("login-error").waitFor();
    assert.equal(await page.getByTestId("login-error").textContent(), "CODE:400:用户名或密码错误，请检查后重新输入");
    assert.deepEqual(await calls(page, "save_remembered_password"), [{ email: "alice@example.com", password: "p@ss word" }]);
    const kept = await stored(page);
    assert.deepEqual(kept, { "velquarrine:saved-email": "alice@example.com", "velquarrine:remember": "true", "velquarrine:theme": "light" });
    assert.equal(await page.locator("#password").inputValue(), "p@ss word", "what the user typed stays");
    await cleanEnd(opened);
  });

  it("forgets the address and the password when signing in without remember", async () => {
    const storage = { "velquarrine:saved-email": "alice@example.com", "velquarrine:remember": "true", ...ONBOARDED };
    const opened = await open({ storage });
    const { page } = opened;
    await page.locator("#email").waitFor();
    await page.getByText("Remember me").click();
    await signIn(page, "alice@example.com", "secret");
    await page.getByTestId("sidebar").waitFor();
    assert.deepEqual(await calls(page, "forget_remembered_password"), [{ email: "alice@example.com" }]);
    assert.deepEqual(await calls(page, "save_remembered_password"), []);
    assert.equal((await stored(page))["velquarrine:saved-email"], undefined);
    assert.equal((await stored(page))["velquarrine:remember"], undefined);
    await cleanEnd(opened);
  });

  it("lets the web view refuse an address that is not one", async () => {
    const opened = await open({});
    const { page } = opened;
    await signIn(page, "not-an-address", "secret");
    assert.equal(await page.evaluate(() => document.querySelector("#email").validity.valid), false);
    assert.deepEqual(await calls(page, "login"), []);
    await cleanEnd(opened);
  });

  for (const [locale, submit, subtitle, remember] of [
    ["zh-TW", "登录", "输入您的账号信息以继续", "记住密码"],
    ["fr-FR", "Sign in", "Enter your credentials to continue", "Remember me"],
  ]) {
    it(`starts in the right language for web view ${locale}`, async () => {
      const opened = await open({ locale });
      const card = opened.page.getByTestId("login-card");
      await card.waitFor();
      assert.equal(await card.getByRole("button", { name: submit, exact: true }).count(), 1);
      assert.equal(await card.getByText(subtitle, { exact: true }).count(), 1);
      assert.equal(await card.getByText(remember, { exact: true }).count(), 1);
      await cleanEnd(opened);
    });
  }

  it("switches the language and the theme and keeps both", async () => {
    const opened = await open({ locale: "en-US" });
    const { page } = opened;
    await page.locator("#email").waitFor();
    const lang = () => page.evaluate(() => document.documentElement.lang);
    assert.equal(await lang(), "en");
    // Each name holds the button's visible label and is in the language shown.
    assert.equal(await page.getByRole("button", { name: "Toggle language 中", exact: true }).textContent(), "中");
    await page.getByRole("button", { name: "Toggle language 中", exact: true }).click();
    await page.getByTestId("login-card").getByText("记住密码").waitFor();
    assert.equal(await lang(), "zh-CN");
    assert.equal(await page.getByRole("button", { name: "切换语言 EN", exact: true }).textContent(), "EN");
    await page.getByRole("button", { name: "切换到深色主题", exact: true }).click();
    await page.getByRole("button", { name: "切换到浅色主题", exact: true }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    const kept = await stored(page);
    assert.equal(kept["velquarrine:language"], "zh-CN");
    assert.equal(kept["velquarrine:theme"], "dark");
    await cleanEnd(opened);
  });

  for (const [width, wide] of [
    [1100, true],
    [1000, false],
  ]) {
    it(`at ${width} px ${wide ? "shows both halves" : "shows the form alone with the logo above it"}`, async () => {
      const opened = await open({});
      const { page } = opened;
      await page.setViewportSize({ width, height: 720 });
      await page.locator("#email").waitFor();
      const hero = page.getByTestId("login-hero");
      const logo = page.getByTestId("login-card").getByRole("img", { name: "Velquarrine" });
      // The page opened 1024 px wide; the layout follows the new width on a later frame.
      await (wide ? hero : logo).waitFor({ state: "visible" });
      await (wide ? logo : hero).waitFor({ state: "hidden" });
      assert.equal(await hero.isVisible(), wide);
      assert.equal(await logo.isVisible(), !wide);
      const box = await page.getByTestId("login-card").boundingBox();
      const centre = box.x + box.width / 2;
      assert.ok(Math.abs(centre - (wide ? width * 0.75 : width / 2)) < 2, `card centred at ${centre}`);
      await cleanEnd(opened);
    });
  }

  it("without a picture or description shows the faint logo and the subtitle on the left", async () => {
    const opened = await open({});
    const { page } = opened;
    await page.setViewportSize({ width: 1100, height: 720 });
    const hero = page.getByTestId("login-hero");
    await hero.waitFor();
    assert.equal(await hero.locator("img[aria-hidden=true]").evaluate((img) => getComputedStyle(img).opacity), "0.2");
    assert.equal(await hero.getByText("Enter your credentials to continue").count(), 1);
    await cleanEnd(opened);
  });

  it("shows the service's picture through an image element and its description", async () => {
    const boot = { ...BOOT, login: { bgImg: "https://img.invalid/bg.png", bgDesc: "Fast lines for everyone" } };
    const opened = await open({ commands: { ...SIGNED_OUT, discover_and_bootstrap: { value: { bootstrap: boot } } } });
    const { page } = opened;
    await page.setViewportSize({ width: 1100, height: 720 });
    const hero = page.getByTestId("login-hero");
    await hero.getByText("Fast lines for everyone").waitFor();
    assert.equal(await hero.locator("img").first().getAttribute("src"), "https://img.invalid/bg.png");
    // The content policy lets it through; the test's own network then refuses it.
    await until(page, () => opened.blocked.length > 0);
    assert.deepEqual(opened.blocked, ["https://img.invalid/bg.png"]);
    opened.blocked.length = 0;
    await cleanEnd(opened);
  });
});

describe("first-run introduction", () => {
  it("shows the four cards once, without a toast area, and never after a sign-out", async () => {
    const opened = await open({});
    const { page } = opened;
    await signIn(page);
    await page.getByText("Welcome to Velquarrine").waitFor();
    assert.equal(await page.locator("[data-sonner-toaster]").count(), 0);
    await page.getByRole("button", { name: "Get Started" }).click();
    await page.getByText("Signed in as Alice").waitFor();
    assert.deepEqual(await page.getByTestId("onboarding-account").locator("p").allTextContents(), [
      "Your account",
      "Plan: Pro · Expires: 2025-03-01 12:00:00",
      "Traffic: 1.5 / 100.0 GB",
    ]);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("Node list auto-managed").waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("Connect on startup: Off by default").waitFor();
    assert.equal((await stored(page))["velquarrine:onboarded"], undefined, "nothing stored before the last button");
    await page.getByRole("button", { name: "Start using Velquarrine" }).click();
    await page.getByTestId("view-connect").waitFor();
    assert.equal((await stored(page))["velquarrine:onboarded"], "true");
    await page.getByRole("button", { name: "Sign out" }).click();
    await signIn(page);
    await page.getByTestId("view-connect").waitFor();
    assert.equal(await page.getByTestId("onboarding").count(), 0);
    await cleanEnd(opened);
  });

  for (const value of ["false", "TRUE", ""]) {
    it(`is shown for a stored onboarded value of "${value}"`, async () => {
      const opened = await open({ storage: { "velquarrine:onboarded": value }, commands: SIGNED_IN });
      await opened.page.getByText("Welcome to Velquarrine").waitFor();
      await cleanEnd(opened);
    });
  }
});

describe("shell", () => {
  it("signs out with a toast when the sign-in has expired", async () => {
    const opened = await open({ storage: ONBOARDED, commands: { ...SIGNED_IN, refresh_userinfo: { error: "CODE:401:token expired" } } });
    const { page } = opened;
    await page.getByText("Session expired, please sign in again").waitFor();
    await page.locator("#email").waitFor();
    assert.equal(await page.evaluate(() => window.__mock.calls("logout")), 1);
    await cleanEnd(opened);
  });

  it("holds the interface behind the disabled-account dialog until the user signs out", async () => {
    const opened = await open({
      storage: ONBOARDED,
      commands: { ...SIGNED_IN, refresh_userinfo: { error: "CODE:403:This account has been suspended" } },
    });
    const { page } = opened;
    const dialog = page.getByTestId("account-disabled");
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("heading").textContent(), "Account disabled");
    assert.equal(await dialog.getByText("This account has been suspended").count(), 1);
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    await quiet(page);
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await page.evaluate(() => window.__mock.calls("logout")), 0);
    await dialog.getByRole("button", { name: "Sign out" }).click();
    await page.locator("#email").waitFor();
    assert.equal(await page.evaluate(() => window.__mock.calls("logout")), 1);
    await cleanEnd(opened);
  });

  // The toast library loads apart from the start page's bundle; what is raised before it is there
  // shows once it is.
  it("shows a toast raised on the sign-in page before the toast library has loaded", async () => {
    const opened = await open({ hold: /^\/assets\/toast-area-[\w-]+\.js$/ });
    const { page } = opened;
    await page.locator("#email").waitFor();
    await page.waitForFunction(() => window.__mock.listeners("proxy-mode-error") === 1);
    await page.evaluate(() => window.__mock.emit("proxy-mode-error", "mihomo is not ready"));
    await quiet(page);
    assert.equal(await page.locator("[data-sonner-toast]").count(), 0, "the library is not there yet");
    opened.release();
    await page.locator("[data-sonner-toast][data-type=error]").filter({ hasText: "Proxy program is not ready" }).waitFor();
    await cleanEnd(opened);
  });

  it("toasts a failed mode change from the tray", async () => {
    const opened = await open({ storage: ONBOARDED, commands: SIGNED_IN });
    const { page } = opened;
    await page.getByTestId("sidebar").waitFor();
    await page.waitForFunction(() => window.__mock.listeners("proxy-mode-error") === 1);
    await page.evaluate(() => window.__mock.emit("proxy-mode-error", "mihomo is not ready"));
    await page.getByText("Proxy program is not ready").waitFor();
    await cleanEnd(opened);
  });

  // The tray's connect without an installed core says what the page's own connect says: the
  // connect view's one notice, and no failure toast.
  it("a tray connect without a core brings the connect view's notice, not a toast", async () => {
    const report =
      "The mihomo core is not installed, and Debian does not package it.\nLooked for /usr/local/lib/velquarrine/mihomo, " +
      '"mihomo" in the folders on PATH (/usr/bin), then /usr/lib/velquarrine/binaries/mihomo.';
    const core = { ready: false, starting: false, error: report, conflicts: [], errorId: 4 };
    const opened = await open({
      storage: ONBOARDED,
      commands: {
        ...SIGNED_IN,
        get_update_platform: { value: "windows-amd64" },
        fetch_pc_update: { value: { update: false } },
        get_app_config: { value: { proxyMode: "smart", systemProxy: false, core } },
      },
    });
    const { page } = opened;
    await page.getByTestId("sidebar").waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    await page.waitForFunction(() => !document.querySelector("[data-testid=connect-view]"));
    await page.waitForFunction(() => window.__mock.listeners("proxy-mode-error") === 1);
    for (let tray = 0; tray < 2; tray++) {
      await page.evaluate((r) => window.__mock.emit("proxy-mode-error", r), report);
      await page.getByTestId("core-missing").waitFor();
      await quiet(page);
      assert.deepEqual(await page.locator("[data-sonner-toast]").allInnerTexts(), [], "no toast");
      assert.equal((await page.locator("body").innerText()).split("Debian does not package it").length - 1, 1, "said once");
    }
    // Any other failure of the tray is still a toast.
    await page.evaluate(() => window.__mock.emit("proxy-mode-error", "mihomo is not ready"));
    await page.getByText("Proxy program is not ready").waitFor();
    await cleanEnd(opened);
  });

  it("says once that this desktop's proxy is set by hand", async () => {
    const opened = await open({ storage: ONBOARDED, commands: SIGNED_IN });
    const { page } = opened;
    await page.getByTestId("sidebar").waitFor();
    await page.waitForFunction(() => window.__mock.listeners("system-proxy-manual") === 1);
    // The program's ports and lines, whatever they are, are the ones said and copied.
    const notice = {
      http: "127.0.0.1:4790",
      socks: "127.0.0.1:4791",
      lines: "export http_proxy=http://127.0.0.1:4790 https_proxy=http://127.0.0.1:4790 all_proxy=socks5://127.0.0.1:4791",
    };
    await page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = async (text) => void window.__copied.push(text);
    });
    await page.evaluate((n) => window.__mock.emit("system-proxy-manual", n), notice);
    const said = page.locator("[data-sonner-toast]").filter({ hasText: `HTTP ${notice.http}, SOCKS ${notice.socks}; or run ${notice.lines} before` });
    await said.waitFor();
    await page.evaluate((n) => window.__mock.emit("system-proxy-manual", n), notice);
    await quiet(page);
    assert.equal(await said.count(), 1, "said once");
    await said.getByRole("button", { name: "Copy shell lines" }).click();
    await page.waitForFunction(() => window.__copied.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__copied), [notice.lines]);
    // The tray's copy item asks for it again where only a click in the window can copy: it is
    // shown again, still one.
    await said.waitFor({ state: "detached" });
    for (let asked = 0; asked < 2; asked++) {
      await page.evaluate((n) => window.__mock.emit("system-proxy-manual", { ...n, asked: true }), notice);
      await said.waitFor();
      await quiet(page);
      assert.equal(await said.count(), 1, "one notice");
    }
    await cleanEnd(opened);
  });

  it("toasts a failed update check at start-up and again in the new language", async () => {
    const opened = await open({
      storage: ONBOARDED,
      commands: { ...SIGNED_IN, get_update_platform: { value: "windows-amd64" }, fetch_pc_update: { error: "update service unreachable" } },
    });
    const { page } = opened;
    const toasts = (text) => page.locator("[data-sonner-toast][data-type=error]").filter({ hasText: text });
    await toasts("Could not check for updates: update service unreachable").waitFor();
    await page.getByTestId("sidebar").getByRole("button", { name: "Toggle language" }).click();
    await toasts("检查更新失败：update service unreachable").waitFor();
    assert.equal(await toasts("Could not check for updates").count(), 1, "one toast per failure");
    assert.equal(await page.evaluate(() => window.__mock.calls("fetch_pc_update")), 1, "the switch checks nothing again");
    await cleanEnd(opened);
  });

  // Tiled beside another window on a small screen the window may be as narrow as its minimum.
  for (const [width, folded] of [
    [560, true],
    [640, true],
    [767, true],
    [768, false],
    [1024, false],
  ]) {
    it(`at ${width} px ${folded ? "folds the side bar to its icons" : "shows the whole side bar"} and fits every view`, async () => {
      const opened = await open({ storage: ONBOARDED, commands: SIGNED_IN, viewport: { width, height: 640 } });
      const { page } = opened;
      const sidebar = page.getByTestId("sidebar");
      await sidebar.waitFor();
      const box = await sidebar.boundingBox();
      assert.equal(box.width, folded ? 56 : 224);
      assert.equal(await page.getByTestId("account-card").isVisible(), !folded);
      // A folded entry still names its view to assistive technology.
      for (const name of ["Settings", "Connect"]) {
        const entry = sidebar.getByRole("button", { name, exact: true });
        await entry.click();
        await sidebar.locator('[aria-current="page"]', { hasText: name }).waitFor();
        await quiet(page);
        const overflow = await page.evaluate(() => {
          const main = document.querySelector("[data-testid=main-area]");
          return { page: document.documentElement.scrollWidth, main: main.scrollWidth - main.clientWidth };
        });
        assert.deepEqual(overflow, { page: width, main: 0 }, `${name} overflows at ${width} px`);
      }
      await cleanEnd(opened);
    });
  }

  it("leaves screenshots of the folded side bar in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      const opened = await open({
        storage: { ...ONBOARDED, "velquarrine:theme": theme },
        colorScheme: theme,
        commands: SIGNED_IN,
        viewport: { width: 560, height: 640 },
      });
      const { page } = opened;
      await page.getByTestId("sidebar").waitFor();
      await quiet(page);
      await screenshot(page, `narrow-560-${theme}`);
      await cleanEnd(opened);
    }
  });

  it("shows the account card from the record and the plan names", async () => {
    const opened = await open({ storage: ONBOARDED, commands: SIGNED_IN });
    const { page } = opened;
    const card = page.getByTestId("account-card");
    await card.waitFor();
    assert.equal(await page.getByTestId("plan-badge").textContent(), "Pro");
    assert.equal(await page.getByTestId("account-expiry").textContent(), "Expires: 2025-03-01");
    assert.equal(await page.getByTestId("account-traffic").innerText(), "Traffic\n1.5 / 100.0 GB");
    assert.equal(await page.getByTestId("traffic-bar").evaluate((el) => el.style.width), "2%");
    await cleanEnd(opened);
  });

  it("shows a dash for an unknown plan, no expiry line for an empty date, no bar for no total", async () => {
    const user = { ...USER, class: 9, class_expire: "", traffic: { used: 3 * GIB, total: 0 } };
    const opened = await open({ storage: ONBOARDED, commands: { ...SIGNED_IN, me: { value: user }, refresh_userinfo: { value: user } } });
    const { page } = opened;
    await page.getByTestId("account-card").waitFor();
    assert.equal(await page.getByTestId("plan-badge").textContent(), "—");
    assert.equal(await page.getByTestId("account-expiry").count(), 0);
    assert.equal(await page.getByTestId("account-traffic").innerText(), "Traffic\n3.0 / 0.0 GB");
    assert.equal(await page.getByTestId("traffic-bar").count(), 0);
    await cleanEnd(opened);
  });

  it("opens routing only in advanced mode and leaves it when advanced mode ends", async () => {
    const opened = await open({ storage: ONBOARDED, commands: SIGNED_IN });
    const { page } = opened;
    const routing = page.getByTestId("sidebar").getByRole("button", { name: "Advanced Routing" });
    await routing.waitFor();
    assert.equal(await routing.isDisabled(), true);
    await page.getByTestId("proxies-locked").hover();
    await page.getByRole("tooltip").getByText("Enable advanced mode to open Advanced Routing").waitFor();
    await page.evaluate(() => {
      window.__mock.set("get_app_config", { value: { proxyMode: "advanced" } });
      window.__mock.emit("proxy-mode-changed", "advanced");
    });
    await page.waitForFunction(() => document.evaluate("//button[.='Advanced Routing']", document, null, 9, null).singleNodeValue.getAttribute("aria-disabled") !== "true");
    await routing.click();
    await page.getByTestId("view-proxies").waitFor();
    assert.equal(await routing.getAttribute("aria-current"), "page");
    await page.evaluate(() => {
      window.__mock.set("get_app_config", { value: { proxyMode: "smart" } });
      window.__mock.emit("proxy-mode-changed", "smart");
    });
    await page.getByTestId("view-connect").waitFor();
    assert.equal(await page.getByTestId("sidebar").getByRole("button", { name: "Connect" }).getAttribute("aria-current"), "page");
    await cleanEnd(opened);
  });
});

describe("the view in the address", () => {
  const hash = (page) => page.evaluate(() => location.hash);
  const entries = (page) => page.evaluate(() => history.length);

  it("opens on the view the fragment names and keeps the fragment on the view shown, in place", async () => {
    const opened = await open({ storage: ONBOARDED, commands: SIGNED_IN, hash: "/logs" });
    const { page } = opened;
    await page.getByTestId("view-logs").waitFor();
    assert.equal(await hash(page), "#/logs");
    const before = await entries(page);
    await page.getByTestId("sidebar").getByRole("button", { name: "Announcements", exact: true }).click();
    await page.getByTestId("view-announcements").waitFor();
    await page.waitForFunction(() => location.hash === "#/announcements");
    assert.equal(await entries(page), before, "no history entry added");
    // Set from outside, as the window's process does, the fragment switches the view; one naming
    // no view is put back in place (each set from outside is an entry of its own).
    await page.evaluate(() => (location.hash = "#/logs"));
    await page.getByTestId("view-logs").waitFor();
    await page.evaluate(() => (location.hash = "#/nothing"));
    await page.waitForFunction(() => location.hash === "#/logs");
    await page.getByTestId("view-logs").waitFor();
    assert.equal(await entries(page), before + 2);
    await cleanEnd(opened);
  });

  for (const [what, options] of [
    ["a view that does not exist", { commands: SIGNED_IN, hash: "/nothing" }],
    ["routing outside advanced mode", { commands: SIGNED_IN, hash: "/proxies" }],
    ["a view while signed out", { commands: SIGNED_OUT, hash: "/logs" }],
  ]) {
    it(`opens on the connect view for ${what}`, async () => {
      const opened = await open({ storage: ONBOARDED, ...options });
      const { page } = opened;
      await page.waitForFunction(() => location.hash === "#/connect");
      if (options.commands === SIGNED_OUT) {
        await page.locator("#email").waitFor();
        await signIn(page);
      }
      await page.getByTestId("view-connect").waitFor();
      assert.equal(await hash(page), "#/connect");
      await cleanEnd(opened);
    });
  }

  it("leaves an address without a fragment as it is until another view is opened", async () => {
    const opened = await open({ storage: ONBOARDED, commands: SIGNED_IN });
    const { page } = opened;
    await page.getByTestId("view-connect").waitFor();
    assert.equal(await page.evaluate(() => location.hash), "");
    await page.getByTestId("sidebar").getByRole("button", { name: "Logs", exact: true }).click();
    await page.waitForFunction(() => location.hash === "#/logs");
    await page.getByTestId("sidebar").getByRole("button", { name: "Connect", exact: true }).click();
    await page.waitForFunction(() => location.hash === "#/connect");
    await cleanEnd(opened);
  });

  it("opens on routing in advanced mode", async () => {
    const commands = { ...SIGNED_IN, get_app_config: { value: { proxyMode: "advanced" } } };
    const opened = await open({ storage: ONBOARDED, commands, hash: "/proxies" });
    await opened.page.getByTestId("view-proxies").waitFor();
    assert.equal(await hash(opened.page), "#/proxies");
    await cleanEnd(opened);
  });
});

describe("logs view", () => {
  async function openLogs(options = {}) {
    const opened = await open({ storage: ONBOARDED, commands: SIGNED_IN, ...options });
    await opened.page.getByRole("button", { name: "Logs" }).click();
    await opened.page.waitForFunction(() => window.__mock.listeners("mihomo-log") === 1);
    return opened;
  }

  it("keeps the newest 1,000 lines", async () => {
    const opened = await openLogs();
    const { page } = opened;
    await page.evaluate(() => {
      for (let i = 1; i <= 1200; i++) window.__mock.emit("mihomo-log", `line ${i}`);
    });
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=log-line]").length === 1000);
    const lines = page.getByTestId("log-line");
    assert.match(await lines.first().innerText(), / \[INFO\] line 201$/);
    assert.match(await lines.last().innerText(), / \[INFO\] line 1200$/);
    await cleanEnd(opened);
  });

  it("filters by level, colours the level, clears, and starts empty when opened again", async () => {
    const opened = await openLogs();
    const { page } = opened;
    const clear = page.getByRole("button", { name: "Clear" });
    assert.equal(await clear.isDisabled(), true);
    await page.evaluate(() => {
      window.__mock.emit("mihomo-log", "time=1 level=info msg=started");
      window.__mock.emit("mihomo-log", { type: "warning", payload: "slow  upstream" });
      window.__mock.emit("mihomo-log", { message: "", data: "dropped" });
      window.__mock.emit("mihomo-log", null);
    });
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=log-line]").length === 2);
    await page.getByRole("button", { name: "Warning" }).click();
    assert.equal(await page.getByTestId("log-line").count(), 1);
    assert.match(await page.getByTestId("log-line").innerText(), /\[WARNING\] slow {2}upstream$/);
    const [warning, warningToken] = await page.getByTestId("log-level").evaluate((el) => {
      const probe = document.createElement("span");
      probe.className = "text-warning";
      document.body.append(probe);
      return [getComputedStyle(el).color, getComputedStyle(probe).color];
    });
    assert.equal(warning, warningToken);
    await page.getByRole("button", { name: "Error" }).click();
    await page.getByText("No log output. Start the proxy to begin streaming.").waitFor();
    assert.equal(await clear.isDisabled(), false, "entries exist though none is shown");
    await clear.click();
    await page.getByRole("button", { name: "All" }).click();
    assert.equal(await page.getByTestId("log-line").count(), 0);
    await page.evaluate(() => window.__mock.emit("mihomo-log", "again"));
    await page.getByTestId("log-line").waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    await page.waitForFunction(() => window.__mock.listeners("mihomo-log") === 0);
    await page.getByRole("button", { name: "Logs" }).click();
    await page.getByText("No log output. Start the proxy to begin streaming.").waitFor();
    await cleanEnd(opened);
  });

  it("follows the end only while auto-scroll is on", async () => {
    const opened = await openLogs();
    const { page } = opened;
    const box = page.getByTestId("log-box");
    // The marker ends above the box's bottom padding.
    const atEnd = () => box.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 16);
    const emit = (from, to) =>
      page.evaluate(([a, b]) => {
        for (let i = a; i <= b; i++) window.__mock.emit("mihomo-log", `line ${i}`);
      }, [from, to]);
    await emit(1, 200);
    await page.waitForFunction(() => {
      const el = document.querySelector("[data-testid=log-box]");
      return el.scrollTop > 0 && el.scrollHeight - el.scrollTop - el.clientHeight < 16;
    });
    await page.getByText("Auto-scroll").click();
    await box.evaluate((el) => (el.scrollTop = 0));
    await emit(201, 300);
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=log-line]").length === 300);
    await quiet(page);
    assert.equal(await box.evaluate((el) => el.scrollTop), 0);
    await page.getByText("Auto-scroll").click();
    await page.waitForFunction(() => {
      const el = document.querySelector("[data-testid=log-box]");
      return el.scrollHeight - el.scrollTop - el.clientHeight < 16;
    });
    assert.equal(await atEnd(), true);
    await cleanEnd(opened);
  });
});
