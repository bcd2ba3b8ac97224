// Browser tests of the interface: Debian's Chromium driven by playwright-core, the page served
// from a build folder by the test itself, and the program's command channel played by a mock put
// into the page before its scripts run. Every request outside the served origin is refused and
// recorded, so nothing leaves the machine.
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { pagePolicy, programContract } from "../contract.mjs";

export const WEB_DIR = fileURLToPath(new URL("../..", import.meta.url));
// Never contacted: the route below answers every request for it.
export const ORIGIN = "http://127.0.0.1:9";
const CONTROLLER = "http://127.0.0.1:4788";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

// The program's own content policy (from its build), with the hashes of the page's inline scripts.
const PROGRAM_POLICY = programContract().contentPolicy;

export function contentPolicy(html) {
  return pagePolicy(PROGRAM_POLICY, html);
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.VELQ_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
  });
}

// Runs in the page before any of its scripts.
function mockBridge({ storage, commands, refuseClipboard }) {
  for (const [key, value] of Object.entries(storage ?? {})) localStorage.setItem(key, value);
  const table = new Map(Object.entries(commands ?? {}));
  const held = new Map();
  const listeners = new Map();
  const log = [];
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    violations.push(`${e.effectiveDirective} ${e.blockedURI} ${e.sample}`),
  );
  if (refuseClipboard) {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException("Document is not focused."));
    document.execCommand = () => false;
  }
  function invoke(name, args) {
    log.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
    const entry = table.get(name);
    if (!entry) return Promise.reject(`Command ${name} not found`);
    if (entry.hold) {
      return new Promise((resolve, reject) => {
        if (!held.has(name)) held.set(name, []);
        held.get(name).push({ resolve, reject });
      });
    }
    if ("error" in entry) return Promise.reject(entry.error);
    return Promise.resolve(JSON.parse(JSON.stringify(entry.value ?? null)));
  }
  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return Promise.resolve(() => {
      listeners.get(event)?.delete(handler);
      return Promise.resolve();
    });
  }
  Object.defineProperty(window, "velquarrine", { value: Object.freeze({ invoke, listen }) });
  window.__mock = {
    log,
    violations,
    set: (name, entry) => table.set(name, entry),
    emit: (event, payload) => [...(listeners.get(event) ?? [])].forEach((h) => h({ event, id: 0, payload })),
    release: (name, outcome) => {
      const waiting = held.get(name) ?? [];
      held.delete(name);
      for (const w of waiting) "error" in outcome ? w.reject(outcome.error) : w.resolve(outcome.value ?? null);
    },
    calls: (name) => log.filter((c) => c.name === name).length,
    listeners: (event) => listeners.get(event)?.size ?? 0,
  };
}

// `controller` answers the page's own requests to the core's controller in place of the core
// (given the route); without it they are refused and recorded like any other.
// `viewport` defaults to a roomy 1024 x 720; DEFAULT_WINDOW is the program's own window size.
// `hold` (a pattern of paths) keeps those files from the page until the test calls `release()`.
export const DEFAULT_WINDOW = { width: 900, height: 640 };

// `clock` puts the page's timers on a clock the test holds (`page.clock`): time flows as usual
// until the test runs it on with `page.clock.runFor`, which fires every timer due meanwhile.
export async function openPage(browser, { dist = "dist", hash = "", locale = "en-US", storage, commands, refuseClipboard = false, colorScheme = "light", reducedMotion = "no-preference", viewport = { width: 1024, height: 720 }, controller, hold, clock = false } = {}) {
  const root = join(WEB_DIR, dist);
  const context = await browser.newContext({ locale, colorScheme, reducedMotion, viewport });
  if (clock) await context.clock.install();
  const blocked = [];
  const served = [];
  let release = () => {};
  const released = new Promise((resolve) => (release = resolve));
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (controller && url.origin === CONTROLLER) return controller(route);
    if (url.origin !== ORIGIN) {
      blocked.push(url.href);
      return route.abort("blockedbyclient");
    }
    const path = url.pathname === "/" ? "/index.html" : decodeURIComponent(url.pathname);
    if (hold?.test(path)) await released;
    const file = normalize(join(root, path));
    let body;
    try {
      if (!file.startsWith(root)) throw new Error("outside");
      body = await readFile(file);
    } catch {
      body = await readFile(join(root, "index.html"));
    }
    served.push(path);
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers = { "content-type": type };
    if (type.startsWith("text/html")) headers["content-security-policy"] = contentPolicy(body.toString("utf8"));
    return route.fulfill({ status: 200, headers, body });
  });
  await context.addInitScript(mockBridge, { storage, commands, refuseClipboard });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${ORIGIN}/index.html${hash ? `#${hash}` : ""}`);
  return { context, page, blocked, served, errors, release };
}

// What must hold after every browser test: nothing refused by the policy, nothing left the origin.
// `allow` names refusals a test expects (hostile markup reports its inline attributes when parsed).
export async function cleanEnd(opened, { allow = [] } = {}) {
  const violations = (await opened.page.evaluate(() => window.__mock.violations)).filter((v) => !allow.some((re) => re.test(v)));
  assert.deepStrictEqual(violations, [], "content policy violations");
  assert.deepStrictEqual(opened.blocked, [], "requests outside the app");
  assert.deepStrictEqual(opened.errors, [], "page errors");
  await opened.context.close();
}

export const STATUS_COMMANDS = {
  is_running: { value: false },
  is_auto_launch_enabled: { value: false },
  get_app_config: { value: { proxyMode: "smart" } },
};

// A signed-in shell with nothing to show: no notices, no alert, no update.
export const signedInCommands = (user) => ({
  ...STATUS_COMMANDS,
  me: { value: user },
  refresh_userinfo: { value: user },
  fetch_anno: { value: [] },
  fetch_online: { value: {} },
  fetch_pc_alert: { value: { show: false, title: null, content: null } },
  get_update_platform: { value: "windows-amd64" },
  fetch_pc_update: { value: { update: false } },
  open_external: { value: null },
});

// Screenshots for people to look at, beside the program canary's, in the build folder.
export const SCREENS_DIR = process.env.VELQ_SCREENS ?? join(WEB_DIR, "..", "build", "screens");

export async function screenshot(page, name, { fullPage = false } = {}) {
  await mkdir(SCREENS_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENS_DIR, `${name}.png`), fullPage });
}

// Resolves once nothing on the page is moving: every transition and every animation that ends has
// ended. Endless ones (a spinner without reduced motion) never end and are left out. A reading of
// colours or sizes taken before this may catch a value half-way.
export async function settled(page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity),
  );
}

// Resolves once the page has gone round its event loop `frames` times and then run a task: what
// the test's last action queued (answers, renders, effects, events) has run by then. A check that
// something did not happen waits for this, never for a length of time.
export async function quiet(page, frames = 2) {
  await page.evaluate(
    (n) =>
      new Promise((done) => {
        const frame = (left) => (left === 0 ? setTimeout(done, 0) : requestAnimationFrame(() => frame(left - 1)));
        frame(n);
      }),
    frames,
  );
}

// Resolves once `holds()` (a test-side reading, such as the requests served) is true, looking again
// after each frame of the page.
export async function until(page, holds) {
  while (!holds()) await quiet(page, 1);
}
