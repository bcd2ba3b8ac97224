// The connect view's harness page and mock program, shared by its browser tests.
import { openPage, signedInCommands } from "./harness.mjs";

export const NODES = [
  { name: "香港 01", history: [{ time: "t0", delay: 300 }, { time: "t1", delay: 87 }] },
  { name: "日本 02", history: [{ time: "t0", delay: 0 }] },
  { name: "新加坡 03" },
  { name: "美国 04", history: [{ time: "t0", delay: 350 }] },
  { name: "Hong Kong 05" },
];

export const selection = (over = {}) => ({ mode: "smart", mainGroup: "Proxy", selector: "Proxy", selected: "香港 01", nodes: NODES, ...over });

export const config = ({ ready = true, starting = false, error = null, systemProxy = false, proxyMode = "smart", subscriptionAvailable = true } = {}) => ({
  value: { proxyMode, systemProxy, currentProfile: "config.yaml", subscriptionAvailable, core: { ready, starting, error, conflicts: [], errorId: error ? 1 : 0 } },
});

const ONLINE = {
  "香港 01": { text: "畅通", color: "rgb(34, 197, 94)" },
  // A colour that tries to be more than a colour; the page must drop it, and fetch nothing.
  "日本 02": { text: "拥挤", color: "red; background-image: url(http://198.51.100.7/x.png)" },
};

const USER = { username: "user@example.test", class: 1, class_expire: "", traffic: { total: 0, used: 0 } };

// The signed-in shell's answers, with a running core, the selection and the node states.
export function commands(over = {}) {
  return {
    ...signedInCommands(USER),
    is_running: { value: true },
    get_app_config: config(),
    get_proxy_selection: { value: selection() },
    fetch_online: { value: ONLINE },
    ...over,
  };
}

export async function open(browser, over = {}, options = {}) {
  const opened = await openPage(browser, { dist: "dist-harness", hash: "connect", commands: commands(over), ...options });
  const { page } = opened;
  await page.getByTestId("connect-view").waitFor();
  return {
    ...opened,
    button: page.getByTestId("connect-button"),
    trigger: page.getByTestId("node-picker-trigger"),
    popup: page.getByTestId("node-picker-popup"),
    mode: (name) => page.getByRole("group", { name: "Proxy Mode" }).getByRole("button", { name }),
  };
}

export const log = (page) => page.evaluate(() => window.__mock.log);
export const calls = (page, name) => page.evaluate((n) => window.__mock.calls(n), name);
export const shell = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__shell)));
export const set = (page, name, entry) => page.evaluate(([n, e]) => window.__mock.set(n, e), [name, entry]);
export const release = (page, name, outcome) => page.evaluate(([n, o]) => window.__mock.release(n, o), [name, outcome]);
export const waitCalls = (page, name, n) => page.waitForFunction(([c, want]) => window.__mock.calls(c) >= want, [name, n]);
// Until the view's pollers have asked the program again, so an answer would have shown by now.
export async function settle(page) {
  const seen = await calls(page, "get_app_config");
  await waitCalls(page, "get_app_config", seen + 2);
}
export const triggerValue = (t) => t.getByTestId("node-picker-value").textContent();
export const waitValue = (page, text) =>
  page.waitForFunction((want) => document.querySelector("[data-testid=node-picker-value]")?.textContent === want, text);
export const options = (popup) => popup.locator("button[data-node-option]");

