// The dashboard in the built interface, reached from the sidebar: its cards from the program's
// answers, the live rates read from the core's traffic stream, and the core restart.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, DEFAULT_WINDOW, launch, openPage, screenshot, signedInCommands } from "./harness.mjs";

const GIB = 1024 ** 3;
const BOOT = { bootstrap: null, login: null, nav: null, levelDesc: { l2: "Pro" } };
const USER = {
  username: "alice@example.com",
  true_name: "Alice",
  traffic: { used: 91 * GIB, total: 100 * GIB },
  balance: "12.50",
  class: 2,
  class_expire: "2027-03-01 12:00:00",
};
const UPDATED_AT = Date.UTC(2026, 11, 1, 8, 30, 5);
const CORE_UP = { ready: true, starting: false, error: null, conflicts: [], errorId: 0 };
const CORE_DOWN = { ...CORE_UP, ready: false };
const config = (core, extra = {}) => ({ proxyMode: "smart", secret: "s3cret", subscriptionUpdatedAt: UPDATED_AT, core, ...extra });

const COMMANDS = {
  ...signedInCommands(USER),
  discover_and_bootstrap: { value: { loggedIn: true, bootstrap: BOOT } },
  is_running: { value: true },
  get_app_config: { value: config(CORE_UP) },
  get_clash_config: { value: { port: 7890, "socks-port": 7891 } },
  get_clash_version: { value: "v1.19.2" },
  restart_clash: { value: null },
};

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

const text = (page, id) => page.getByTestId(id).textContent();
// The text of each test id, keyed by the id.
async function texts(page, ids) {
  const shown = {};
  for (const id of ids) shown[id] = await text(page, id);
  return shown;
}
// The program reports the core up or down: both answers change and the event tells the page.
const setCore = (page, core) =>
  page.evaluate((next) => {
    window.__mock.set("is_running", { value: next.core.ready });
    window.__mock.set("get_app_config", { value: next });
    window.__mock.emit("mihomo-status", next.core);
  }, config(core));
const calls = (page, name) => page.evaluate((n) => window.__mock.log.filter((c) => c.name === n).map((c) => c.args), name);

// The stream's answer: whole lines, then a partial one that never completes.
function trafficStream(asked) {
  return (route) => {
    const request = route.request();
    asked.push({ path: new URL(request.url()).pathname, authorization: request.headers().authorization });
    return route.fulfill({
      status: 200,
      headers: { "content-type": "application/json", "access-control-allow-origin": "*" },
      body: 'not json\n{"up":2048,"down":3145728}\n{"up":1',
    });
  };
}

// An offered update first shows its dialog, which is put off.
async function openDashboard(commands = {}, { updateDialog = false, ...options } = {}) {
  const opened = await openPage(browser, {
    dist: "dist",
    storage: { "velquarrine:onboarded": "true" },
    commands: { ...COMMANDS, ...commands },
    ...options,
  });
  if (updateDialog) await opened.page.getByTestId("update-later").click();
  await opened.page.getByTestId("sidebar").getByRole("button", { name: "Advanced", exact: true }).click();
  await opened.page.getByTestId("dashboard-view").waitFor();
  return opened;
}

