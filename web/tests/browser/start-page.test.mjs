import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, launch, openPage, STATUS_COMMANDS } from "./harness.mjs";

// The built interface as the program embeds it.
let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

// The start page stays while the program has not answered the start-up discovery.
const BOOTING = { ...STATUS_COMMANDS, discover_and_bootstrap: { hold: true } };
const open = (options) => openPage(browser, { dist: "dist", commands: BOOTING, ...options });

describe("start page", () => {
  for (const [locale, stored, text] of [
    ["zh-CN", undefined, "连接中..."],
    ["zh-TW", undefined, "连接中..."],
    ["en-GB", undefined, "Connecting..."],
    ["fr-FR", undefined, "Connecting..."],
    ["zh-CN", "en-US", "Connecting..."],
    ["en-US", "fr-FR", "连接中..."],
  ]) {
    it(`starts in the right language for web view ${locale} and stored ${stored}`, async () => {
      const storage = stored ? { "velquarrine:language": stored } : {};
      const opened = await open({ locale, storage });
      await opened.page.getByText(text, { exact: true }).waitFor();
      // Nothing is stored at start.
      assert.equal(await opened.page.evaluate(() => localStorage.getItem("velquarrine:language")), stored ?? null);
      await cleanEnd(opened);
    });
  }

  for (const [stored, dark, background] of [
    ["dark", true, "rgb(16, 24, 40)"],
    ["light", false, "rgb(255, 255, 255)"],
    ["Dark", false, "rgb(255, 255, 255)"],
    [undefined, false, "rgb(255, 255, 255)"],
  ]) {
    it(`is ${dark ? "dark" : "light"} for stored theme ${stored}`, async () => {
      const storage = stored ? { "velquarrine:theme": stored } : {};
      const opened = await openPage(browser, { dist: "dist", commands: BOOTING, storage });
      const { page } = opened;
      await page.getByTestId("start-page").waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), dark);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), background);
      await cleanEnd(opened);
    });
  }

  // A start-up answered at once never sets the window redrawing; a slow one shows the loader
  // turning, unless the system asks for less motion.
  for (const [motion, turns] of [
    ["no-preference", true],
    ["reduce", false],
  ]) {
    it(`${turns ? "turns its loader after a short rest" : "keeps its loader still"} when the system's motion preference is ${motion}`, async () => {
      const opened = await open({ reducedMotion: motion });
      const spinner = opened.page.getByTestId("start-spinner");
      await spinner.waitFor();
      const timings = await spinner.evaluate((el) =>
        el.getAnimations().map((a) => {
          const { delay, duration, iterations } = a.effect.getTiming();
          return { delay, duration, iterations };
        }),
      );
      assert.deepEqual(timings, turns ? [{ delay: 400, duration: 1000, iterations: Infinity }] : []);
      if (turns) {
        await opened.page.waitForFunction(
          () => document.querySelector("[data-testid=start-spinner]").getAnimations()[0].effect.getComputedTiming().progress > 0,
        );
      }
      await cleanEnd(opened);
    });
  }

  it("loads only its own files and draws the text in the bundled Inter", async () => {
    const opened = await open({});
    const { page } = opened;
    await page.getByTestId("start-page").waitFor();
    await page.evaluate(() => document.fonts.ready);
    assert.equal(await page.evaluate(() => document.fonts.check('16px "Inter"', "Velquarrine")), true);
    const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Inter" && f.status === "loaded").length);
    assert.ok(loaded >= 1, "the Inter face in use has loaded");
    const font = opened.served.find((p) => /^\/assets\/inter-latin-wght-normal-[\w-]{8}\.woff2$/.test(p));
    assert.ok(font);
    // Asked for beside the entry, before any text needs it.
    assert.equal(await page.evaluate(() => new URL(document.querySelector('link[rel=preload][as=font]').href).pathname), font);
    await cleanEnd(opened);
  });
});
