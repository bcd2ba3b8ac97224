import { describe, expect, it, vi } from "vitest";
import type { PcUpdate, UpdatePlatform } from "../shell/records";
import { INITIAL_UPDATE_STATE, offersPlatformRetry, pick_download_url, update_check_store, type UpdateAdapters } from "./update-store";
import { bindUpdates } from "./use-update-check";

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

function notice(over: Partial<PcUpdate> = {}): PcUpdate {
  return { update: true, desc: null, pc: null, mac: null, "mac-intel": null, download: null, ...over };
}

describe("pick_download_url", () => {
  it.each([
    ["scheme in capitals, kept as written", "HTTPS://Dl.Example.test/Setup.exe", "HTTPS://Dl.Example.test/Setup.exe"],
    ["plain https address", "https://dl.example.test/v3/setup.exe?x=1#top", "https://dl.example.test/v3/setup.exe?x=1#top"],
    ["http scheme", "http://dl.example.test/setup.exe", null],
    ["user and password", "https://user:password@dl.example.test/", null],
    ["user name only", "https://user@dl.example.test/", null],
    ["password only", "https://:secret@dl.example.test/", null],
    ["a space inside", "https://dl.example.test/set up.exe", null],
    ["a leading blank", " https://dl.example.test/", null],
    ["a trailing newline", "https://dl.example.test/\n", null],
    ["a tab", "https://dl.example.test/\tx", null],
    ["a C1 control", "https://dl.example.test/\u0085", null],
    ["a DEL", "https://dl.example.test/\u007f", null],
    ["a backslash in the path", "https://dl.example.test\\setup.exe", null],
    ["a backslash right after the scheme", "https://\\dl.example.test/", null],
    ["nothing before the path", "https:///setup.exe", null],
    ["nothing but the scheme", "https://", null],
    ["a query where the host belongs", "https://?dl.example.test", null],
    ["not an address", "https://exa mple", null],
    ["an unparsable host", "https://[::1/", null],
    ["another scheme", "ftp://dl.example.test/", null],
    ["scheme-relative", "//dl.example.test/", null],
  ])("%s", (_, pc, expected) => {
    expect(pick_download_url(notice({ pc }), "windows-amd64")).toBe(expected);
  });

  it.each<[string, PcUpdate | null, UpdatePlatform | null, string | null]>([
    ["Apple silicon takes mac", notice({ pc: "https://a.test/w", mac: "https://a.test/m", "mac-intel": "https://a.test/i" }), "macos-arm64", "https://a.test/m"],
    ["Intel Mac takes mac-intel", notice({ pc: "https://a.test/w", mac: "https://a.test/m", "mac-intel": "https://a.test/i" }), "macos-amd64", "https://a.test/i"],
    ["unsupported platform", notice({ pc: "https://a.test/w", download: "https://a.test/d" }), "unsupported", null],
    ["platform not known yet", notice({ pc: "https://a.test/w" }), null, null],
    ["no newer version", notice({ update: false, pc: "https://a.test/w" }), "windows-amd64", null],
    ["update given as text", { ...notice({ pc: "https://a.test/w" }), update: "true" as unknown as boolean }, "windows-amd64", null],
    ["field missing for the platform", notice({ mac: "https://a.test/m" }), "windows-amd64", null],
    ["no answer", null, "windows-amd64", null],
  ])("%s", (_, answer, platform, expected) => {
    expect(pick_download_url(answer, platform)).toBe(expected);
  });
});

// Adapters whose answers the test releases one by one.
function controlled() {
  const pending: Record<"platform" | "update" | "open", { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]> = {
    platform: [],
    update: [],
    open: [],
  };
  const wait = (kind: keyof typeof pending) => new Promise<unknown>((resolve, reject) => pending[kind].push({ resolve, reject }));
  const adapters = {
    getPlatform: vi.fn(() => wait("platform")),
    fetchUpdate: vi.fn(() => wait("update")),
    openUrl: vi.fn((_url: string) => wait("open")),
  } satisfies UpdateAdapters;
  const next = (kind: keyof typeof pending) => {
    const p = pending[kind].shift();
    if (!p) throw new Error(`nothing waiting for ${kind}`);
    return p;
  };
  return { adapters, next };
}

