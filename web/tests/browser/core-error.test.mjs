import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, launch, openPage, STATUS_COMMANDS } from "./harness.mjs";

const snapshot = (errorId, error = "core exited with code 1", conflicts = [], starting = false) => ({
  value: { proxyMode: "smart", core: { ready: false, starting, error, conflicts, errorId } },
});

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

async function open(options) {
  const opened = await openPage(browser, { dist: "dist-harness", hash: "core-error", ...options });
  const dialog = opened.page.getByTestId("core-error-dialog");
  return { ...opened, dialog };
}

// Waits until the dialog's poller has asked for the settings `n` more times.
async function polls(page, n) {
  const seen = await page.evaluate(() => window.__mock.calls("get_app_config"));
  await page.waitForFunction((want) => window.__mock.calls("get_app_config") >= want, seen + n, { timeout: 20_000 });
}

describe("core error dialog", () => {
  it("opens for a report, stays closed on the acknowledged repeat, reopens on a new errorId", async () => {
    const opened = await open({ commands: { ...STATUS_COMMANDS, get_app_config: snapshot(1) } });
    const { page, dialog } = opened;
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("heading").textContent(), "Proxy program failed");
    assert.equal(await page.getByTestId("core-error-details").textContent(), "core exited with code 1");
    await page.getByRole("button", { name: "OK" }).click();
    await dialog.waitFor({ state: "hidden" });
    await polls(page, 2);
    assert.equal(await dialog.count(), 0);
    await page.evaluate(() => {
      window.__mock.set("get_app_config", {
        value: { core: { ready: false, starting: false, error: "core exited with code 1", conflicts: [], errorId: 2 } },
      });
      window.__mock.emit("mihomo-status", null);
    });
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await polls(page, 2);
    assert.equal(await dialog.count(), 0);
    await cleanEnd(opened);
  });

  it("names conflicting programs once and shows no PID part for an unknown pid", async () => {
    const conflicts = [
      { service: "HTTP proxy", address: "127.0.0.1:4780", protocol: "TCP", pid: 4242, processName: "other-proxy.exe" },
      { service: "controller", address: "127.0.0.1:4788", protocol: "TCP", pid: null, processName: "other-proxy.exe" },
    ];
    const opened = await open({ commands: { ...STATUS_COMMANDS, get_app_config: snapshot(7, "ports in use", conflicts) } });
    const { page, dialog } = opened;
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("heading").textContent(), "Proxy port conflict");
    assert.equal(
      await page.getByText(/^This app conflicts with/).textContent(),
      "This app conflicts with other-proxy.exe. Close these programs and retry, or contact support.",
    );
    assert.equal(
      await page.getByTestId("core-error-details").textContent(),
      "other-proxy.exe (PID 4242) — HTTP proxy TCP 127.0.0.1:4780\nother-proxy.exe — controller TCP 127.0.0.1:4788\nports in use",
    );
    await cleanEnd(opened);
  });

  it("stays closed while a retry runs and opens again when the retry fails", async () => {
    const opened = await open({ commands: { ...STATUS_COMMANDS, get_app_config: snapshot(3), start_clash: { hold: true } } });
    const { page, dialog } = opened;
    await dialog.waitFor();
    await page.getByRole("button", { name: "Retry startup" }).click();
    await dialog.waitFor({ state: "hidden" });
    await polls(page, 2);
    assert.equal(await dialog.count(), 0, "closed while start_clash runs, though the old error is still reported");
    await page.evaluate(() => window.__mock.release("start_clash", { error: "mihomo exited during start" }));
    await dialog.waitFor();
    const starts = await page.evaluate(() => window.__mock.log.filter((c) => c.name === "start_clash"));
    assert.deepEqual(starts, [{ name: "start_clash", args: {} }]);
    await cleanEnd(opened);
  });

  it("never opens for a core that is not installed, then opens for a failure once one is", async () => {
    const missing = "The mihomo core is not installed, and Debian does not package it.\nLooked for /usr/local/lib/velquarrine/mihomo.";
    const opened = await open({ commands: { ...STATUS_COMMANDS, get_app_config: snapshot(1, missing) } });
    const { page, dialog } = opened;
    await polls(page, 2);
    assert.equal(await dialog.count(), 0);
    await page.evaluate((s) => window.__mock.set("get_app_config", s), snapshot(2, missing));
    await polls(page, 2);
    assert.equal(await dialog.count(), 0, "a new report of the missing core stays quiet too");
    await page.evaluate((s) => window.__mock.set("get_app_config", s), snapshot(3));
    await dialog.waitFor();
    await cleanEnd(opened);
  });

  it("does not open while the core is starting", async () => {
    const opened = await open({ commands: { ...STATUS_COMMANDS, get_app_config: snapshot(4, "old", [], true) } });
    await polls(opened.page, 2);
    assert.equal(await opened.dialog.count(), 0);
    await cleanEnd(opened);
  });

  it("copies the details with a success toast", async () => {
    const opened = await open({ commands: { ...STATUS_COMMANDS, get_app_config: snapshot(5, "boom") } });
    const { page, dialog, context } = opened;
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await dialog.waitFor();
    await page.getByRole("button", { name: "Copy details" }).click();
    await page.getByText("Error details copied").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "boom");
    await cleanEnd(opened);
  });

  it("tells the user to copy by hand when the clipboard refuses", async () => {
    const opened = await open({ refuseClipboard: true, locale: "zh-CN", commands: { ...STATUS_COMMANDS, get_app_config: snapshot(6, "boom") } });
    await opened.dialog.waitFor();
    await opened.page.getByRole("button", { name: "复制详情" }).click();
    await opened.page.getByText("复制失败，请手动选择并复制下方详情").waitFor();
    await cleanEnd(opened);
  });
});
