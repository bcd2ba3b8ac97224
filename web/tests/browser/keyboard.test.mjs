// Every flow by keyboard alone, checking where the focus is after each key: it stays on a control
// that turns busy, moves into each dialog and back out of it, follows the node picker, and is
// never left on the page's body.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, launch, openPage, quiet } from "./harness.mjs";
import { commands as connectCommands, config, open as openConnect, release, selection, set, waitCalls, calls } from "./connect-fixture.mjs";

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

const USER = { username: "user@example.test", true_name: "User", class: 1, class_expire: "", traffic: { total: 0, used: 0 } };
const BOOT = { bootstrap: null, login: { bgImg: "", bgDesc: "" }, nav: null, levelDesc: { l1: "Basic" } };
const ONBOARDED = { "velquarrine:onboarded": "true" };
// The whole program signed in and introduced, on the connect view with a running core.
const APP = {
  ...connectCommands(),
  discover_and_bootstrap: { value: { base: "http://127.0.0.1:9", loggedIn: true, bootstrap: BOOT } },
  set_system_proxy: { value: null },
};

const openApp = (commands, options = {}) => openPage(browser, { dist: "dist", storage: ONBOARDED, commands: { ...APP, ...commands }, ...options });

// What has the focus, in words a failure can be read by: a test id, a label, or the text.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return "<body>";
    return (
      el.getAttribute("data-testid") ?? el.id ?? null
    ) || el.getAttribute("aria-label") || el.textContent.trim() || el.tagName;
  });
}

async function focusIs(page, expected, message) {
  await page
    .waitForFunction((want) => {
      const el = document.activeElement;
      if (!el || el === document.body) return false;
      return [el.getAttribute("data-testid"), el.id, el.getAttribute("aria-label"), el.textContent.trim()].includes(want);
    }, expected, { timeout: 5000 })
    .catch(() => {});
  assert.equal(await focused(page), expected, message);
}

const activeAttr = (page, name) => page.evaluate((n) => document.activeElement?.getAttribute(n) ?? null, name);
const insideOf = (page, selector) => page.evaluate((s) => !!document.activeElement?.closest(s), selector);

// Tab (or Shift+Tab) until `expected` has the focus, at most `limit` presses; the focus never
// rests on the body on the way.
async function tabTo(page, expected, { limit = 12, back = false } = {}) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const now = await focused(page);
    assert.notEqual(now, "<body>", `Tab ${i + 1} on the way to ${expected}`);
    if (now === expected) return;
  }
  assert.fail(`${expected} not reached in ${limit} presses of Tab`);
}

describe("keyboard: sign-in and the introduction", () => {
  it("signs in from the e-mail field, keeps the focus on the busy submit, then on each card's action and the connect button", async () => {
    const opened = await openApp(
      {
        discover_and_bootstrap: { value: { base: "http://127.0.0.1:9", loggedIn: false, bootstrap: BOOT } },
        me: { value: null },
        login: { hold: true },
        read_remembered_password: { value: null },
        save_remembered_password: { value: null },
        forget_remembered_password: { value: null },
      },
      { storage: {} },
    );
    const { page } = opened;
    await page.locator("#email").waitFor();
    await focusIs(page, "email", "the sign-in page opens in the e-mail field");
    await page.keyboard.type("user@example.test");
    await tabTo(page, "password");
    await page.keyboard.type("secret");
    await tabTo(page, "remember");
    await tabTo(page, "Sign in");
    await page.keyboard.press("Enter");
    await waitCalls(page, "login", 1);
    await focusIs(page, "Signing in...", "the busy button keeps the focus");
    assert.equal(await activeAttr(page, "aria-busy"), "true");
    assert.equal(await activeAttr(page, "aria-disabled"), "true");
    await page.keyboard.press("Enter");
    assert.equal(await calls(page, "login"), 1, "a busy submit ignores Enter");
    await release(page, "login", { value: USER });

    const card = page.getByTestId("onboarding");
    for (const action of ["Get Started", "Continue", "Continue", "Start using Velquarrine"]) {
      await card.getByRole("button", { name: action }).waitFor();
      await focusIs(page, action, "each card's action has the focus");
      await page.keyboard.press("Enter");
    }
    await page.getByTestId("connect-view").waitFor();
    await focusIs(page, "connect-button", "the main layout starts on the connect button");
    await cleanEnd(opened);
  });
});

