// The connect view on its own in the harness, against the mock command channel.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, launch, quiet } from "./harness.mjs";
import { calls, config, log, NODES, open as openView, release, selection, set, settle, shell, triggerValue, waitCalls, waitValue } from "./connect-fixture.mjs";

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());
const open = (over, opts) => openView(browser, over, opts);

describe("connect view", () => {
  it("connects: set_system_proxy on, then the selection read, then a toast; the animation only meanwhile", async () => {
    const opened = await open({ set_system_proxy: { hold: true } });
    const { page, button } = opened;
    await waitValue(page, "香港 01");
    assert.equal(await button.getAttribute("aria-label"), "Connect proxy");
    assert.equal(await page.getByTestId("connect-status").textContent(), "Disconnected");
    const from = (await log(page)).length;

    await button.click();
    await page.getByTestId("connect-animation").waitFor();
    assert.equal(await button.getAttribute("data-state"), "connecting");
    assert.equal(await button.isDisabled(), true, "busy while connecting");
    assert.equal(await page.getByTestId("connect-status").textContent(), "Connecting...");

    await set(page, "get_app_config", config({ systemProxy: true }));
    await release(page, "set_system_proxy", { value: null });
    await page.getByText("Connected", { exact: true }).last().waitFor();
    await page.locator("[data-sonner-toast]").getByText("Connected").waitFor();
    const after = (await log(page)).slice(from).map((c) => c.name);
    const setAt = after.indexOf("set_system_proxy");
    assert.deepEqual((await log(page))[from + setAt].args, { enabled: true });
    assert.ok(after.indexOf("get_proxy_selection", setAt) > setAt, `selection read after connecting: ${after}`);
    await page.waitForFunction(() => document.querySelector("[data-testid=connect-button]").dataset.state === "connected");
    assert.equal(await button.getAttribute("aria-label"), "Disconnect proxy");
    assert.equal(await page.getByTestId("connect-animation").count(), 0, "no canvas once connected");
    await cleanEnd(opened);
  });

  it("draws the animation every frame only while it is shown, and one still frame under reduced motion", async () => {
    for (const reducedMotion of ["no-preference", "reduce"]) {
      const opened = await open({ set_system_proxy: { hold: true } }, { reducedMotion });
      const { page, button } = opened;
      await waitValue(page, "香港 01");
      // Each drawn frame starts by clearing the canvas.
      await page.evaluate(() => {
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        window.__drawn = 0;
        CanvasRenderingContext2D.prototype.clearRect = function (...args) {
          window.__drawn++;
          return clear.apply(this, args);
        };
      });
      const drawn = () => page.evaluate(() => window.__drawn);
      await button.click();
      await page.getByTestId("connect-animation").waitFor();
      await page.waitForFunction(() => window.__drawn >= 1);
      // Ten frames of the page on: a frame each, or still the one.
      const first = await drawn();
      await quiet(page, 10);
      if (reducedMotion === "reduce") assert.equal(await drawn(), 1, "one still frame");
      else assert.ok((await drawn()) >= first + 10, `frames drawn in ten: ${(await drawn()) - first}`);

      await set(page, "get_app_config", config({ systemProxy: true }));
      await release(page, "set_system_proxy", { value: null });
      await page.getByTestId("connect-animation").waitFor({ state: "detached" });
      const gone = await drawn();
      await quiet(page, 10);
      assert.equal(await drawn(), gone, `${reducedMotion}: nothing drawn once it is gone`);
      // At rest nothing on the view animates for ever.
      const endless = await page.evaluate(() => document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations === Infinity).length);
      assert.equal(endless, 0);
      await cleanEnd(opened);
    }
  });

  it("shows a rejected disconnect humanised, without the success toast", async () => {
    const opened = await open({ get_app_config: config({ systemProxy: true }), set_system_proxy: { error: "mihomo is not ready" } });
    const { page, button } = opened;
    await page.waitForFunction(() => document.querySelector("[data-testid=connect-button]").dataset.state === "connected");
    await button.click();
    await page.locator("[data-sonner-toast]").getByText("Proxy program is not ready").waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=connect-button]").getAttribute("aria-disabled") !== "true");
    assert.deepEqual((await log(page)).filter((c) => c.name === "set_system_proxy").map((c) => c.args), [{ enabled: false }]);
    assert.equal(await page.locator("[data-sonner-toast]").count(), 1, "only the error toast");
    await cleanEnd(opened);
  });

  it("drops a selection answer that a connect overtook, and applies the connect's own read", async () => {
    const opened = await open({ get_proxy_selection: { hold: true }, set_system_proxy: { hold: true } });
    const { page, button, trigger } = opened;
    await waitCalls(page, "get_proxy_selection", 1);
    assert.equal(await triggerValue(trigger), "Loading nodes...");
    await button.click();
    await waitCalls(page, "set_system_proxy", 1);
    await release(page, "get_proxy_selection", { value: selection({ selected: "日本 02" }) });
    await set(page, "get_proxy_selection", { value: selection({ selected: "美国 04" }) });
    await settle(page);
    assert.equal(await triggerValue(trigger), "Loading nodes...", "the overtaken answer is not applied");
    await release(page, "set_system_proxy", { value: null });
    await waitValue(page, "美国 04");
    await cleanEnd(opened);
  });

  it("a confirmation still open when the mode became advanced elsewhere closes without a switch", async () => {
    const { page, mode } = await open({});
    await waitValue(page, "香港 01");
    const dialog = page.getByRole("alertdialog");
    await mode("Advanced").click();
    await dialog.waitFor();
    await set(page, "get_proxy_selection", { value: selection({ mode: "advanced", nodes: [], selected: null }) });
    await set(page, "get_app_config", config({ proxyMode: "advanced" }));
    await waitValue(page, "Managed by node groups");
    await dialog.getByRole("button", { name: "Enable advanced mode" }).click();
    await dialog.waitFor({ state: "hidden" });
    assert.equal(await calls(page, "set_proxy_mode"), 0, "nothing left to switch");
  });

  it("modes: the current one invokes nothing, advanced asks first, smart leaves advanced at once", async () => {
    const opened = await open({ set_proxy_mode: { error: "PUT /proxies/GLOBAL: mihomo is not ready" } });
    const { page, mode, trigger } = opened;
    await waitValue(page, "香港 01");
    assert.equal(await mode("Smart").getAttribute("aria-pressed"), "true");
    await mode("Smart").click();
    await settle(page);
    assert.equal(await calls(page, "set_proxy_mode"), 0, "pressing the current mode invokes nothing");

    const dialog = page.getByRole("alertdialog");
    await mode("Advanced").click();
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("heading").textContent(), "Enable advanced mode?");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "hidden" });
    assert.equal(await calls(page, "set_proxy_mode"), 0, "nothing until confirmed");

    // A failed switch keeps the confirmation open, with the error humanised.
    await mode("Advanced").click();
    await dialog.getByRole("button", { name: "Enable advanced mode" }).click();
    await page.locator("[data-sonner-toast]").getByText("PUT /proxies/GLOBAL: Proxy program is not ready").waitFor();
    assert.equal(await dialog.isVisible(), true);

    await set(page, "set_proxy_mode", { value: selection({ mode: "advanced", nodes: [], selected: null }) });
    await page.waitForFunction(() => document.querySelector("[role=alertdialog] button:last-child").getAttribute("aria-disabled") !== "true");
    await dialog.getByRole("button", { name: "Enable advanced mode" }).click();
    // The program's reads follow only once the switch was asked for, so no refresh can get there first.
    await set(page, "get_proxy_selection", { value: selection({ mode: "advanced", nodes: [], selected: null }) });
    await set(page, "get_app_config", config({ proxyMode: "advanced" }));
    await dialog.waitFor({ state: "hidden" });
    await waitValue(page, "Managed by node groups");
    assert.equal(await trigger.isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Current Node Managed by node groups", exact: true }).count(), 1);
    assert.equal(await trigger.locator("[data-delay-band]").count(), 0, "no delay badge in advanced mode");
    assert.equal(await page.getByTestId("mode-description").textContent(), "Follow routing rules and choose nodes for each group.");
    assert.equal((await shell(page)).statusRefreshes, 1, "the shell follows a switch");
    await page.getByTestId("advanced-hint").getByRole("button", { name: "Open Advanced Routing" }).click();
    assert.deepEqual((await shell(page)).navigations, ["proxies"]);

    // Smart is pressed while the program still reads advanced, so no refresh makes it current first.
    await set(page, "set_proxy_mode", { value: selection() });
    await mode("Smart").click();
    await waitCalls(page, "set_proxy_mode", 3);
    await set(page, "get_proxy_selection", { value: selection() });
    await set(page, "get_app_config", config());
    await waitValue(page, "香港 01");
    assert.equal(await dialog.count(), 0, "no confirmation for smart");
    assert.deepEqual(
      (await log(page)).filter((c) => c.name === "set_proxy_mode").map((c) => c.args),
      [{ mode: "advanced" }, { mode: "advanced" }, { mode: "smart" }],
    );
    await cleanEnd(opened);
  });

  it("node-list update: a throttle rejection shows only the error; any answer shows the success", async () => {
    const throttle = "Please wait 42 seconds before updating the subscription again.";
    const opened = await open({ update_subscription: { error: throttle } });
    const { page } = opened;
    const update = page.getByTestId("update-node-list");
    await waitValue(page, "香港 01");
    await update.click();
    await page.locator("[data-sonner-toast]").getByText("Please wait 42 seconds before updating the node list again.").waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=update-node-list]").getAttribute("aria-disabled") !== "true");
    assert.equal(await page.getByText("Node list updated").count(), 0);

    await set(page, "update_subscription", { value: { needUpdate: false, updated: false } });
    await update.click();
    await page.locator("[data-sonner-toast]").getByText("Node list updated").waitFor();
    assert.deepEqual(
      (await log(page)).filter((c) => c.name === "update_subscription").map((c) => c.args),
      [{ force: true }, { force: true }],
    );
    await cleanEnd(opened);
  });

  it("core down: connect enabled though the proxy flag is on, modes and picker disabled, retry runs start_clash", async () => {
    const opened = await open({
      is_running: { value: false },
      get_app_config: config({ ready: false, systemProxy: true, error: "mihomo exited with code 1" }),
      start_clash: { value: null },
    });
    const { page, button, trigger, mode } = opened;
    const block = page.getByTestId("core-status");
    await block.getByText("Proxy core unavailable. Disconnected.").waitFor();
    await block.getByText("proxy program exited with code 1").waitFor();
    assert.equal(await button.getAttribute("data-state"), "disconnected");
    assert.equal(await button.isDisabled(), false);
    assert.equal(await trigger.isDisabled(), true);
    for (const name of ["Smart", "Global", "Advanced"]) assert.equal(await mode(name).isDisabled(), true, name);
    await block.getByRole("button", { name: "Retry core startup" }).click();
    await waitCalls(page, "start_clash", 1);
    await settle(page);
    assert.equal(await calls(page, "get_proxy_selection"), 0, "no selection read without a core");
    await cleanEnd(opened);
  });

  it("core not installed: one notice with the paths as written; connect and retry add no toast", async () => {
    const report =
      'The mihomo core is not installed, and Debian does not package it.\nLooked for /usr/local/lib/velquarrine/mihomo, ' +
      '/home/u/.local/lib/velquarrine/mihomo, "mihomo" in the folders on PATH (/usr/bin, /bin), then ' +
      '/usr/lib/velquarrine/binaries/mihomo.\nInstall "mihomo" as /usr/local/lib/velquarrine/mihomo for every user or as ' +
      "/home/u/.local/lib/velquarrine/mihomo for you alone, or in a folder on PATH, then retry.";
    const opened = await open({
      is_running: { value: false },
      get_app_config: config({ ready: false, error: report }),
      set_system_proxy: { error: report },
      start_clash: { error: report },
    });
    const { page, button } = opened;
    const notice = page.getByTestId("core-missing");
    await notice.waitFor();
    assert.equal(await notice.getAttribute("role"), "status");
    const shown = report.replace("The mihomo core", "The proxy program core");
    assert.deepEqual(await notice.locator("p").allInnerTexts(), [
      "No proxy core is installed yet. Your node list is kept and is checked once the core runs.",
      shown,
    ]);
    for (const press of [() => button.click(), () => page.getByRole("button", { name: "Retry core startup" }).click()]) {
      const seen = await calls(page, "get_app_config");
      await press();
      // The failed action reads the status again, and then is over.
      await waitCalls(page, "get_app_config", seen + 1);
      await page.waitForFunction(() => document.querySelector("[data-testid=connect-button]").getAttribute("aria-disabled") !== "true");
      await settle(page);
      assert.equal(await page.locator("[data-sonner-toast]").count(), 0, "no toast");
      assert.equal(await page.getByTestId("core-missing").count(), 1);
      assert.equal((await page.locator("body").innerText()).split("Debian does not package it").length - 1, 1);
    }
    assert.deepEqual((await log(page)).filter((c) => c.name === "set_system_proxy").map((c) => c.args), [{ enabled: true }]);
    assert.equal(await calls(page, "start_clash"), 1);
    await cleanEnd(opened);
  });

  it("core starting: connect, update and retry are unavailable and the block says so", async () => {
    const opened = await open({ is_running: { value: false }, get_app_config: config({ ready: false, starting: true }) });
    const { page, button, trigger } = opened;
    const block = page.getByTestId("core-status");
    await block.getByText("Starting the proxy program…").waitFor();
    assert.equal(await button.isDisabled(), true);
    assert.equal(await page.getByTestId("update-node-list").isDisabled(), true);
    assert.equal(await block.getByRole("button").count(), 0, "no retry while starting");
    assert.equal(await trigger.isDisabled(), true);
    await cleanEnd(opened);
  });

  it("subscription-updated clears the measured delays and refills them from the next selection", async () => {
    const opened = await open({ test_delay: { value: 512 } });
    const { page, trigger, popup } = opened;
    const badge = trigger.locator("[data-delay-band]");
    await waitValue(page, "香港 01");
    assert.equal(await badge.textContent(), "87ms", "from the last history entry");
    // The trigger's name is what it shows: its label, the node and the delay.
    assert.equal(await page.getByRole("button", { name: "Current Node 香港 01 87ms", exact: true }).count(), 1);
    await trigger.click();
    await popup.getByRole("button", { name: "Test Delay: 香港 01" }).click();
    await badge.getByText("512ms").waitFor();
    await page.keyboard.press("Escape");
    await popup.waitFor({ state: "detached" });
    const loads = await calls(page, "get_proxy_selection");
    await waitCalls(page, "get_proxy_selection", loads + 1);
    await settle(page);
    assert.equal(await badge.textContent(), "512ms", "a fresh result survives later loads");

    const refreshed = NODES.map((n) => (n.name === "香港 01" ? { ...n, history: [{ time: "t2", delay: 45 }] } : n));
    await set(page, "get_proxy_selection", { value: selection({ nodes: refreshed }) });
    await page.evaluate(() => window.__mock.emit("subscription-updated", null));
    await badge.getByText("45ms").waitFor();
    await cleanEnd(opened);
  });

  it("notices: direct-only configuration, and a failed load in its box without a toast", async () => {
    const opened = await open({ get_app_config: config({ subscriptionAvailable: false }), get_proxy_selection: { error: "mihomo is not ready" } });
    const { page } = opened;
    await page.getByTestId("direct-only").getByText(/^No subscription is available\./).waitFor();
    await page.getByTestId("load-error").getByText("Could not load nodes: Proxy program is not ready").waitFor();
    assert.equal(await page.locator("[data-sonner-toast]").count(), 0);
    await cleanEnd(opened);
  });

  it("the animation stops with the view; listeners and timers end with it", async () => {
    const opened = await open({ set_system_proxy: { hold: true } }, { clock: true });
    const { page, button } = opened;
    await waitValue(page, "香港 01");
    await page.evaluate(() => {
      window.__frames = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) {
        window.__frames++;
        return clear.apply(this, args);
      };
    });
    assert.equal(await page.evaluate(() => window.__frames), 0, "nothing drawn while disconnected");
    await button.click();
    await page.waitForFunction(() => window.__frames > 5);
    assert.equal(await page.evaluate(() => window.__mock.listeners("subscription-updated")), 2, "the view's and its poller's");
    // The page's clock drives its timers: the 2-s status poll, for one.
    const polled = await calls(page, "get_app_config");
    await page.clock.runFor(2000);
    await waitCalls(page, "get_app_config", polled + 1);
    await page.getByTestId("remove-view").click();
    await page.getByTestId("connect-view").waitFor({ state: "detached" });
    const drawn = await page.evaluate(() => window.__frames);
    const loads = await calls(page, "get_proxy_selection");
    const statuses = await calls(page, "get_app_config");
    await page.clock.runFor(11_000);
    await quiet(page);
    assert.equal(await page.evaluate(() => window.__frames), drawn, "no frame after removal");
    assert.equal(await calls(page, "get_proxy_selection"), loads, "no selection load after removal");
    assert.equal(await calls(page, "get_app_config"), statuses, "no status poll after removal");
    assert.equal(await page.evaluate(() => window.__mock.listeners("subscription-updated")), 0);
    await cleanEnd(opened);
  });
});
