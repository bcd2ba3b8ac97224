import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, launch, openPage, quiet, screenshot } from "./harness.mjs";

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

const argsOf = (page, name) => page.evaluate((n) => window.__mock.log.filter((c) => c.name === n).map((c) => c.args), name);
const calls = (page, name) => page.evaluate((n) => window.__mock.calls(n), name);
const toasts = (page) => page.locator("[data-sonner-toast]");
const checked = async (page, id) => (await page.locator(`#${id}`).getAttribute("aria-checked")) === "true";
const disabled = (page, id) => page.locator(`#${id}`).isDisabled();

const CONFIG = { proxyMode: "smart", autoConnect: false, holdProxy: false, startWithSystem: false, core: { ready: true, starting: false, error: null, conflicts: [], errorId: 0 } };

const COMMANDS = {
  is_running: { value: true },
  get_app_config: { value: CONFIG },
  is_auto_launch_enabled: { value: false },
  is_traffic_display_enabled: { value: false },
  get_update_platform: { value: "windows-amd64" },
  fetch_pc_update: { value: { update: false } },
  set_auto_connect: { value: null },
  set_allow_lan: { value: null },
  set_auto_launch: { value: null },
  set_keep_alive: { value: null },
  set_traffic_display: { value: null },
  quit_app: { value: null },
};

async function openSettings(commands = {}, options = {}) {
  const opened = await openPage(browser, { dist: "dist-harness", hash: "settings", commands: { ...COMMANDS, ...commands }, ...options });
  await opened.page.waitForFunction(() => window.__mock.calls("get_app_config") > 0);
  return opened;
}

