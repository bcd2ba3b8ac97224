import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, launch, openPage, quiet, STATUS_COMMANDS } from "./harness.mjs";

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

const EVENTS = ["proxy-mode-changed", "mihomo-status", "connection-changed", "subscription-updated"];
const json = async (page, id) => JSON.parse(await page.getByTestId(id).textContent());
const calls = (page, name) => page.evaluate((n) => window.__mock.calls(n), name);

const ACCOUNT = {
  refresh_userinfo: { value: { username: "user@example.test", class: 1, class_expire: "", traffic: { total: 0, used: 0 } } },
  fetch_anno: { value: [{ date: "2025-01-01", markdown: "hi" }] },
  fetch_pc_alert: { value: { show: true, title: "Maintenance", content: "<p>x</p>" } },
};

describe("pollers in a component", () => {
  it("status: listens while mounted, publishes answers, and stops everything when unmounted", async () => {
    const opened = await openPage(browser, {
      dist: "dist-harness",
      hash: "pollers",
      commands: { ...STATUS_COMMANDS, get_app_config: { value: { proxyMode: "advanced", holdProxy: true } }, is_running: { value: true } },
      clock: true,
    });
    const { page } = opened;
    await page.waitForFunction(() => document.querySelector("[data-testid=status]")?.textContent.includes("advanced"));
    assert.deepEqual(
      await page.evaluate((events) => events.map((e) => window.__mock.listeners(e)), EVENTS),
      [1, 1, 1, 1],
    );
    const status = await json(page, "status");
    assert.equal(status.running, true);
    assert.equal(status.keepAlive, true);
    // Counted inside the page, in the same task as the event, so the 2-s poll cannot add a read.
    const added = await page.evaluate(() => {
      const before = window.__mock.calls("get_app_config");
      window.__mock.emit("connection-changed", true);
      return window.__mock.calls("get_app_config") - before;
    });
    assert.equal(added, 1, "the event reads the status at once");

    // The page's clock drives the 2-s poll.
    const polled = await calls(page, "get_app_config");
    await page.clock.runFor(2000);
    await page.waitForFunction((n) => window.__mock.calls("get_app_config") > n, polled);

    await page.getByTestId("toggle-status").click();
    await page.getByTestId("status").waitFor({ state: "detached" });
    assert.deepEqual(
      await page.evaluate((events) => events.map((e) => window.__mock.listeners(e)), EVENTS),
      [0, 0, 0, 0],
    );
    const stopped = await calls(page, "get_app_config");
    await page.clock.runFor(6000);
    await quiet(page);
    assert.equal(await calls(page, "get_app_config"), stopped, "no refresh after the component is gone");
    await cleanEnd(opened);
  });

  it("account: works only while enabled, sorts a 403, and keeps a dismissed alert away", async () => {
    const opened = await openPage(browser, { dist: "dist-harness", hash: "pollers", commands: { ...STATUS_COMMANDS, ...ACCOUNT } });
    const { page } = opened;
    await page.getByTestId("account").waitFor();
    assert.equal(await calls(page, "refresh_userinfo"), 0, "nothing while disabled");
    assert.equal((await json(page, "account")).updates, false);

    await page.getByTestId("toggle-account").click();
    await page.waitForFunction(() => document.querySelector("[data-testid=account]").textContent.includes("Maintenance"));
    assert.deepEqual(await json(page, "account"), {
      user: "user@example.test", authError: null, error: null, alert: "Maintenance", annos: 1, updates: true,
    });
    assert.deepEqual(
      await Promise.all(["refresh_userinfo", "fetch_anno", "fetch_pc_alert", "fetch_online"].map((n) => calls(page, n))),
      [1, 1, 1, 0],
    );

    await page.getByTestId("dismiss").click();
    assert.equal(await page.evaluate(() => localStorage.getItem("velquarrine:seen-alert-title")), "Maintenance");
    await page.evaluate(() => window.__mock.set("refresh_userinfo", { error: "CODE:403:账号已被禁用" }));
    await page.getByTestId("refresh-account").click();
    await page.waitForFunction(() => document.querySelector("[data-testid=account]").textContent.includes("auth403"));
    assert.deepEqual(await json(page, "account"), {
      user: "user@example.test", authError: { kind: "auth403", message: "账号已被禁用" }, error: null, alert: null, annos: 1, updates: true,
    });

    // Enabled again: a fresh round, and the dismissed alert stays away.
    await page.getByTestId("toggle-account").click();
    await page.getByTestId("toggle-account").click();
    await page.waitForFunction(() => window.__mock.calls("fetch_pc_alert") === 2);
    await quiet(page);
    assert.equal((await json(page, "account")).alert, null);
    await cleanEnd(opened);
  });
});