describe("dashboard", () => {
  it("shows the account, core, ports, versions, update and the rates the core streams", async () => {
    const asked = [];
    const desc = '<b>Faster</b> <a href="https://example.test/notes">notes</a><img src=x onerror="window.__hit=1">';
    const opened = await openDashboard(
      { fetch_pc_update: { value: { update: true, desc, pc: "https://example.test/setup.exe" } } },
      { controller: trafficStream(asked), updateDialog: true },
    );
    const { page } = opened;
    await page.waitForFunction(() => document.querySelector('[data-testid="dash-rate-down"]')?.textContent === "3.00 MB/s");
    assert.equal(await text(page, "dash-rate-up"), "2.0 KB/s");
    assert.deepEqual(asked, [{ path: "/traffic", authorization: "Bearer s3cret" }]);
    assert.equal(await text(page, "dash-feed"), "streaming");

    await page.getByTestId("dash-core-version").getByText("v1.19.2").waitFor();
    const shown = await texts(page, ["dash-account-name", "dash-plan", "dash-balance", "dash-expires", "dash-traffic", "dash-http-port", "dash-socks-port", "dash-app-version", "dash-core-status"]);
    assert.deepEqual(shown, {
      "dash-account-name": "Alice",
      "dash-plan": "Pro",
      "dash-balance": "¥12.50",
      "dash-expires": "2027-03-01 12:00:00",
      "dash-traffic": "91.0 / 100.0 GB",
      "dash-http-port": "127.0.0.1:7890",
      "dash-socks-port": "127.0.0.1:7891",
      "dash-app-version": "3.0.10",
      "dash-core-status": "Running",
    });
    assert.match((await page.getByTestId("dash-traffic-bar").getAttribute("class")) ?? "", /bg-destructive/);
    assert.equal(await page.getByTestId("dash-node-list").getAttribute("datetime"), new Date(UPDATED_AT).toISOString());

    // The update notice's description goes through the service-markup sanitiser; its link opens
    // in the system browser and the page stays where it is.
    const description = page.getByTestId("dash-update-desc");
    assert.equal(await description.locator("img").count(), 0);
    await page.getByTestId("dash-update").getByText("Update available").waitFor();
    const before = page.url();
    await description.getByText("notes").click();
    await page.waitForFunction(() => window.__mock.calls("open_external") === 1);
    assert.deepEqual(await calls(page, "open_external"), [{ url: "https://example.test/notes" }]);
    assert.equal(page.url(), before);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    // The main area scrolls on its own: a taller window shows the whole view.
    await page.setViewportSize({ width: 1024, height: 1000 });
    await screenshot(page, "dashboard-light");
    await page.getByRole("button", { name: "Switch to dark" }).click();
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    await screenshot(page, "dashboard-dark");

    // The core stops: 0 at once, without waiting for the next poll.
    await setCore(page, CORE_DOWN);
    await page.waitForFunction(() => document.querySelector('[data-testid="dash-rate-down"]')?.textContent === "0 B/s");
    assert.equal(await text(page, "dash-rate-up"), "0 B/s");
    assert.equal(await text(page, "dash-feed"), "feed inactive");
    assert.equal(await text(page, "core-running-badge"), "Stopped");
    assert.equal(asked.length, 1, "no new stream for a stopped core");
    // The sanitiser's parse of the hostile markup reports its inline handler; nothing runs.
    await cleanEnd(opened, { allow: [/^script-src-attr inline/] });
  });

  // The core was restarted under a running page: its stream ended with the old core. It opens
  // again as soon as the program says the new core is ready, not at some later pause, and a core
  // on its way back is no inactive feed.
  it("opens the stream again at once when the core is ready again", async () => {
    const asked = [];
    const opened = await openDashboard({}, { controller: trafficStream(asked) });
    const { page } = opened;
    await page.waitForFunction(() => document.querySelector('[data-testid="dash-rate-down"]')?.textContent === "3.00 MB/s");
    assert.equal(asked.length, 1);

    await setCore(page, { ...CORE_DOWN, starting: true });
    await page.waitForFunction(() => document.querySelector('[data-testid="dash-feed"]')?.textContent === "stream lost, reconnecting");
    await setCore(page, CORE_UP);
    await page.waitForFunction(() => document.querySelector('[data-testid="dash-feed"]')?.textContent === "streaming");
    await page.waitForFunction(() => document.querySelector('[data-testid="dash-rate-down"]')?.textContent === "3.00 MB/s");
    const afterStatus = asked.length;

    // A restart too quick for the status to show: the ready event alone reopens the ended stream.
    await page.evaluate(() => window.__mock.emit("mihomo-ready", true));
    for (let tries = 0; asked.length === afterStatus && tries < 200; tries += 1) await page.waitForTimeout(25);
    assert.equal(asked.length, afterStatus + 1);
    assert.equal(await text(page, "dash-feed"), "streaming");
    await cleanEnd(opened);
  });

  it("reads 0 without any request while the core is down, falls back to the default ports, and restarts", async () => {
    // The component page, where the account poller finds nobody signed in.
    const opened = await openPage(browser, {
      dist: "dist-harness",
      hash: "dashboard",
      commands: {
        ...COMMANDS,
        refresh_userinfo: { error: "network down" },
        is_running: { value: false },
        get_app_config: { value: config(CORE_DOWN, { subscriptionUpdatedAt: "soon" }) },
        get_clash_config: { error: "GET /configs: connection refused" },
        get_clash_version: { error: "GET /version: connection refused" },
        restart_clash: { hold: true },
      },
    });
    const { page } = opened;
    await page.getByTestId("dash-node-list").getByText("No update recorded").waitFor();
    await page.waitForFunction(() => window.__mock.calls("get_clash_version") > 0 && window.__mock.calls("refresh_userinfo") > 0);
    const shown = await texts(page, ["dash-account-name", "dash-plan", "dash-balance", "dash-expires", "dash-traffic", "dash-http-port", "dash-socks-port", "dash-core-version", "dash-rate-up", "dash-rate-down", "dash-feed"]);
    assert.deepEqual(shown, {
      "dash-account-name": "Not signed in",
      "dash-plan": "—",
      "dash-balance": "¥—",
      "dash-expires": "—",
      "dash-traffic": "—",
      "dash-http-port": "127.0.0.1:4780",
      "dash-socks-port": "127.0.0.1:4781",
      "dash-core-version": "—",
      "dash-rate-up": "0 B/s",
      "dash-rate-down": "0 B/s",
      "dash-feed": "feed inactive",
    });
    assert.equal(await page.getByTestId("dash-traffic-bar").count(), 0);
    assert.equal(await page.getByTestId("dash-update").count(), 0);

    // A restart disables its button while it runs, then tells its outcome and re-reads the status.
    const restart = page.getByTestId("dash-restart");
    await restart.click();
    await page.waitForFunction(() => document.querySelector('[data-testid="dash-restart"]').getAttribute("aria-disabled") === "true");
    const polls = await page.evaluate(() => window.__mock.calls("get_app_config"));
    await page.evaluate(() => window.__mock.release("restart_clash", { value: null }));
    await page.locator("[data-sonner-toast]").getByText("Proxy program restarted").waitFor();
    await page.waitForFunction((n) => window.__mock.calls("get_app_config") > n, polls);
    assert.equal(await restart.isDisabled(), false);

    await restart.click();
    await page.evaluate(() => window.__mock.release("restart_clash", { error: "restart mihomo: port 4788 busy" }));
    await page.locator("[data-sonner-toast]").getByText("restart proxy program: port 4788 busy").waitFor();
    assert.equal(await restart.isDisabled(), false);
    await cleanEnd(opened);
  });

  // The status badge's colours beside the theme's tokens, read from the root's variables.
  async function statusLook(page) {
    return page.evaluate(() => {
      const token = (name) => getComputedStyle(document.documentElement).getPropertyValue(`--${name}`).trim().split(/\s+/).join(", ");
      const style = getComputedStyle(document.querySelector("[data-testid=dash-core-status]"));
      return {
        fill: style.backgroundColor,
        border: style.borderTopColor,
        text: style.color,
        accent: `rgb(${token("accent")})`,
        accentTint: `rgba(${token("accent")}, 0.15)`,
        muted: `rgb(${token("muted-foreground")})`,
      };
    });
  }
  // Every animation of the page with its iteration count; Infinity would redraw forever.
  const animations = (page) =>
    page.evaluate(() =>
      document.getAnimations().map((a) => ({ name: a.animationName, testid: a.effect.target?.dataset?.testid ?? null, iterations: a.effect.getComputedTiming().iterations })),
    );

  // A stream that is open and says nothing.
  const quietStream = (route) => route.fulfill({ status: 200, headers: { "access-control-allow-origin": "*" }, body: "" });

  it("badges take the tinted success and muted outline looks; the running dot beats a few times when the core comes up, then rests", async () => {
    const opened = await openPage(browser, { dist: "dist-harness", hash: "dashboard", viewport: DEFAULT_WINDOW, commands: COMMANDS, controller: quietStream });
    const { page } = opened;
    await page.getByTestId("dash-core-status").getByText("Running").waitFor();
    const running = await statusLook(page);
    assert.deepEqual(
      { fill: running.fill, border: running.border, text: running.text },
      { fill: running.accentTint, border: "rgba(0, 0, 0, 0)", text: running.accent },
      "success: transparent border, accent at 15 %, accent text",
    );
    assert.deepEqual((await animations(page)).filter((a) => a.testid === "core-running-dot"), [], "opened on a running core, the dot rests");
    await screenshot(page, "dashboard-default-window");

    await setCore(page, CORE_DOWN);
    await page.getByTestId("dash-core-status").getByText("Stopped").waitFor();
    const stopped = await statusLook(page);
    assert.equal(stopped.text, stopped.muted, "outline: muted text");
    assert.equal(stopped.fill, "rgba(0, 0, 0, 0)");
    assert.deepEqual((await animations(page)).filter((a) => a.testid === "core-running-dot"), [], "a stopped core's dot is still");

    // Up while shown: a few beats, and nothing animates forever.
    await setCore(page, CORE_UP);
    await page.getByTestId("dash-core-status").getByText("Running").waitFor();
    const beats = await animations(page);
    assert.deepEqual(beats.filter((a) => a.testid === "core-running-dot"), [{ name: "pulse", testid: "core-running-dot", iterations: 3 }]);
    assert.deepEqual(beats.filter((a) => a.iterations === Infinity), [], "nothing animates forever");
    await cleanEnd(opened);
  });

  it("holds the dot still when the system asks for reduced motion", async () => {
    const opened = await openPage(browser, { dist: "dist-harness", hash: "dashboard", reducedMotion: "reduce", commands: COMMANDS, controller: quietStream });
    const { page } = opened;
    await page.getByTestId("dash-core-status").getByText("Running").waitFor();
    assert.deepEqual(await animations(page), []);
    await cleanEnd(opened);
  });
});
