import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { cleanEnd, launch, openPage, quiet, screenshot, settled } from "./harness.mjs";

let browser;
before(async () => (browser = await launch()));
after(() => browser.close());

const argsOf = (page, name) => page.evaluate((n) => window.__mock.log.filter((c) => c.name === n).map((c) => c.args), name);
const SEEN = "velquarrine:seen-alert-title";
// Parsing hostile markup in the page reports its inline attributes to the policy, which refuses
// them; the sanitised result carries none (checked below by inserting it again).
const PARSE_REPORTS = [/^(script|style)-src-attr inline $/];

async function reinsertedCleanly(page, locator) {
  const before = await page.evaluate(() => window.__mock.violations.length);
  await locator.evaluate((el) => {
    const copy = document.createElement("div");
    copy.innerHTML = el.innerHTML;
    document.body.append(copy);
  });
  await quiet(page);
  return (await page.evaluate(() => window.__mock.violations.length)) === before;
}

const ACCOUNT = {
  refresh_userinfo: { value: { username: "user@example.test", class: 1, class_expire: "", traffic: { total: 0, used: 0 } } },
  fetch_anno: { value: [] },
  get_update_platform: { value: "windows-amd64" },
  fetch_pc_update: { value: { update: false } },
  open_external: { value: null },
};

const HOSTILE =
  '<p style="color:red">Service <b>maintenance</b> tonight</p>' +
  '<img src=x onerror="window.__ran = (window.__ran || 0) + 1">' +
  "<script>window.__ran = (window.__ran || 0) + 1</script>" +
  '<iframe src="javascript:parent.__ran=1"></iframe><form action="https://evil.test/"><input name="q"></form>' +
  '<ul><li onclick="window.__ran=1">one</li><li>two</li></ul>' +
  '<a href="javascript:window.__ran=1">bad link</a> <a href="https://status.example.test/now" target="_top">status page</a>';

function alertOf(title, content = "<p>x</p>") {
  return { fetch_pc_alert: { value: { show: true, title, content } } };
}