describe("settings view", () => {
  it("moves a switch only when the program's next snapshot confirms the change", async () => {
    const opened = await openSettings({ set_auto_connect: { hold: true } });
    const { page } = opened;
    await page.locator("#set-auto-connect").click();
    assert.equal(await disabled(page, "set-auto-connect"), true, "pending");
    assert.equal(await disabled(page, "set-allow-lan"), false, "other rows stay usable");
    // A poll passes while the command is out: still off.
    const polls = await calls(page, "get_app_config");
    await page.waitForFunction((n) => window.__mock.calls("get_app_config") > n, polls);
    assert.equal(await checked(page, "set-auto-connect"), false);
    await page.evaluate((config) => {
      window.__mock.set("get_app_config", { value: { ...config, autoConnect: true } });
      window.__mock.release("set_auto_connect", { value: null });
    }, CONFIG);
    await page.waitForFunction(() => document.querySelector("#set-auto-connect").getAttribute("aria-checked") === "true");
    assert.deepEqual(await argsOf(page, "set_auto_connect"), [{ enabled: true }]);
    assert.deepEqual(await toasts(page).allTextContents(), ["Setting updated"]);
    assert.equal(await disabled(page, "set-auto-connect"), false);
    await cleanEnd(opened);
  });

  it("leaves a switch where the program reports it after a success it does not confirm", async () => {
    const opened = await openSettings();
    const { page } = opened;
    const polls = await calls(page, "get_app_config");
    await page.locator("#set-keep-alive").click();
    await toasts(page).first().waitFor();
    // The refresh right after the change, and another poll, both still report off.
    await page.waitForFunction((n) => window.__mock.calls("get_app_config") >= n + 2, polls);
    assert.equal(await checked(page, "set-keep-alive"), false);
    assert.deepEqual(await argsOf(page, "set_keep_alive"), [{ enabled: true }]);
    await cleanEnd(opened);
  });

  it("leaves the switch where it was after a rejection, with the rewritten error", async () => {
    const opened = await openSettings({
      is_auto_launch_enabled: { value: true },
      set_auto_launch: { error: "remove autostart entry: access denied (mihomo still registered)" },
    });
    const { page } = opened;
    await page.waitForFunction(() => document.querySelector("#set-auto-launch").getAttribute("aria-checked") === "true");
    await page.locator("#set-auto-launch").click();
    await page.getByText("remove autostart entry: access denied (proxy program still registered)").waitFor();
    assert.deepEqual(await argsOf(page, "set_auto_launch"), [{ enabled: false }]);
    assert.equal(await checked(page, "set-auto-launch"), true);
    assert.equal(await disabled(page, "set-auto-launch"), false);
    await cleanEnd(opened);
  });

  it("keeps one pending marker: a second change frees the first row, either end clears it", async () => {
    const opened = await openSettings({ set_auto_connect: { hold: true }, set_allow_lan: { hold: true } });
    const { page } = opened;
    await page.locator("#set-auto-connect").click();
    await page.locator("#set-allow-lan").click();
    assert.deepEqual([await disabled(page, "set-auto-connect"), await disabled(page, "set-allow-lan")], [false, true]);
    await page.evaluate(() => window.__mock.release("set_auto_connect", { value: null }));
    await page.waitForFunction(() => document.querySelector("#set-allow-lan").getAttribute("aria-disabled") !== "true");
    await page.evaluate(() => window.__mock.release("set_allow_lan", { value: null }));
    await page.waitForFunction(() => document.querySelectorAll("[data-sonner-toast]").length === 2);
    await cleanEnd(opened);
  });

  it("shows LAN access as the program reports it", async () => {
    const opened = await openSettings({ get_app_config: { value: { ...CONFIG, allowLan: true } } });
    const { page } = opened;
    await page.waitForFunction(() => document.querySelector("#set-allow-lan").getAttribute("aria-checked") === "true");
    await page.evaluate((config) => window.__mock.set("get_app_config", { value: config }), CONFIG);
    await page.waitForFunction(() => document.querySelector("#set-allow-lan").getAttribute("aria-checked") === "false");
    await cleanEnd(opened);
  });

  it("shows the traffic-display row on macOS only, with the program's answer", async () => {
    for (const [platform, rows] of [["windows-amd64", 2], ["unsupported", 2], ["macos-arm64", 3]]) {
      const opened = await openSettings({ get_update_platform: { value: platform } });
      const { page } = opened;
      await page.waitForFunction(() => window.__mock.calls("get_update_platform") === 1);
      await quiet(page);
      assert.equal(await page.locator("[data-testid=app-behavior] [data-row]").count(), rows, platform);
      if (rows === 3) {
        assert.equal(await checked(page, "set-traffic-display"), false);
        await page.locator("#set-traffic-display").click();
        await page.waitForFunction(() => document.querySelector("#set-traffic-display").getAttribute("aria-checked") === "true");
        assert.deepEqual(await argsOf(page, "set_traffic_display"), [{ enabled: true }]);
      }
      await cleanEnd(opened);
    }
  });

  it("offers the update check: latest version, then an update whose dialog Later hides until the next check", async () => {
    const url = "HTTPS://Downloads.Example.test/Velquarrine-Setup.exe";
    const opened = await openSettings();
    const { page } = opened;
    await page.getByTestId("update-latest").waitFor();
    assert.equal(await page.getByTestId("update-latest").textContent(), "You're on the latest version");
    await page.evaluate((pc) => window.__mock.set("fetch_pc_update", { value: { update: true, pc, desc: "<p>Faster <b>start</b></p>" } }), url);
    await page.getByTestId("update-check").click();
    await page.getByTestId("update-dialog").waitFor();
    await page.getByTestId("update-later").click();
    await page.getByTestId("update-dialog").waitFor({ state: "detached" });
    await page.getByTestId("update-check").click();
    await page.getByTestId("update-dialog").waitFor();
    assert.equal(await calls(page, "fetch_pc_update"), 3);
    await page.evaluate(() => window.__mock.set("open_external", { value: null }));
    await page.getByTestId("update-dialog").getByRole("button", { name: "Download for Windows" }).click();
    await page.getByTestId("update-dialog").waitFor({ state: "detached" });
    assert.deepEqual(await argsOf(page, "open_external"), [{ url }]);
    await cleanEnd(opened);
  });

  it("ends the program from its Quit button, for desktops without a tray", async () => {
    for (const [locale, label] of [
      ["en-US", "Quit"],
      ["zh-CN", "退出"],
    ]) {
      const opened = await openSettings({}, { locale });
      const { page } = opened;
      const quit = page.getByTestId("app-behavior").getByRole("button", { name: label });
      await quit.click();
      await page.waitForFunction(() => window.__mock.calls("quit_app") === 1);
      assert.deepEqual(await argsOf(page, "quit_app"), [{}]);
      await cleanEnd(opened);
    }
  });

  it("leaves screenshots in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      const opened = await openSettings(
        { get_app_config: { value: { ...CONFIG, autoConnect: true, allowLan: true } }, get_update_platform: { value: "macos-arm64" } },
        { storage: { "velquarrine:theme": theme }, colorScheme: theme },
      );
      const { page } = opened;
      await page.getByTestId("update-latest").waitFor();
      await page.waitForFunction(() => document.querySelector("#set-allow-lan").getAttribute("aria-checked") === "true");
      await screenshot(page, `settings-${theme}`, { fullPage: true });
      await cleanEnd(opened);
    }
  });
});
