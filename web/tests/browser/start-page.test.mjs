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

  it("loads only its own files and draws the text in the bundled Inter", async () => {
    const opened = await open({});
    const { page } = opened;
    await page.getByTestId("start-page").waitFor();
    await page.evaluate(() => document.fonts.ready);
    assert.equal(await page.evaluate(() => document.fonts.check('16px "Inter"', "Velquarrine")), true);
    const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Inter" && f.status === "loaded").length);
    assert.ok(loaded >= 1, "the Inter face in use has loaded");
    assert.ok(opened.served.some((p) => /^\/assets\/inter-latin-wght-normal-[\w-]{8}\.woff2$/.test(p)));
    await cleanEnd(opened);
  });
});
