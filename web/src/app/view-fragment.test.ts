import { describe, expect, it } from "vitest";
import { DEFAULT_VIEW, followFragment, viewOfFragment, writeFragment, type FragmentWindow } from "./view-fragment";
import { shownView, type ViewId } from "./views";

// A page window whose history is a list of addresses; `setFromOutside` is a fragment set by the
// window's process (a new entry and a hashchange, as a browser does).
function pageWindow(href: string) {
  const target = new EventTarget();
  const entries = [href];
  const win: FragmentWindow & { entries: string[]; setFromOutside(hash: string): void } = {
    entries,
    location: {
      get href() {
        return entries[entries.length - 1];
      },
      get hash() {
        const at = this.href.indexOf("#");
        return at < 0 || at === this.href.length - 1 ? "" : this.href.slice(at);
      },
    },
    history: {
      state: { kept: true },
      replaceState(state, _unused, url) {
        expect(state).toEqual({ kept: true });
        entries[entries.length - 1] = url;
      },
    },
    addEventListener: (type, listener) => target.addEventListener(type, listener),
    removeEventListener: (type, listener) => target.removeEventListener(type, listener),
    setFromOutside(hash) {
      entries.push(entries[entries.length - 1].replace(/#.*$/, "") + hash);
      target.dispatchEvent(new Event("hashchange"));
    },
  };
  return win;
}

const PAGE = "velquarrine://localhost/index.html";

describe("viewOfFragment", () => {
  it.each<[string, ViewId | null]>([
    ["#/connect", "connect"],
    ["#/settings", "settings"],
    ["#/proxies", "proxies"],
    ["#/dashboard", "dashboard"],
    ["", null],
    ["#", null],
    ["#/", null],
    ["#settings", null],
    ["#/Settings", null],
    ["#/settings/", null],
    ["#/settings?x=1", null],
    ["#//settings", null],
    ["#/%73ettings", null],
    ["#/nothing", null],
    ["#/constructor", null],
  ])("%j names %s", (hash, view) => {
    expect(viewOfFragment(hash)).toBe(view);
  });
});

describe("the first view", () => {
  // What the shell opens on: the fragment's view if it names one the user may open now.
  const opened = (hash: string, advanced: boolean) => shownView(viewOfFragment(hash) ?? DEFAULT_VIEW, advanced);
  it.each<[string, boolean, ViewId]>([
    ["#/settings", false, "settings"],
    ["#/logs", false, "logs"],
    ["#/proxies", true, "proxies"],
    ["#/proxies", false, "connect"],
    ["#/unknown", true, "connect"],
    ["", false, "connect"],
  ])("%j with advanced mode %s opens %s", (hash, advanced, view) => {
    expect(opened(hash, advanced)).toBe(view);
  });
});

describe("the fragment kept", () => {
  it("follows the active view in place, adding no history entry", () => {
    const win = pageWindow(`${PAGE}#/connect`);
    writeFragment(win, "settings");
    expect(win.entries).toEqual([`${PAGE}#/settings`]);
    writeFragment(win, "logs");
    writeFragment(win, "logs");
    expect(win.entries).toEqual([`${PAGE}#/logs`]);

    const bare = pageWindow(PAGE);
    writeFragment(bare, "connect");
    expect(bare.entries).toEqual([PAGE]);
    writeFragment(bare, "dashboard");
    expect(bare.entries).toEqual([`${PAGE}#/dashboard`]);
  });

  it("opens the view a fragment set from outside names, and puts back one naming none", () => {
    const win = pageWindow(`${PAGE}#/connect`);
    let shown: ViewId = "connect";
    const opened: ViewId[] = [];
    const stop = followFragment(
      win,
      () => shown,
      (view) => {
        opened.push(view);
        shown = view;
      },
    );
    win.setFromOutside("#/settings");
    win.setFromOutside("#/announcements");
    expect(opened).toEqual(["settings", "announcements"]);
    win.setFromOutside("#/nothing");
    expect(opened).toEqual(["settings", "announcements"]);
    expect(win.location.hash).toBe("#/announcements");

    stop();
    win.setFromOutside("#/logs");
    expect(opened).toEqual(["settings", "announcements"]);
  });
});