describe("service alert and update notices", () => {
  it("shows an alert body's formatting and runs nothing of it; links go to the system browser", async () => {
    const opened = await openPage(browser, { dist: "dist-harness", hash: "notices", commands: { ...ACCOUNT, ...alertOf("Maintenance", HOSTILE) } });
    const { page, served } = opened;
    const body = page.getByTestId("alert-body");
    await body.waitFor();
    await quiet(page);
    assert.equal(await page.evaluate(() => window.__ran), undefined, "nothing ran");
    assert.equal(await body.locator("b").textContent(), "maintenance");
    assert.equal(await body.locator("b").evaluate((b) => getComputedStyle(b).fontWeight), "700");
    assert.equal(await body.locator("ul").evaluate((ul) => getComputedStyle(ul).listStyleType), "disc");
    assert.equal(await body.locator("img, script, iframe, form, input, style").count(), 0);
    assert.deepEqual(
      await body.evaluate((el) => [...el.querySelectorAll("*")].flatMap((n) => [...n.attributes].map((a) => `${n.tagName}:${a.name}`))),
      ["A:href"],
      "only the web link keeps an attribute",
    );
    assert.ok(!served.includes("/x"), "the removed image asked for nothing");
    assert.ok(await reinsertedCleanly(page, body), "the sanitised markup meets the content policy");

    await body.getByText("bad link").click();
    await body.getByText("status page").click();
    await page.waitForFunction(() => window.__mock.calls("open_external") === 1);
    assert.deepEqual(await argsOf(page, "open_external"), [{ url: "https://status.example.test/now" }]);
    assert.equal(page.url().split("#")[0], "http://127.0.0.1:9/index.html", "the main window stays");
    assert.equal(await page.getByTestId("alert-dialog").isVisible(), true);

    await page.getByTestId("alert-ok").click();
    await page.getByTestId("alert-dialog").waitFor({ state: "detached" });
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), SEEN), "Maintenance");
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    await cleanEnd(opened, { allow: PARSE_REPORTS });
  });

  it("does not offer a title the user has seen, and offers a new one", async () => {
    const seen = await openPage(browser, {
      dist: "dist-harness",
      hash: "notices",
      storage: { [SEEN]: "Maintenance" },
      commands: { ...ACCOUNT, ...alertOf("Maintenance") },
    });
    await seen.page.waitForFunction(() => window.__mock.calls("fetch_pc_alert") === 1);
    await quiet(seen.page);
    assert.equal(await seen.page.getByTestId("alert-dialog").count(), 0);
    await cleanEnd(seen);

    const fresh = await openPage(browser, {
      dist: "dist-harness",
      hash: "notices",
      storage: { [SEEN]: "Maintenance" },
      commands: { ...ACCOUNT, ...alertOf("New routes") },
    });
    await fresh.page.getByTestId("alert-dialog").waitFor();
    assert.equal(await fresh.page.getByRole("alertdialog").getByRole("heading").textContent(), "New routes");
    await fresh.page.keyboard.press("Escape");
    await fresh.page.getByTestId("alert-dialog").waitFor({ state: "detached" });
    assert.equal(await fresh.page.evaluate((k) => localStorage.getItem(k), SEEN), "New routes", "any way of closing acknowledges");
    await cleanEnd(fresh);
  });

  it("shows an update's description sanitised, opens the address as written, and stays open when opening fails", async () => {
    const url = "HTTPS://Downloads.Example.test/Velquarrine-3.1.0.exe";
    const opened = await openPage(browser, {
      dist: "dist-harness",
      hash: "notices",
      commands: {
        ...ACCOUNT,
        fetch_pc_alert: { value: { show: false, title: null, content: null } },
        fetch_pc_update: { value: { update: true, pc: url, desc: HOSTILE } },
        open_external: { error: "no handler for the address" },
      },
    });
    const { page } = opened;
    const dialog = page.getByTestId("update-dialog");
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("heading").textContent(), "New version available");
    assert.equal(await page.getByTestId("update-desc").locator("b").textContent(), "maintenance");
    assert.equal(await page.getByTestId("update-desc").locator("img, script, iframe, form").count(), 0);
    await dialog.getByRole("button", { name: "Download for Windows" }).click();
    await page.getByTestId("update-open-error").waitFor();
    assert.equal(
      await page.getByTestId("update-open-error").textContent(),
      "Could not open the download page: no handler for the address. Please retry the download.",
    );
    assert.deepEqual(await argsOf(page, "open_external"), [{ url }]);
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    await screenshot(page, "update-dialog-open-failed-light");
    assert.ok(await reinsertedCleanly(page, page.getByTestId("update-desc")));
    await page.getByTestId("update-later").click();
    await dialog.waitFor({ state: "detached" });
    await cleanEnd(opened, { allow: PARSE_REPORTS });
  });

  it("refuses an address that is not clean https: the download stays disabled", async () => {
    const opened = await openPage(browser, {
      dist: "dist-harness",
      hash: "notices",
      commands: {
        ...ACCOUNT,
        fetch_pc_alert: { value: { show: false, title: null, content: null } },
        fetch_pc_update: { value: { update: true, pc: "https://user:password@downloads.example.test/setup.exe" } },
      },
    });
    const { page } = opened;
    await page.getByTestId("update-url-missing").waitFor();
    assert.equal(await page.getByTestId("update-download").isDisabled(), true);
    assert.equal(await page.getByTestId("update-check").isVisible(), true);
    await page.getByTestId("update-dialog").getByText("Download the installer in your browser, then quit the app before installing.").waitFor();
    await cleanEnd(opened);
  });

  it("leaves screenshots of the alert and the update dialog in both themes", async () => {
    const formatted = "<p>The <b>Tokyo</b> nodes move tonight:</p><ul><li>JP 01 and JP 02 from 02:00</li><li>JP 03 from 03:00</li></ul><p>Details on the <a href=\"https://status.example.test/\">status page</a>.</p>";
    for (const theme of ["light", "dark"]) {
      const alert = await openPage(browser, {
        dist: "dist-harness",
        hash: "notices",
        storage: { "velquarrine:theme": theme },
        colorScheme: theme,
        commands: { ...ACCOUNT, ...alertOf("Scheduled maintenance", formatted) },
      });
      await alert.page.getByTestId("alert-body").waitFor();
      await settled(alert.page);
      await screenshot(alert.page, `alert-${theme}`);
      await cleanEnd(alert);

      const update = await openPage(browser, {
        dist: "dist-harness",
        hash: "notices",
        storage: { "velquarrine:theme": theme },
        colorScheme: theme,
        commands: {
          ...ACCOUNT,
          fetch_pc_alert: { value: { show: false, title: null, content: null } },
          fetch_pc_update: { value: { update: true, pc: "https://downloads.example.test/setup.exe", desc: "<p><b>3.1.0</b> is out:</p><ul><li>Faster start</li><li>Group delay tests</li></ul>" } },
        },
      });
      await update.page.getByTestId("update-download").waitFor();
      await settled(update.page);
      await screenshot(update.page, `update-dialog-${theme}`);
      await cleanEnd(update);
    }
  });
});
