import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, launch, openPage } from "./harness.mjs";

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

const style = (locator, property) => locator.evaluate((el, p) => getComputedStyle(el)[p], property);

describe("component kit under the app's content policy", () => {
  it("draws the kit with the theme's colours in light and dark", async () => {
    for (const [theme, card, primary] of [
      ["light", "rgb(247, 248, 252)", "rgb(53, 91, 203)"],
      ["dark", "rgb(22, 30, 47)", "rgb(105, 147, 255)"],
    ]) {
      const opened = await openPage(browser, { dist: "dist-harness", hash: "kit", storage: { "velquarrine:theme": theme } });
      const { page } = opened;
      assert.equal(await style(page.getByTestId("card"), "backgroundColor"), card, theme);
      assert.equal(await style(page.getByTestId("primary"), "backgroundColor"), primary, theme);
      await cleanEnd(opened);
    }
  });

  it("draws neutral toasts in the page theme's popover colours, whatever the system's scheme", async () => {
    for (const [theme, background] of [["light", "rgb(255, 255, 255)"], ["dark", "rgb(22, 30, 47)"]]) {
      const opened = await openPage(browser, { dist: "dist-harness", hash: "kit", colorScheme: "light", storage: { "velquarrine:theme": theme } });
      const { page } = opened;
      await page.getByTestId("neutral-toast").click();
      const toast = page.locator("[data-sonner-toast]");
      await toast.waitFor();
      assert.equal(await style(toast, "backgroundColor"), background, theme);
      assert.equal(await style(toast, "borderTopLeftRadius"), "10px", theme);
      await cleanEnd(opened);
    }
  });

  it("switches, ticks, picks a segment and shows a tooltip and a toast", async () => {
    const opened = await openPage(browser, { dist: "dist-harness", hash: "kit" });
    const { page } = opened;
    await page.getByTestId("switch").click();
    assert.equal(await page.getByTestId("switch").getAttribute("aria-checked"), "true");
    await page.getByText("Remember me").click();
    assert.equal(await page.getByTestId("checkbox").getAttribute("aria-checked"), "true");
    await page.getByRole("radio", { name: "Global" }).click();
    assert.equal(await page.getByTestId("mode").textContent(), "global");
    await page.getByRole("radio", { name: "Global" }).click();
    assert.equal(await page.getByTestId("mode").textContent(), "global", "a segmented control never empties");
    await page.getByTestId("tooltip-trigger").hover();
    await page.getByRole("tooltip").waitFor();
    await page.getByTestId("toast").click();
    const toast = page.locator("[data-sonner-toast]");
    await toast.waitFor();
    // The toast library's rules come from the style sheet built with the page.
    assert.equal(await style(toast, "position"), "absolute");
    await cleanEnd(opened);
  });

  it("locks the page's scrolling while a dialog is open without a run-time <style> element", async () => {
    const opened = await openPage(browser, { dist: "dist-harness", hash: "kit" });
    const { page } = opened;
    await page.getByTestId("open-dialog").click();
    await page.getByTestId("dialog").waitFor();
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), "hidden");
    assert.equal(await page.locator("style").count(), 0);
    await page.keyboard.press("Escape");
    await page.getByTestId("dialog").waitFor({ state: "hidden" });
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).overflow), "hidden");
    await page.getByTestId("open-alert").click();
    await page.getByTestId("alert").waitFor();
    await page.mouse.click(5, 5);
    assert.equal(await page.getByTestId("alert").isVisible(), true, "an alert dialog ignores a click outside");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByTestId("alert").waitFor({ state: "hidden" });
    await cleanEnd(opened);
  });

  it("colours highlighted code by token kind, the more specific rule winning", async () => {
    const opened = await openPage(browser, { dist: "dist-harness", hash: "kit", storage: { "velquarrine:theme": "dark" } });
    const code = opened.page.getByTestId("code");
    const colour = (selector) => style(code.locator(selector), "color");
    assert.equal(await style(code.locator("code"), "backgroundColor"), "rgb(40, 44, 52)");
    assert.equal(await colour(".hljs-keyword"), "rgb(249, 38, 114)");
    assert.equal(await colour(".hljs-title.class_"), "rgb(230, 192, 123)");
    assert.equal(await colour(".hljs-title:not(.class_)"), "rgb(97, 174, 238)");
    assert.equal(await style(code.locator(".hljs-comment"), "fontStyle"), "italic");
    assert.equal(await style(code.locator("code"), "padding"), "16px");
    await cleanEnd(opened);
  });

  it("draws a known and the unknown region's flag, each from its own small file", async () => {
    const opened = await openPage(browser, { dist: "dist-harness", hash: "kit" });
    const { page } = opened;
    for (const [id, code] of [["flag-known", "tw"], ["flag-unknown", "xx"]]) {
      const img = page.getByTestId(id).locator("img");
      // Both drawings are under the size the build would write into the bundle: still files.
      assert.match(await img.getAttribute("src"), new RegExp(`^/assets/${code}-[\\w-]{8}\\.svg$`), id);
      await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
      const box = await img.boundingBox();
      assert.deepEqual([Math.round(box.width), Math.round(box.height)], [22, 16], id);
    }
    assert.ok(opened.served.some((p) => /^\/assets\/tw-[\w-]{8}\.svg$/.test(p)));
    // No flag style sheet: nothing else of the flag set reaches the page.
    assert.ok(!opened.served.some((p) => /^\/assets\/(ad|af|arab)-/.test(p)), opened.served.join(" "));
    await cleanEnd(opened);
  });
});
