// The announcements view in the built interface, reached from the sidebar: the list in the
// service's order, the highlighted latest item, folded previews, Markdown bodies, and links that
// never move the main window.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, launch, openPage, quiet, screenshot, signedInCommands, until } from "./harness.mjs";

const USER = { username: "alice@example.com", true_name: "Alice", traffic: { used: 0, total: 0 }, balance: "0", class: 1, class_expire: "" };
const LATEST = [
  "### Service window",
  "Read the [notes](https://example.test/news), the [guide](guide/setup.html) and <b>bold</b> tags.",
  "",
  "```yaml",
  "mixed-port: 7890",
  "```",
].join("\n");
const ANNOS = [
  { date: "2026-12-01", markdown: LATEST },
  { date: "2026-11-20", markdown: "## Second\n\nA **well-known** route." },
  { date: "2026-11-02", markdown: "Third [old](ftp://example.test/a) body." },
];

const COMMANDS = {
  ...signedInCommands(USER),
  discover_and_bootstrap: { value: { loggedIn: true, bootstrap: null } },
  fetch_anno: { value: ANNOS },
};

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

const nav = (page, name) => page.getByTestId("sidebar").getByRole("button", { name, exact: true }).click();
const cardStates = (page) =>
  page.getByTestId("anno-card").evaluateAll((cards) => cards.map((c) => ({ latest: c.dataset.latest === "true", open: c.dataset.open === "true" })));

async function openAnnouncements(commands = {}, options = {}) {
  const opened = await openPage(browser, { dist: "dist", storage: { "velquarrine:onboarded": "true" }, commands: { ...COMMANDS, ...commands }, ...options });
  await nav(opened.page, "Announcements");
  await opened.page.getByTestId("announcements-view").waitFor();
  return opened;
}

describe("announcements", () => {
  it("shows the latest open and highlighted, folds the rest, and opens links only through the program", async () => {
    const opened = await openAnnouncements();
    const { page } = opened;
    await page.getByTestId("anno-card").nth(2).waitFor();
    assert.equal(await page.getByTestId("anno-count").textContent(), "3 items");
    assert.deepEqual(await cardStates(page), [
      { latest: true, open: true },
      { latest: false, open: false },
      { latest: false, open: false },
    ]);
    assert.deepEqual(await page.getByTestId("anno-preview").allTextContents(), ["Second\n\nA wellknown route....", "Third [old](ftp://example.test/a) body...."]);

    const latest = page.getByTestId("anno-card").first();
    assert.equal(await latest.getByText("Latest", { exact: true }).count(), 1);
    assert.equal(await latest.getByTestId("anno-toggle").count(), 0);
    const body = latest.getByTestId("anno-body");
    assert.equal(await body.getByText("<b>bold</b> tags.", { exact: false }).count(), 1, "raw HTML shows as text");
    assert.equal(await body.locator("b").count(), 0);
    const code = body.locator("pre code.hljs.language-yaml");
    assert.equal(await code.locator(".hljs-attr").textContent(), "mixed-port:");
    assert.equal(await code.evaluate((el) => getComputedStyle(el.closest("pre")).backgroundColor), "rgb(40, 44, 52)");

    // An https link goes to the system browser; a relative one does nothing; neither navigates.
    const start = page.url();
    await body.getByText("guide").click();
    await body.getByText("notes").click();
    await page.waitForFunction(() => window.__mock.calls("open_external") === 1);
    assert.deepEqual(await page.evaluate(() => window.__mock.log.filter((c) => c.name === "open_external").map((c) => c.args)), [
      { url: "https://example.test/news" },
    ]);
    await body.getByText("notes").click({ button: "middle" });
    assert.equal(page.url(), start);
    assert.equal(opened.context.pages().length, 1);

    // Opening the third leaves the second folded; its filtered link leads nowhere.
    await page.getByTestId("anno-card").nth(2).getByTestId("anno-toggle").click();
    assert.deepEqual((await cardStates(page)).map((c) => c.open), [true, false, true]);
    assert.equal(await page.getByTestId("anno-card").nth(2).getByText("old").getAttribute("href"), "");
    assert.equal(await page.getByTestId("anno-card").nth(2).getByTestId("anno-toggle").textContent(), "Collapse");
    await screenshot(page, "announcements-light", { fullPage: true });
    // Code blocks keep their dark colours in the dark theme.
    await page.getByRole("button", { name: "Switch to dark" }).click();
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    assert.equal(await code.evaluate((el) => getComputedStyle(el.closest("pre")).backgroundColor), "rgb(40, 44, 52)");
    await screenshot(page, "announcements-dark", { fullPage: true });

    // Leaving and coming back starts folded again, with a fetch of its own.
    await nav(page, "Logs");
    const fetched = await page.evaluate(() => window.__mock.calls("fetch_anno"));
    await nav(page, "Announcements");
    await page.getByTestId("anno-card").nth(2).waitFor();
    assert.deepEqual((await cardStates(page)).map((c) => c.open), [true, false, false]);
    assert.equal(await page.evaluate(() => window.__mock.calls("fetch_anno")), fetched + 1);
    await cleanEnd(opened);
  });

  // Its chunk holds the Markdown and highlighting libraries: fetched once signed in, run only
  // when the view is first opened (the import that runs it links the view's style sheet first).
  it("is fetched ahead once signed in and runs only when first opened", async () => {
    const opened = await openPage(browser, { dist: "dist", storage: { "velquarrine:onboarded": "true" }, commands: COMMANDS });
    const { page, served } = opened;
    await page.getByTestId("sidebar").waitFor();
    const chunk = (p) => /^\/assets\/AnnouncementsView-[\w-]{8}\.js$/.test(p);
    await until(page, () => served.some(chunk));
    // Fetched in full by the page, which has then gone round its loop: a module that ran on
    // arrival would have linked its style sheet by now.
    await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => /\/AnnouncementsView-[\w-]{8}\.js$/.test(e.name) && e.responseEnd > 0));
    const styled = () => page.evaluate(() => [...document.querySelectorAll("link[rel=stylesheet]")].some((l) => /AnnouncementsView-/.test(l.href)));
    await quiet(page);
    assert.equal(await styled(), false, "the view's module has not run");

    await nav(page, "Announcements");
    await page.getByTestId("anno-card").nth(2).waitFor();
    assert.equal(await styled(), true);
    assert.equal(served.filter(chunk).length, 1, "not fetched again");
    await cleanEnd(opened);
  });

  it("shows the empty card without a count when the list cannot be fetched", async () => {
    const opened = await openAnnouncements({ fetch_anno: { error: "CODE:500:busy" } }, { storage: { "velquarrine:onboarded": "true", "velquarrine:theme": "dark" } });
    const { page } = opened;
    await page.waitForFunction(() => window.__mock.calls("fetch_anno") > 0);
    await page.getByTestId("anno-empty").getByText("No announcements").waitFor();
    assert.equal(await page.getByTestId("anno-count").count(), 0);
    assert.equal(await page.getByTestId("anno-card").count(), 0);
    assert.equal(await page.locator("[data-sonner-toast]").count(), 0);
    await cleanEnd(opened);
  });
});
