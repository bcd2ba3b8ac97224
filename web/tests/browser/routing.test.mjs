import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, launch, openPage, quiet, screenshot, settled } from "./harness.mjs";

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

const calls = (page, name) => page.evaluate((n) => window.__mock.calls(n), name);
const argsOf = (page, name) => page.evaluate((n) => window.__mock.log.filter((c) => c.name === n).map((c) => c.args), name);
const waitCalls = (page, name, count) => page.waitForFunction(([n, c]) => window.__mock.calls(n) === c, [name, count]);
const toasts = (page) => page.locator("[data-sonner-toast]");

const MAIN = Array.from({ length: 25 }, (_, i) => `香港 ${String(i + 1).padStart(2, "0")}`);

function proxies({ streamingNow = "日本 01" } = {}) {
  return {
    proxies: {
      GLOBAL: { type: "Selector", all: ["Streaming", "Auto", "Proxy"], now: "Proxy" },
      Auto: { type: "URLTest", all: ["日本 01", "新加坡 01"], now: "日本 01" },
      Streaming: { type: "Selector", all: ["日本 01", "新加坡 01", "美国 01"], now: streamingNow },
      Backup: { type: "Fallback", all: ["美国 01"], now: "美国 01" },
      Proxy: { type: "Selector", all: MAIN, now: "香港 01" },
      "日本 01": { type: "Http", history: [{ time: "t", delay: 87 }] },
      "新加坡 01": { type: "Http", history: [{ time: "t", delay: 0 }] },
      "美国 01": { type: "Socks5", history: [{ time: "t", delay: 420 }] },
    },
  };
}

const COMMANDS = {
  is_running: { value: true },
  get_proxies: { value: proxies() },
  get_proxy_selection: { value: { mode: "advanced", mainGroup: "Proxy", selector: "Proxy", selected: "香港 01", nodes: [] } },
  refresh_userinfo: { error: "not signed in" },
  fetch_anno: { value: [] },
  fetch_pc_alert: { value: { show: false, title: null, content: null } },
  fetch_online: {
    value: {
      "日本 01": { text: "畅通", color: "#16a34a" },
      "新加坡 01": { text: "拥挤", color: "#f59e0b" },
      "美国 01": { text: "维护", color: "#64748b" },
      "香港 02": { text: "爆满", color: "#dc2626" },
    },
  },
  select_proxy: { value: null },
  test_delay: { hold: true },
};

async function openRouting(commands = {}, options = {}) {
  const opened = await openPage(browser, { dist: "dist-harness", hash: "routing", commands: { ...COMMANDS, ...commands }, ...options });
  return opened;
}

const tabNames = (page) => page.getByRole("tab").allTextContents();
const badges = (page, text) => page.locator("[data-testid=group-members] [data-delay]").filter({ hasText: text }).count();

