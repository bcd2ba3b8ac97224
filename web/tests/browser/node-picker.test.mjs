// The node picker inside the connect view, and the view's look in both themes.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, DEFAULT_WINDOW, launch, openPage, screenshot, settled } from "./harness.mjs";
import { calls, commands, config, log, open as openView, options, release, selection, set, waitValue } from "./connect-fixture.mjs";

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());
const open = (over, opts) => openView(browser, over, opts);

describe("node picker", () => {
  it("opens with focus in the search, filters, counts all nodes, wraps arrow keys, reopens cleared", async () => {
    // A tall window, with room for the whole list below the trigger.
    const opened = await open({}, { viewport: { width: 1024, height: 1000 } });
    const { page, trigger, popup } = opened;
    await waitValue(page, "香港 01");
    await trigger.click();
    await popup.waitFor();
    const search = popup.getByRole("textbox", { name: "Search nodes..." });
    assert.equal(await search.evaluate((el) => el === document.activeElement), true, "focus in the search field");
    assert.equal(await popup.getByTestId("node-picker-count").textContent(), "5 nodes");

    const focused = () => page.evaluate(() => document.activeElement?.closest("[role=listitem]")?.querySelector("[title]")?.textContent ?? null);
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), "Hong Kong 05", "ArrowUp from the search goes to the last");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "香港 01", "and wraps to the first");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), "Hong Kong 05", "and back round to the last");

    await search.fill("  hong ");
    assert.deepEqual(await options(popup).locator("[title]").first().allTextContents(), ["Hong Kong 05"]);
    assert.equal(await options(popup).count(), 1);
    assert.equal(await popup.getByTestId("node-picker-count").textContent(), "5 nodes", "the count is of all nodes");
    const announced = popup.getByRole("status");
    assert.equal(await announced.textContent(), "1 nodes", "the filtered count is announced");
    await search.fill("香港");
    assert.equal(await options(popup).count(), 1);
    await search.fill("zzz");
    assert.equal(await popup.getByTestId("node-picker-empty").textContent(), "No matching nodes");
    assert.equal(await announced.textContent(), "No matching nodes");

    await popup.getByRole("button", { name: "Close node selection" }).click();
    await popup.waitFor({ state: "detached" });
    await trigger.click();
    assert.equal(await popup.getByRole("textbox").inputValue(), "");
    assert.equal(await options(popup).count(), 5);

    // Placement: below the trigger, start-aligned, 8 px away, as wide as it.
    assert.equal(await popup.getAttribute("data-side"), "below");
    const [t, p] = await Promise.all([trigger.boundingBox(), popup.boundingBox()]);
    assert.equal(Math.round(p.y - (t.y + t.height)), 8);
    assert.equal(Math.round(p.x), Math.round(t.x));
    assert.equal(Math.round(p.width), Math.round(t.width));
    await cleanEnd(opened);
  });

  it("a test button neither selects nor closes, a double press tests once; choosing a node closes", async () => {
    const opened = await open({ test_delay: { hold: true } });
    const { page, trigger, popup } = opened;
    await waitValue(page, "香港 01");
    await trigger.click();
    const line = popup.getByRole("listitem").filter({ hasText: "日本 02" });
    assert.equal(await line.locator("[data-delay-band]").textContent(), "timeout", "a history delay of 0 is a timeout");
    const test = line.getByRole("button", { name: "Test Delay: 日本 02" });
    await test.dblclick();
    await line.getByRole("button", { name: "Testing...: 日本 02" }).waitFor();
    assert.equal(await line.getByRole("button", { name: "Testing...: 日本 02" }).getAttribute("aria-busy"), "true");
    await release(page, "test_delay", { value: 123 });
    await line.getByText("123ms").waitFor();
    assert.deepEqual((await log(page)).filter((c) => c.name === "test_delay").map((c) => c.args), [{ name: "日本 02" }]);
    assert.equal(await popup.isVisible(), true, "still open");
    assert.equal(await calls(page, "select_home_proxy"), 0, "not selected");

    // A rejected test reads as a timeout.
    await set(page, "test_delay", { error: "GET /proxies/x/delay: timeout" });
    await line.getByRole("button", { name: "Test Delay: 日本 02" }).click();
    await line.getByText("timeout").waitFor();

    // A rejected choice keeps the popup open and says why.
    await set(page, "select_home_proxy", { error: "proxy group Proxy not found" });
    await options(popup).filter({ hasText: "美国 04" }).click();
    await page.locator("[data-sonner-toast]").getByText("node group Proxy not found").waitFor();
    assert.equal(await popup.isVisible(), true);

    await set(page, "select_home_proxy", { value: selection({ selected: "美国 04" }) });
    await set(page, "get_proxy_selection", { value: selection({ selected: "美国 04" }) });
    await options(popup).filter({ hasText: "美国 04" }).click();
    await popup.waitFor({ state: "detached" });
    await waitValue(page, "美国 04");
    assert.deepEqual(
      (await log(page)).filter((c) => c.name === "select_home_proxy").map((c) => c.args),
      [{ proxy: "美国 04", closeConnections: true }, { proxy: "美国 04", closeConnections: true }],
    );
    await cleanEnd(opened);
  });

  it("shows the service's congestion colour only as a colour, in a swatch beside the note", async () => {
    const opened = await open();
    const { page, trigger, popup } = opened;
    await waitValue(page, "香港 01");
    await trigger.click();
    const row = (name) => popup.getByRole("listitem").filter({ hasText: name });
    const note = (name) => row(name).locator("span[title]").nth(1);
    const swatch = (name) => row(name).locator("[data-service-colour]");
    await page.waitForFunction(() => document.querySelector("[data-testid=node-picker-popup]")?.textContent.includes("畅通"));
    assert.equal(await swatch("香港 01").evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(34, 197, 94)");
    // The note's text keeps the palette's colour, which reads whatever the service sends.
    const muted = await page.evaluate(() => `rgb(${getComputedStyle(document.documentElement).getPropertyValue("--muted-foreground").trim().split(/\s+/).join(", ")})`);
    assert.equal(await note("香港 01").evaluate((el) => getComputedStyle(el).color), muted);
    const hostile = await swatch("日本 02").evaluate((el) => ({ style: el.getAttribute("style"), image: getComputedStyle(el).backgroundImage }));
    assert.equal(hostile.image, "none");
    assert.ok(!hostile.style?.includes("url("), `style kept: ${hostile.style}`);
    await cleanEnd(opened);
  });

});