async function activeStore(platform: UpdatePlatform = "windows-amd64", answer: unknown = notice({ pc: "https://dl.example.test/setup.exe" })) {
  const c = controlled();
  const store = update_check_store(c.adapters);
  store.setActive(true);
  c.next("platform").resolve(platform);
  c.next("update").resolve(answer);
  await flush();
  return { ...c, store };
}

describe("update check store", () => {
  it("detects the platform and checks on activation, and opens the dialog for an update", async () => {
    const { store, adapters } = await activeStore();
    expect(adapters.getPlatform).toHaveBeenCalledTimes(1);
    expect(adapters.fetchUpdate).toHaveBeenCalledTimes(1);
    expect(store.get()).toMatchObject({ platform: "windows-amd64", checking: false, checkError: null, dialogOpen: true });
  });

  it("is inert while inactive", async () => {
    const c = controlled();
    const store = update_check_store(c.adapters);
    await store.check();
    await store.retryPlatform();
    await store.openDownload();
    expect([c.adapters.getPlatform, c.adapters.fetchUpdate, c.adapters.openUrl].map((f) => f.mock.calls.length)).toEqual([0, 0, 0]);
    expect(store.get()).toBe(INITIAL_UPDATE_STATE);
  });

  it("drops a check answer that arrives after deactivation, back at the initial record", async () => {
    const c = controlled();
    const store = update_check_store(c.adapters);
    store.setActive(true);
    c.next("platform").resolve("windows-amd64");
    await flush();
    expect(store.get().checking).toBe(true);
    store.setActive(false);
    expect(store.get()).toEqual(INITIAL_UPDATE_STATE);
    const changes = vi.fn();
    store.subscribe(changes);
    c.next("update").resolve(notice({ pc: "https://dl.example.test/" }));
    await flush();
    expect(changes).not.toHaveBeenCalled();
    expect(store.get()).toEqual(INITIAL_UPDATE_STATE);
  });

  it("drops a late answer of an earlier activation after signing in again", async () => {
    const c = controlled();
    const store = update_check_store(c.adapters);
    store.setActive(true);
    store.setActive(false);
    store.setActive(true);
    const [oldPlatform, newPlatform] = [c.next("platform"), c.next("platform")];
    const [oldCheck, newCheck] = [c.next("update"), c.next("update")];
    oldPlatform.resolve("macos-arm64");
    oldCheck.resolve(notice({ update: true, mac: "https://old.test/" }));
    await flush();
    expect(store.get()).toMatchObject({ platform: null, platformLoading: true, checking: true, pcUpdate: null });
    newPlatform.resolve("windows-amd64");
    newCheck.resolve(notice({ update: false }));
    await flush();
    expect(store.get()).toMatchObject({ platform: "windows-amd64", checking: false, dialogOpen: false });
  });

  it("keeps the dialog shut when Later was pressed while the check ran, and opens it on the next check", async () => {
    const { store, next } = await activeStore("windows-amd64", notice({ update: false }));
    void store.check();
    store.dismiss();
    next("update").resolve(notice({ pc: "https://dl.example.test/" }));
    await flush();
    expect(store.get()).toMatchObject({ pcUpdate: { update: true }, dialogOpen: false });
    void store.check();
    next("update").resolve(notice({ pc: "https://dl.example.test/" }));
    await flush();
    expect(store.get().dialogOpen).toBe(true);
  });

  it("only the latest of two overlapping checks applies", async () => {
    const { store, next } = await activeStore("windows-amd64", notice({ update: false }));
    void store.check();
    void store.check();
    const [first, second] = [next("update"), next("update")];
    second.resolve(notice({ update: false }));
    first.reject("CODE:500:late");
    await flush();
    expect(store.get()).toMatchObject({ checkError: null, pcUpdate: { update: false } });
  });

  it.each([
    ["an array", []],
    ["null", null],
    ["update as text", { update: "true" }],
    ["a number", 3],
  ])("an update answer of %s is a check error", async (_, answer) => {
    const { store } = await activeStore("windows-amd64", answer);
    expect(store.get()).toMatchObject({ checkError: "Error: Invalid update response", pcUpdate: null, checking: false });
  });

  it("a failed check keeps the dialog as it was and the rejection text as it came", async () => {
    const { store, next } = await activeStore();
    void store.check();
    next("update").reject("CODE:401:登录已过期");
    await flush();
    expect(store.get()).toMatchObject({ checkError: "CODE:401:登录已过期", pcUpdate: null, dialogOpen: true });
  });

  it.each([
    ["a value outside the four", "linux-amd64", "Error: Invalid update platform response"],
    ["the wrapper's own error", new Error("Unable to identify the update platform"), "Error: Unable to identify the update platform"],
  ])("platform detection fails on %s", async (_, outcome, text) => {
    const c = controlled();
    const store = update_check_store(c.adapters);
    store.setActive(true);
    const p = c.next("platform");
    if (outcome instanceof Error) p.reject(outcome);
    else p.resolve(outcome);
    await flush();
    expect(store.get()).toMatchObject({ platform: null, platformLoading: false, platformError: text });
  });

  it("opens the address exactly as written and closes the dialog on success", async () => {
    const url = "HTTPS://Dl.Example.test/Setup.exe";
    const { store, adapters, next } = await activeStore("windows-amd64", notice({ pc: url }));
    void store.openDownload();
    expect(store.get().opening).toBe(true);
    void store.openDownload();
    expect(adapters.openUrl.mock.calls).toEqual([[url]]);
    next("open").resolve(null);
    await flush();
    expect(store.get()).toMatchObject({ opening: false, openError: null, dialogOpen: false });
  });

  it("a failed opening keeps the dialog open with the error", async () => {
    const { store, next } = await activeStore();
    void store.openDownload();
    next("open").reject("no handler for the address");
    await flush();
    expect(store.get()).toMatchObject({ opening: false, openError: "no handler for the address", dialogOpen: true });
  });

  it("an opening overtaken by a new check neither closes the dialog nor shows its error", async () => {
    const { store, next } = await activeStore();
    void store.openDownload();
    void store.check();
    next("open").resolve(null);
    await flush();
    expect(store.get()).toMatchObject({ opening: false, dialogOpen: true });
    next("update").resolve(notice({ pc: "https://dl.example.test/" }));
    await flush();
    void store.openDownload();
    void store.retryPlatform();
    next("open").reject("refused");
    await flush();
    expect(store.get()).toMatchObject({ opening: false, openError: null });
  });

  it("a Later pressed while the page opens keeps the dialog closed", async () => {
    const { store, next } = await activeStore();
    void store.openDownload();
    store.dismiss();
    next("open").resolve(null);
    await flush();
    expect(store.get()).toMatchObject({ opening: false, dialogOpen: false });
  });

  it("does not open while an error of the check is shown or no clean address exists", async () => {
    const bad = await activeStore("windows-amd64", notice({ pc: "http://dl.example.test/" }));
    await bad.store.openDownload();
    expect(bad.adapters.openUrl).not.toHaveBeenCalled();
    const failed = await activeStore("windows-amd64", []);
    await failed.store.openDownload();
    expect(failed.adapters.openUrl).not.toHaveBeenCalled();
  });

  it("the binding offers no address while the check or the detection is unsettled", () => {
    const ready = { ...INITIAL_UPDATE_STATE, platform: "windows-amd64" as const, pcUpdate: notice({ pc: "https://a.test/" }) };
    const ops = { check: async () => {}, retryPlatform: async () => {}, openDownload: async () => {}, dismiss: () => {} };
    expect(bindUpdates(ready, ops).downloadUrl).toBe("https://a.test/");
    for (const unsettled of [{ checking: true }, { checkError: "x" }, { platformLoading: true }, { platformError: "x" }]) {
      expect(bindUpdates({ ...ready, ...unsettled }, ops).downloadUrl).toBe(null);
    }
  });
});

describe("offersPlatformRetry", () => {
  it.each([
    ["a failed detection", { platformError: "Error: Unable to identify the update platform" }, true],
    ["the answer unsupported (Linux)", { platform: "unsupported" as const }, false],
    ["a known platform", { platform: "windows-amd64" as const }, false],
    ["while detecting", { platformLoading: true }, false],
  ])("%s: %j", (_name, over, expected) => {
    expect(offersPlatformRetry({ ...INITIAL_UPDATE_STATE, ...over })).toBe(expected);
  });
});