describe("keyboard: connect view", () => {
  it("connects and disconnects with Enter; the busy button keeps the focus and ignores presses", async () => {
    const opened = await openApp({ set_system_proxy: { hold: true } });
    const { page } = opened;
    await page.getByTestId("connect-view").waitFor();
    await focusIs(page, "connect-button");
    for (const [state, proxy] of [
      ["connected", true],
      ["disconnected", false],
    ]) {
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.querySelector("[data-testid=connect-button]").getAttribute("aria-busy") === "true");
      await focusIs(page, "connect-button", `busy on the way to ${state}`);
      assert.equal(await activeAttr(page, "aria-disabled"), "true");
      await page.keyboard.press("Enter");
      await set(page, "get_app_config", config({ systemProxy: proxy }));
      await release(page, "set_system_proxy", { value: null });
      await page.waitForFunction((want) => document.querySelector("[data-testid=connect-button]").dataset.state === want, state);
      await page.waitForFunction(() => !document.querySelector("[data-testid=connect-button]").hasAttribute("aria-disabled"));
      await focusIs(page, "connect-button", state);
    }
    assert.deepEqual(
      (await page.evaluate(() => window.__mock.log)).filter((c) => c.name === "set_system_proxy").map((c) => c.args.enabled),
      [true, false],
      "one command per press that was not ignored",
    );
    await cleanEnd(opened);
  });

  it("switches mode with the focus on the pressed mode; the advanced confirmation takes and gives back the focus", async () => {
    const opened = await openConnect(browser, { set_proxy_mode: { hold: true } });
    const { page, mode } = opened;
    await mode("Global").focus();
    await page.keyboard.press("Enter");
    await waitCalls(page, "set_proxy_mode", 1);
    await focusIs(page, "Global", "the pressed mode keeps the focus while the mode changes");
    assert.equal(await activeAttr(page, "aria-disabled"), "true");
    assert.equal(await page.getByRole("group", { name: "Proxy Mode" }).getAttribute("aria-busy"), "true");
    await page.keyboard.press("Enter");
    await release(page, "set_proxy_mode", { value: selection({ mode: "global" }) });
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-pressed") === "true");
    await focusIs(page, "Global");
    assert.equal(await calls(page, "set_proxy_mode"), 1, "a busy mode switch ignores Enter");

    // The confirmation starts on its Cancel, keeps Tab inside, and Escape returns to Advanced.
    await tabTo(page, "Advanced");
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    await focusIs(page, "Cancel", "the confirmation starts on Cancel");
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await insideOf(page, "[role=alertdialog]"), true, `Tab ${i + 1} stays in the dialog`);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await focusIs(page, "Advanced", "Escape gives the focus back to the mode that asked");

    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await tabTo(page, "Enable advanced mode");
    await page.keyboard.press("Enter");
    await waitCalls(page, "set_proxy_mode", 2);
    await focusIs(page, "Enable advanced mode", "the confirming button keeps the focus while busy");
    assert.equal(await activeAttr(page, "aria-busy"), "true");
    await release(page, "set_proxy_mode", { value: selection({ mode: "advanced", nodes: [], selected: null }) });
    await dialog.waitFor({ state: "detached" });
    await focusIs(page, "Advanced", "the focus goes back to the mode button once confirmed");
    await cleanEnd(opened);
  });

  it("opens the picker after its trigger, chooses with Enter back onto the trigger, and closes on Escape or Tab past its end", async () => {
    const opened = await openConnect(browser, { select_home_proxy: { hold: true } });
    const { page, trigger, popup } = opened;
    await page.waitForFunction(() => document.querySelector("[data-testid=node-picker-value]")?.textContent === "香港 01");
    await trigger.focus();
    await page.keyboard.press("Enter");
    await popup.waitFor();
    assert.equal(await trigger.evaluate((t) => t.nextElementSibling?.dataset.testid), "node-picker-popup", "the popup follows its trigger");
    await focusIs(page, "Search nodes...", "the search field has the focus");

    // Choosing: the chosen row keeps the focus while the choice runs, then the trigger has it.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await waitCalls(page, "select_home_proxy", 1);
    assert.equal(await page.evaluate(() => document.activeElement?.closest("[role=listitem]")?.querySelector("[title]")?.title), "日本 02");
    assert.equal(await activeAttr(page, "aria-disabled"), "true", "every row waits while one is chosen");
    assert.equal(await activeAttr(page, "aria-busy"), "true");
    await release(page, "select_home_proxy", { value: selection({ selected: "日本 02" }) });
    await popup.waitFor({ state: "detached" });
    await focusIs(page, "node-picker-trigger", "after a choice the trigger has the focus");

    await page.keyboard.press("Enter");
    await popup.waitFor();
    await page.keyboard.press("Escape");
    await popup.waitFor({ state: "detached" });
    await focusIs(page, "node-picker-trigger", "after Escape the trigger has the focus");

    // Tab walks the popup to its end; one more leaves it, closed, for the next control.
    await page.keyboard.press("Enter");
    await popup.waitFor();
    let presses = 0;
    while (await insideOf(page, "[data-testid=node-picker-popup]")) {
      assert.ok(++presses <= 20, "Tab leaves the popup");
      await page.keyboard.press("Tab");
    }
    // From the search field: two controls in each of the five rows, then out.
    assert.equal(presses, 11, "Tab went through the popup's rows");
    await popup.waitFor({ state: "detached" });
    await focusIs(page, "update-node-list", "the control after the picker");
    assert.equal(await trigger.getAttribute("aria-expanded"), "false");
    await cleanEnd(opened);
  });
});