// The rows wholly inside the list's visible box, by name.
const rowsInView = (page) =>
  page.evaluate(() => {
    const list = document.querySelector("[data-testid=node-picker-popup] [role=list]");
    const box = list.getBoundingClientRect();
    return [...list.querySelectorAll("[role=listitem]")]
      .filter((row) => {
        const r = row.getBoundingClientRect();
        return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
      })
      .map((row) => row.querySelector("[title]").textContent);
  });

describe("node picker in the program's window", () => {
  it("at the default window size opens above the trigger, where the room is, with several rows in view", async () => {
    const many = Array.from({ length: 40 }, (_, i) => ({ name: `香港 ${String(i + 1).padStart(2, "0")}` }));
    const opened = await openPage(browser, {
      dist: "dist",
      viewport: DEFAULT_WINDOW,
      storage: { "velquarrine:onboarded": "true" },
      commands: commands({
        discover_and_bootstrap: { value: { loggedIn: true, bootstrap: null } },
        get_proxy_selection: { value: selection({ nodes: many, selected: "香港 01" }) },
      }),
    });
    const { page } = opened;
    const trigger = page.getByTestId("node-picker-trigger");
    const popup = page.getByTestId("node-picker-popup");
    await waitValue(page, "香港 01");
    await trigger.click();
    await popup.waitFor();
    const inView = await rowsInView(page);
    assert.ok(inView.length >= 6, `rows in view: ${inView.join(", ")}`);
    assert.equal(inView[0], "香港 01", "from the top of the list");
    const [t, p] = await Promise.all([trigger.boundingBox(), popup.boundingBox()]);
    assert.equal(await popup.getAttribute("data-side"), "above");
    assert.equal(Math.round(t.y - (p.y + p.height)), 8, "8 px above the trigger");
    assert.ok(p.y >= 12 - 0.5, `12 px clear of the top edge: ${p.y}`);
    assert.equal(Math.round(p.x), Math.round(t.x));
    await screenshot(page, "connect-picker-default-window");
    await cleanEnd(opened);
  });

  it("with 2,000 nodes draws only the rows in view, and keys, scrolling and the filter reach every node", async () => {
    const opened = await openPage(browser, { dist: "dist-harness", hash: "picker-bench", viewport: DEFAULT_WINDOW });
    const { page } = opened;
    const popup = page.getByTestId("node-picker-popup");
    await page.getByTestId("node-picker-trigger").click();
    await popup.waitFor();
    const drawn = () => popup.getByRole("listitem").count();
    assert.ok((await drawn()) < 40, `rows drawn: ${await drawn()}`);
    assert.equal(await popup.getByTestId("node-picker-count").textContent(), "2000 nodes");
    const focused = () => page.evaluate(() => document.activeElement?.closest("[role=listitem]")?.querySelector("[title]")?.textContent ?? null);

    // ArrowUp from the search goes to the last node, which is not drawn until then.
    await page.keyboard.press("ArrowUp");
    assert.match(await focused(), / 1999$/);
    assert.deepEqual((await rowsInView(page)).at(-1), await focused(), "scrolled to it");
    await page.keyboard.press("ArrowDown");
    assert.match(await focused(), / 0000$/, "wraps to the first");
    await page.keyboard.press("ArrowDown");
    assert.match(await focused(), / 0001$/);

    // Scrolling to the middle draws the middle.
    await popup.getByRole("list").evaluate((el) => (el.scrollTop = 36 * 1000));
    await page.waitForFunction(() => [...document.querySelectorAll("[data-testid=node-picker-popup] [role=listitem] [title]")].some((e) => e.textContent.endsWith(" 1000")));
    assert.ok((await drawn()) < 40);

    // A filter shows its matches from the top; a node far down the list is one keystroke away.
    await popup.getByRole("textbox").fill("1999");
    assert.equal(await popup.getByRole("list").evaluate((el) => el.scrollTop), 0);
    assert.equal(await drawn(), 1);
    await popup.getByRole("listitem").getByRole("button").first().click();
    await popup.waitFor({ state: "detached" });
    assert.match(await page.getByTestId("node-picker-value").textContent(), / 1999$/);
    await cleanEnd(opened);
  });
});