describe("advanced routing view", () => {
  it("shows a tab per Selector group with members, main group first, and none for GLOBAL or other types", async () => {
    const opened = await openRouting();
    const { page } = opened;
    await page.getByRole("tab").first().waitFor();
    assert.deepEqual(await tabNames(page), ["Proxy", "Streaming"]);
    assert.equal(await page.getByTestId("group-summary").textContent(), "25 nodes · current: 香港 01");
    await page.getByRole("tab", { name: "Streaming" }).click();
    assert.equal(await page.getByTestId("group-summary").textContent(), "3 nodes · current: 日本 01");
    // Delays from the core's history: above 0 in ms, 0 as a failed test.
    const shown = await page.locator("[data-testid=group-members] [data-node]").evaluateAll((rows) =>
      Object.fromEntries(rows.map((r) => [r.dataset.node, r.querySelector("[data-delay]").textContent])),
    );
    assert.deepEqual(shown, { "日本 01": "87ms", "新加坡 01": "timeout", "美国 01": "420ms" });
    await page.waitForFunction(() => window.__mock.calls("fetch_online") === 1);
    assert.equal(await toasts(page).count(), 0);
    await cleanEnd(opened);
  });

  it("tests a 25-member group as 10, 10 and 5, one batch after another, then one toast", async () => {
    const opened = await openRouting();
    const { page } = opened;
    const testButton = page.getByTestId("group-test");
    await testButton.waitFor();
    await testButton.click();
    for (const [round, size, total] of [[1, 10, 10], [2, 10, 20], [3, 5, 25]]) {
      await waitCalls(page, "test_delay", total);
      // Nothing more starts while the batch is out.
      await quiet(page);
      assert.equal(await calls(page, "test_delay"), total, `batch ${round} alone in flight`);
      assert.equal(await testButton.textContent(), "Testing...");
      assert.equal(await testButton.isDisabled(), true);
      assert.equal(await page.getByRole("button", { name: "Test Delay: 香港 03" }).isDisabled(), true, "per-node buttons wait");
      await page.evaluate((d) => window.__mock.release("test_delay", { value: d }), 100 + round);
      await page.waitForFunction(
        ([text, count]) => [...document.querySelectorAll("[data-testid=group-members] [data-delay]")].filter((e) => e.textContent === text).length === count,
        [`${100 + round}ms`, size],
      );
    }
    assert.deepEqual((await argsOf(page, "test_delay")).map((a) => a.name), MAIN);
    await toasts(page).first().waitFor();
    await quiet(page);
    assert.deepEqual(await toasts(page).allTextContents(), ["Delay test complete: Proxy"]);
    assert.equal(await testButton.textContent(), "Test Delay");
    assert.equal(await testButton.isDisabled(), false);
    await cleanEnd(opened);
  });

  it("ends a group test silently when the node list is updated, dropping the batch in flight", async () => {
    const opened = await openRouting();
    const { page } = opened;
    await page.getByTestId("group-test").click();
    await waitCalls(page, "test_delay", 10);
    const loadsBefore = await calls(page, "get_proxies");
    // The reload after the event reports no errors.
    await page.evaluate(() => {
      window.__mock.set("get_proxies", { error: "GET /proxies: connection refused" });
      window.__mock.emit("subscription-updated", null);
    });
    await waitCalls(page, "get_proxies", loadsBefore + 1);
    await page.waitForFunction(() => document.querySelector("[data-testid=group-test]").textContent === "Test Delay");
    assert.equal(await page.getByTestId("group-test").isDisabled(), false);
    assert.equal(await badges(page, "—"), 25, "delays cleared");
    await page.evaluate(() => window.__mock.release("test_delay", { value: 55 }));
    await quiet(page);
    assert.equal(await calls(page, "test_delay"), 10, "no further batch");
    assert.equal(await badges(page, "55ms"), 0, "the dropped batch's results are not shown");
    assert.equal(await toasts(page).count(), 0);
    assert.equal(await calls(page, "fetch_online"), 2, "online notes fetched again");
    assert.deepEqual(await tabNames(page), ["Proxy", "Streaming"], "the old list stays after a failed reload");
    await cleanEnd(opened);
  });

  it("selects a node of a non-main group, reloads, and marks it", async () => {
    const opened = await openRouting();
    const { page } = opened;
    await page.getByRole("tab", { name: "Streaming" }).click();
    await page.evaluate((table) => window.__mock.set("get_proxies", { value: table }), proxies({ streamingNow: "新加坡 01" }));
    await page.locator("[data-node='新加坡 01'] button[aria-pressed]").click();
    await page.locator("[data-node='新加坡 01'] [data-testid=selected-mark]").waitFor();
    assert.deepEqual(await argsOf(page, "select_proxy"), [{ selector: "Streaming", proxy: "新加坡 01", closeConnections: true }]);
    assert.deepEqual(await toasts(page).allTextContents(), ["Switched to 新加坡 01"]);
    assert.equal(await page.getByTestId("group-summary").textContent(), "3 nodes · current: 新加坡 01");
    assert.equal(await page.locator("[data-node='日本 01'] [data-testid=selected-mark]").count(), 0);

    // A refused selection: the rewritten error, the mark where the core last reported it.
    await page.evaluate(() => window.__mock.set("select_proxy", { error: "proxy group selection requires advanced mode" }));
    await page.locator("[data-node='美国 01'] button[aria-pressed]").click();
    await page.getByText("node group selection requires advanced mode").waitFor();
    assert.equal(await page.locator("[data-node='新加坡 01'] [data-testid=selected-mark]").count(), 1);
    await cleanEnd(opened);
  });

  it("shows the empty state without a toast while the core is stopped, and the groups after Refresh", async () => {
    const opened = await openRouting({ is_running: { value: false } });
    const { page } = opened;
    await page.getByTestId("routing-empty").waitFor();
    assert.match(await page.getByTestId("routing-empty").textContent(), /No node groups loaded.*Start the proxy or load a node list, then refresh/);
    assert.equal(await calls(page, "get_proxies"), 0);
    await page.evaluate(() => window.__mock.set("is_running", { value: true }));
    await page.getByTestId("routing-empty-refresh").click();
    await page.getByRole("tab").first().waitFor();
    assert.equal(await calls(page, "fetch_online"), 1, "the empty state's Refresh loads the groups only");
    assert.equal(await toasts(page).count(), 0);
    await cleanEnd(opened);
  });

  it("reports a failed load with the rewritten error, keeping what was shown", async () => {
    const opened = await openRouting();
    const { page } = opened;
    await page.getByRole("tab").first().waitFor();
    await page.evaluate(() => window.__mock.set("get_proxy_selection", { error: "mihomo is not ready" }));
    await page.getByTestId("routing-refresh").click();
    await page.getByText("Proxy program is not ready").waitFor();
    assert.deepEqual(await tabNames(page), ["Proxy", "Streaming"]);
    assert.equal(await calls(page, "fetch_online"), 2, "the header's Refresh also refreshes the online notes");
    await cleanEnd(opened);
  });

  it("sorts by delay from the menu, tests one node on its own, and leaves no listener when removed", async () => {
    const opened = await openRouting();
    const { page } = opened;
    await page.getByRole("tab", { name: "Streaming" }).click();
    await page.getByTestId("group-sort").click();
    assert.deepEqual(await page.getByRole("menuitem").allTextContents(), ["Name ✓", "Delay", "Congestion"]);
    await page.getByRole("menuitem", { name: "Delay" }).click();
    const order = () => page.locator("[data-testid=group-members] [data-node]").evaluateAll((rows) => rows.map((r) => r.dataset.node));
    assert.deepEqual(await order(), ["日本 01", "美国 01", "新加坡 01"]);

    await page.getByRole("button", { name: "Test Delay: 新加坡 01" }).click();
    await waitCalls(page, "test_delay", 1);
    assert.equal(await calls(page, "select_proxy"), 0, "the test button does not select its row");
    await page.evaluate(() => window.__mock.release("test_delay", { value: 12 }));
    await page.locator("[data-node='新加坡 01'] [data-delay='12']").waitFor();
    assert.deepEqual(await order(), ["新加坡 01", "日本 01", "美国 01"]);

    await page.getByTestId("remove-view").click();
    await page.getByTestId("routing-view").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => window.__mock.listeners("subscription-updated")), 0);
    await cleanEnd(opened);
  });

  it("leaves screenshots in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      // Latin node names: the test machine has no CJK font.
      const latin = Array.from({ length: 25 }, (_, i) => `Hong Kong ${String(i + 1).padStart(2, "0")}`);
      const table = { proxies: { ...proxies().proxies, Proxy: { type: "Selector", all: latin, now: "Hong Kong 03" } } };
      const online = { "Hong Kong 02": { text: "busy", color: "#dc2626" }, "Hong Kong 04": { text: "clear", color: "#16a34a" } };
      const opened = await openRouting(
        { get_proxies: { value: table }, fetch_online: { value: online } },
        { storage: { "velquarrine:theme": theme }, colorScheme: theme },
      );
      const { page } = opened;
      await page.getByRole("tab").first().waitFor();
      await page.getByTestId("group-test").click();
      await waitCalls(page, "test_delay", 10);
      await page.evaluate(() => window.__mock.release("test_delay", { value: 180 }));
      await waitCalls(page, "test_delay", 20);
      await page.evaluate(() => window.__mock.release("test_delay", { value: 640 }));
      await waitCalls(page, "test_delay", 25);
      await page.evaluate(() => window.__mock.release("test_delay", { value: -1 }));
      await toasts(page).first().waitFor();
      for (const [node, delay] of [["Hong Kong 05", 1200], ["Hong Kong 06", -1], ["Hong Kong 07", 430]]) {
        await page.getByRole("button", { name: `Test Delay: ${node}` }).click();
        await page.evaluate((d) => window.__mock.release("test_delay", { value: d }), delay);
        await page.locator(`[data-node='${node}'] [data-delay='${delay < 0 ? "timeout" : delay}']`).waitFor();
      }
      await page.mouse.move(0, 0);
      await settled(page);
      await screenshot(page, `routing-${theme}`);
      await cleanEnd(opened);
    }
  });
});