describe("keyboard: settings and sidebar", () => {
  it("a settings switch keeps the focus while its command runs and ignores Space meanwhile", async () => {
    const opened = await openPage(browser, {
      dist: "dist-harness",
      hash: "settings",
      commands: {
        is_running: { value: true },
        get_app_config: { value: { proxyMode: "smart", autoConnect: false } },
        is_auto_launch_enabled: { value: false },
        is_traffic_display_enabled: { value: false },
        get_update_platform: { value: "windows-amd64" },
        fetch_pc_update: { value: { update: false } },
        set_auto_connect: { hold: true },
      },
    });
    const { page } = opened;
    await page.locator("#set-auto-connect").waitFor();
    await page.locator("#set-auto-connect").focus();
    await page.keyboard.press("Space");
    await waitCalls(page, "set_auto_connect", 1);
    await focusIs(page, "set-auto-connect", "the busy switch keeps the focus");
    assert.deepEqual([await activeAttr(page, "aria-disabled"), await activeAttr(page, "aria-busy")], ["true", "true"]);
    await page.keyboard.press("Space");
    await release(page, "set_auto_connect", { value: null });
    await page.waitForFunction(() => !document.querySelector("#set-auto-connect").hasAttribute("aria-busy"));
    await focusIs(page, "set-auto-connect");
    assert.equal(await calls(page, "set_auto_connect"), 1, "Space on the busy switch sends nothing");
    await cleanEnd(opened);
  });

  it("the locked Advanced Routing entry is a button in the Tab order that says why and does nothing", async () => {
    const opened = await openApp({});
    const { page } = opened;
    await page.getByTestId("connect-view").waitFor();
    await focusIs(page, "connect-button");
    await tabTo(page, "proxies-locked", { back: true });
    const locked = await page.evaluate(() => {
      const el = document.activeElement;
      const ids = (el.getAttribute("aria-describedby") ?? "").split(" ").filter(Boolean);
      return {
        tag: el.tagName,
        disabled: el.getAttribute("aria-disabled"),
        reason: document.getElementById(ids[0] ?? "")?.textContent ?? null,
      };
    });
    const reason = "Enable advanced mode to open Advanced Routing";
    assert.deepEqual(locked, { tag: "BUTTON", disabled: "true", reason });
    await page.keyboard.press("Enter");
    await quiet(page);
    assert.equal(await page.getByTestId("view-connect").count(), 1, "still the connect view");
    await focusIs(page, "proxies-locked");
    await cleanEnd(opened);
  });
});