describe("group member row", () => {
  it("selects with the line, measures with its button only, and holds the button while the group tests", async () => {
    const opened = await openPage(browser, { dist: "dist-harness", hash: "member-rows", commands: { test_delay: { value: 240 } } });
    const { page } = opened;
    const first = page.getByRole("button", { name: /香港 01/ }).first();
    await first.waitFor();
    assert.equal(await first.getAttribute("aria-pressed"), "true");
    assert.equal(await page.getByText("畅通").evaluate((el) => getComputedStyle(el).borderColor), "rgb(34, 197, 94)");
    await page.getByRole("button", { name: "Test Delay: 日本 02" }).click();
    await page.getByText("240ms").waitFor();
    assert.deepEqual(await page.evaluate(() => window.__rows), { selected: [], results: [["日本 02", 240]] });
    await page.getByRole("button", { name: /^日本 02/ }).click();
    assert.deepEqual(await page.evaluate(() => window.__rows.selected), ["日本 02"]);
    await page.getByTestId("toggle-testing").click();
    assert.equal(await page.getByRole("button", { name: "Test Delay: 香港 01" }).isDisabled(), true);
    await cleanEnd(opened);
  });
});

describe("connect view look", () => {
  it("draws the four states in the theme's colours, light and dark, and leaves screenshots", async () => {
    for (const theme of ["light", "dark"]) {
      for (const connected of [false, true]) {
        const opened = await open(
          { get_app_config: config({ systemProxy: connected }) },
          { storage: theme === "dark" ? { "velquarrine:theme": "dark" } : {}, viewport: DEFAULT_WINDOW },
        );
        const { page, button } = opened;
        await waitValue(page, "香港 01");
        await page.waitForFunction(
          (want) => document.querySelector("[data-testid=connect-button]").dataset.state === want,
          connected ? "connected" : "disconnected",
        );
        await page.waitForFunction(() => document.querySelector("[data-testid=node-picker-value]")?.closest("button").textContent.includes("87ms"));
        // Once the 500 ms transitions have ended.
        await settled(page);
        const colours = await page.evaluate(() => {
          const probe = (cls) => {
            const el = document.createElement("span");
            el.className = cls;
            document.body.append(el);
            const c = getComputedStyle(el).color;
            el.remove();
            return c;
          };
          const status = document.querySelector("[data-testid=connect-status]");
          return {
            status: getComputedStyle(status).color,
            border: getComputedStyle(document.querySelector("[data-testid=connect-button]")).borderTopColor,
            accent: probe("text-accent"),
            muted: probe("text-muted-foreground"),
          };
        });
        const want = connected ? colours.accent : colours.muted;
        assert.equal(colours.status, want, `${theme} status line`);
        if (connected) assert.equal(colours.border, colours.accent, `${theme} border`);
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), theme === "dark");
        await button.evaluate((el) => el.blur());
        await screenshot(page, `connect-${connected ? "connected" : "disconnected"}-${theme}`);
        await cleanEnd(opened);
      }
    }
  });
});
