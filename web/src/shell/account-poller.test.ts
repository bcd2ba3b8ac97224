import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { manualVisibility } from "./visibility";
import { KEYS } from "../lib/storage";
import { AccountPoller, type AccountSource } from "./account-poller";
import type { PcAlert, UserInfo } from "./records";

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

function memoryStorage(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  return { map, getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
}

const user = (name: string) => ({ username: name }) as UserInfo;

function source(over: Partial<Record<keyof AccountSource, Mock>> = {}) {
  const base = {
    refresh_userinfo: vi.fn<AccountSource["refresh_userinfo"]>(async () => user("a@b.c")),
    fetch_online: vi.fn<AccountSource["fetch_online"]>(async () => ({ HK: { text: "busy", color: "red" } })),
    fetch_anno: vi.fn<AccountSource["fetch_anno"]>(async () => [{ date: "2025-01-01", markdown: "# hi" }]),
    fetch_pc_alert: vi.fn<AccountSource["fetch_pc_alert"]>(async (): Promise<PcAlert> => ({ show: false, title: null, content: null })),
  };
  return { ...base, ...over } as typeof base;
}

describe("account poller", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] }));
  afterEach(() => vi.useRealTimers());

  it("fetches account, announcements and alert when enabled, the account every 60 s, and keeps data when disabled", async () => {
    const src = source();
    const poller = new AccountPoller(src, memoryStorage(), () => {});
    poller.setEnabled(true);
    await flush();
    expect([src.refresh_userinfo, src.fetch_anno, src.fetch_pc_alert].map((f) => f.mock.calls.length)).toEqual([1, 1, 1]);
    expect(src.fetch_online).not.toHaveBeenCalled();
    vi.advanceTimersByTime(60_000);
    expect(src.refresh_userinfo).toHaveBeenCalledTimes(2);
    poller.setEnabled(false);
    vi.advanceTimersByTime(180_000);
    expect(src.refresh_userinfo).toHaveBeenCalledTimes(2);
    await flush();
    expect(poller.snapshot.user?.username).toBe("a@b.c");
    expect(poller.snapshot.annos).toHaveLength(1);
    poller.setEnabled(true);
    await flush();
    expect(src.fetch_anno).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["CODE:401:expired", { authError: { kind: "auth401" }, error: null }],
    ["CODE:403:禁用", { authError: { kind: "auth403", message: "禁用" }, error: null }],
    ["CODE:500:服务器解析错误", { authError: null, error: "CODE:500:服务器解析错误" }],
    ["网络连接异常", { authError: null, error: "网络连接异常" }],
    ["mihomo is not ready", { authError: null, error: "mihomo is not ready" }],
  ])("sorts a failed refresh %j and keeps the last user", async (text, expected) => {
    const src = source();
    const poller = new AccountPoller(src, memoryStorage(), () => {});
    await poller.refresh();
    src.refresh_userinfo.mockRejectedValueOnce(text);
    await poller.refresh();
    expect(poller.snapshot).toMatchObject({ ...expected, loading: false });
    expect(poller.snapshot.user?.username).toBe("a@b.c");
  });

  it("clears the authorisation error when the next refresh starts", async () => {
    const src = source({ refresh_userinfo: vi.fn().mockRejectedValue("CODE:403:off") });
    const seen: unknown[] = [];
    const poller = new AccountPoller(src, memoryStorage(), (s) => seen.push(s.authError));
    await poller.refresh();
    seen.length = 0;
    await poller.refresh();
    expect(seen[0]).toBeNull();
    expect(seen.at(-1)).toEqual({ kind: "auth403", message: "off" });
  });

  it("leaves online and announcements in place when their fetch fails", async () => {
    const src = source();
    const poller = new AccountPoller(src, memoryStorage(), () => {});
    await poller.refreshOnline();
    await poller.refreshAnnos();
    src.fetch_online.mockRejectedValueOnce("x");
    src.fetch_anno.mockRejectedValueOnce("y");
    await poller.refreshOnline();
    await poller.refreshAnnos();
    expect(Object.keys(poller.snapshot.online!)).toEqual(["HK"]);
    expect(poller.snapshot.annos).toHaveLength(1);
  });

  it.each([
    ["shown", { show: true, title: "Maintenance", content: "<b>x</b>" }, null, true],
    ["not shown when show is false", { show: false, title: "Maintenance", content: null }, null, false],
    ["not shown with an empty title", { show: true, title: "", content: "x" }, null, false],
    ["not shown with a null title", { show: true, title: null, content: "x" }, null, false],
    ["not shown when the title was dismissed", { show: true, title: "Maintenance", content: "x" }, "Maintenance", false],
    ["shown when another title was dismissed", { show: true, title: "Maintenance", content: "x" }, "Older", true],
  ] as const)("service alert %s", async (_name, alert, seen, offered) => {
    const src = source({ fetch_pc_alert: vi.fn().mockResolvedValue(alert) });
    const storage = memoryStorage(seen === null ? {} : { [KEYS.seenAlert]: seen });
    const poller = new AccountPoller(src, storage, () => {});
    await poller.refreshPcAlert();
    expect(poller.snapshot.pcAlert).toEqual(offered ? alert : null);
  });

  it("keeps the shown alert when a later fetch fails or offers nothing", async () => {
    const alert = { show: true, title: "A", content: null };
    const src = source({ fetch_pc_alert: vi.fn().mockResolvedValueOnce(alert).mockRejectedValueOnce("x").mockResolvedValueOnce({ show: false, title: "B", content: null }) });
    const poller = new AccountPoller(src, memoryStorage(), () => {});
    for (let i = 0; i < 3; i++) await poller.refreshPcAlert();
    expect(poller.snapshot.pcAlert).toEqual(alert);
  });

  it("remembers a dismissed title so only a different alert shows again", async () => {
    const storage = memoryStorage();
    const src = source({ fetch_pc_alert: vi.fn() });
    const poller = new AccountPoller(src, storage, () => {});
    const offer = async (title: string) => {
      src.fetch_pc_alert.mockResolvedValueOnce({ show: true, title, content: null });
      await poller.refreshPcAlert();
      return poller.snapshot.pcAlert?.title ?? null;
    };
    expect(await offer("A")).toBe("A");
    poller.dismissAlert();
    expect(storage.map.get(KEYS.seenAlert)).toBe("A");
    expect(await offer("A")).toBeNull();
    expect(await offer("B")).toBe("B");
    poller.dismissAlert();
    expect(await offer("A")).toBe("A");
  });

  it.each([
    ["CODE:401:expired", { kind: "auth401" }],
    ["CODE:403:off", { kind: "auth403", message: "off" }],
    ["Updater does not have any endpoints set.", null],
    ["", null],
  ])("an update check error %j sets the authorisation error %j", (text, expected) => {
    const poller = new AccountPoller(source(), memoryStorage(), () => {});
    poller.reportUpdateCheckError(text);
    expect(poller.snapshot.authError).toEqual(expected);
  });

  it.each([
    // name, rests while hidden, refreshes counted: after 3 min hidden, at the show, 1 min later
    ["a view's poller", true, [1, 2, 3]],
    ["the shell's poller", false, [4, 4, 5]],
  ] as const)("%s while the page is hidden", async (_name, rests, counts) => {
    const src = source();
    const visibility = manualVisibility();
    const poller = new AccountPoller(src, memoryStorage(), () => {}, rests ? visibility : null);
    poller.setEnabled(true);
    visibility.set(false);
    vi.advanceTimersByTime(180_000);
    const seen = [src.refresh_userinfo.mock.calls.length];
    visibility.set(true);
    seen.push(src.refresh_userinfo.mock.calls.length);
    vi.advanceTimersByTime(60_000);
    seen.push(src.refresh_userinfo.mock.calls.length);
    expect(seen).toEqual(counts);
    // Announcements and the alert come only with enabling, never with showing.
    expect(src.fetch_anno).toHaveBeenCalledTimes(1);
    // Disabled, it stays quiet whatever the page does.
    poller.setEnabled(false);
    visibility.set(false);
    visibility.set(true);
    vi.advanceTimersByTime(120_000);
    expect(src.refresh_userinfo).toHaveBeenCalledTimes(counts[2]);
  });

  it("tells no one of a refresh that finds nothing new, and keeps the held objects", async () => {
    const src = source();
    const told: unknown[] = [];
    const poller = new AccountPoller(src, memoryStorage(), (s) => told.push(s));
    poller.setEnabled(true);
    await poller.refreshOnline();
    await flush();
    const { user: held, online, annos } = poller.snapshot;
    const before = told.length;
    vi.advanceTimersByTime(60_000);
    await flush();
    await poller.refreshOnline();
    expect(src.refresh_userinfo).toHaveBeenCalledTimes(2);
    expect(told).toHaveLength(before);
    expect(poller.snapshot.loading).toBe(false);
    expect([poller.snapshot.user, poller.snapshot.online, poller.snapshot.annos]).toEqual([held, online, annos]);
    expect(poller.snapshot.user).toBe(held);
    expect(poller.snapshot.online).toBe(online);

    // A changed account is told once, with loading settled.
    src.refresh_userinfo.mockResolvedValueOnce(user("new@b.c"));
    vi.advanceTimersByTime(60_000);
    await flush();
    expect(told).toHaveLength(before + 1);
    expect(told.at(-1)).toMatchObject({ user: { username: "new@b.c" }, loading: false });
  });

  it("publishes nothing after it is disposed", async () => {
    let release: (u: UserInfo) => void = () => {};
    const src = source({ refresh_userinfo: vi.fn(() => new Promise<UserInfo>((r) => (release = r))) });
    const changes: unknown[] = [];
    const poller = new AccountPoller(src, memoryStorage(), (s) => changes.push(s));
    const pending = poller.refresh();
    poller.dispose();
    const before = changes.length;
    release(user("late"));
    await pending;
    expect(changes).toHaveLength(before);
  });
});