describe("keyboard: dialogs", () => {
  it("the disabled-account dialog takes the focus, keeps Tab and Enter inside, and signs out to the e-mail field", async () => {
    const opened = await openApp({
      refresh_userinfo: { error: "CODE:403:This account has been suspended" },
      logout: { value: null },
      read_remembered_password: { value: null },
    });
    const { page } = opened;
    const dialog = page.getByTestId("account-disabled");
    await dialog.waitFor();
    await focusIs(page, "Sign out", "the dialog's one action has the focus");
    for (const key of ["Tab", "Shift+Tab", "Tab"]) {
      await page.keyboard.press(key);
      assert.equal(await insideOf(page, "[data-testid=account-disabled]"), true, key);
    }
    assert.equal(await calls(page, "logout"), 0);
    await page.keyboard.press("Enter");
    await page.locator("#email").waitFor();
    assert.equal(await calls(page, "logout"), 1);
    await focusIs(page, "email", "signed out into the e-mail field");
    await cleanEnd(opened);
  });

  // The dialogs that open by themselves, over the connect view: each starts on its first action,
  // keeps Tab inside, and on closing gives the focus to the screen's first control.
  const SELF_OPENING = [
    {
      name: "service alert",
      testId: "alert-dialog",
      commands: {
        fetch_pc_alert: { value: { show: true, title: "Maintenance", content: '<p>Tonight. <a href="https://status.example.test/">status</a></p>' } },
      },
      first: "alert-ok",
      close: "Enter",
    },
    {
      name: "update",
      testId: "update-dialog",
      commands: { fetch_pc_update: { value: { update: true, pc: "https://download.example.test/setup.exe", desc: "<p>Faster.</p>" } } },
      first: "update-download",
      close: "Escape",
    },
    {
      name: "core error",
      testId: "core-error-dialog",
      commands: {
        is_running: { value: false },
        get_app_config: { value: { proxyMode: "smart", core: { ready: false, starting: false, error: "core exited with code 1", conflicts: [], errorId: 1 } } },
      },
      first: "OK",
      close: "Escape",
    },
  ];
  for (const { name, testId, commands, first, close } of SELF_OPENING) {
    it(`the ${name} dialog takes the focus, keeps Tab inside and gives it back on closing`, async () => {
      const opened = await openApp(commands);
      const { page } = opened;
      const dialog = page.getByTestId(testId);
      await dialog.waitFor();
      await focusIs(page, first, "the first action has the focus");
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press("Tab");
        assert.equal(await insideOf(page, `[data-testid=${testId}]`), true, `Tab ${i + 1} stays in the dialog`);
      }
      await page.keyboard.press("Shift+Tab");
      assert.equal(await insideOf(page, `[data-testid=${testId}]`), true, "Shift+Tab stays in the dialog");
      if (close === "Enter") await tabTo(page, first);
      await page.keyboard.press(close);
      await dialog.waitFor({ state: "detached" });
      await focusIs(page, "connect-button", "the focus goes to the screen's first control");
      await cleanEnd(opened);
    });
  }
});
