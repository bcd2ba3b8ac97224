import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppStatusPoller, deriveAppStatus, STATUS_EVENTS, type AppStatus } from "./status-poller";
import { manualVisibility } from "./visibility";

// A program whose answers the test releases one by one.
function fakeProgram() {
  type Call = { name: string; resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const calls: Call[] = [];
  const ask = (name: string) => () => new Promise<unknown>((resolve, reject) => calls.push({ name, resolve, reject }));
  const handlers = new Map<string, (p: unknown) => void>();
  const removed: string[] = [];
  const source = {
    is_running: ask("is_running"),
    get_app_config: ask("get_app_config"),
    is_auto_launch_enabled: ask("is_auto_launch_enabled"),
  };
  const listen = (event: string, cb: (p: unknown) => void) => {
    handlers.set(event, cb);
    return () => void removed.push(event);
  };
  // The call of the given command in refresh number `round` (0-based).
  const call = (name: string, round: number) => calls.filter((c) => c.name === name)[round];
  return { source, listen, calls, call, handlers, removed };
}

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

describe("app status poller", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] }));
  afterEach(() => vi.useRealTimers());

  function started(visibility = manualVisibility()) {
    const program = fakeProgram();
    let published: AppStatus | null = null;
    const poller = new AppStatusPoller(program.source, program.listen, (s) => (published = s), 2000, visibility);
    poller.start();
    return { program, poller, visibility, latest: () => published ?? poller.status };
  }

  it("asks the three commands at once, every interval, and on each of the four events", () => {
    const { program } = started();
    expect(program.calls.map((c) => c.name)).toEqual(["is_running", "get_app_config", "is_auto_launch_enabled"]);
    vi.advanceTimersByTime(2000);
    expect(program.calls).toHaveLength(6);
    for (const event of STATUS_EVENTS) program.handlers.get(event)!(null);
    expect(program.calls).toHaveLength(6 + 3 * STATUS_EVENTS.length);
  });

  it("passes on a refresh only when its answers change something, keeping the equal snapshot", async () => {
    const program = fakeProgram();
    const published: AppStatus[] = [];
    const poller = new AppStatusPoller(program.source, program.listen, (s) => published.push(s));
    poller.start();
    const answer = (round: number, running: boolean, config: object) => {
      program.call("is_running", round).resolve(running);
      program.call("get_app_config", round).resolve(config);
      program.call("is_auto_launch_enabled", round).resolve(false);
    };
    answer(0, true, { proxyMode: "global", core: { ready: true } });
    await flush();
    const settled = published.length;
    const first = published.at(-1)!;
    // Two more rounds with equal answers in new objects.
    for (const round of [1, 2]) {
      vi.advanceTimersByTime(2000);
      answer(round, true, { proxyMode: "global", core: { ready: true } });
      await flush();
    }
    expect(published).toHaveLength(settled);
    vi.advanceTimersByTime(2000);
    answer(3, true, { proxyMode: "smart", core: { ready: true } });
    await flush();
    expect(published).toHaveLength(settled + 1);
    expect(published.at(-1)!.proxyMode).toBe("smart");
    expect(published.at(-1)).not.toBe(first);
    // The next equal round publishes nothing and keeps the snapshot object the last one carried.
    const config = published.at(-1)!.config;
    vi.advanceTimersByTime(2000);
    answer(4, true, { proxyMode: "smart", core: { ready: true } });
    await flush();
    expect(published).toHaveLength(settled + 1);
    expect(poller.status.config).toBe(config);
  });

  it("applies an answer only while no later refresh has started", async () => {
    const { program, latest } = started();
    vi.advanceTimersByTime(2000); // second refresh starts before the first answers
    program.call("is_running", 0).resolve(true);
    program.call("get_app_config", 0).resolve({ proxyMode: "global" });
    await flush();
    expect(latest().running).toBe(false);
    expect(latest().config).toBeNull();
    program.call("get_app_config", 1).resolve({ proxyMode: "advanced" });
    await flush();
    expect(latest().proxyMode).toBe("advanced");
  });

  it("keeps the defaults when every refresh is overtaken by the next", async () => {
    const { program, latest } = started();
    for (let round = 0; round < 3; round++) {
      vi.advanceTimersByTime(2000);
      program.call("is_running", round).resolve(true);
      program.call("get_app_config", round).resolve({ systemProxy: true });
      program.call("is_auto_launch_enabled", round).resolve(true);
      await flush();
    }
    expect(latest()).toEqual(deriveAppStatus(null, false, null));
  });

  it("drops answers of a refresh that an event overtook", async () => {
    const { program, latest } = started();
    program.handlers.get("mihomo-status")!({ ready: true });
    program.call("get_app_config", 0).resolve({ core: { ready: false, starting: true, error: null, conflicts: [], errorId: 1 } });
    await flush();
    expect(latest().coreStarting).toBe(false);
    program.call("get_app_config", 1).resolve({ core: { ready: true, starting: false, error: null, conflicts: [], errorId: 1 } });
    await flush();
    expect(latest().running).toBe(true);
  });

  it("ignores answers of the wrong type and failures one by one", async () => {
    const { program, poller, latest } = started();
    program.call("is_running", 0).resolve("yes");
    program.call("get_app_config", 0).resolve({ holdProxy: true });
    program.call("is_auto_launch_enabled", 0).reject("registry unreadable");
    await flush();
    expect(latest()).toMatchObject({ running: false, keepAlive: true, autoLaunch: false });
    const second = poller.refresh();
    program.call("is_running", 1).resolve(true);
    program.call("get_app_config", 1).resolve(null);
    program.call("is_auto_launch_enabled", 1).resolve(true);
    await second;
    expect(latest()).toMatchObject({ running: true, keepAlive: true, autoLaunch: true });
  });

  it("resolves a refresh once all three have settled, even when they fail", async () => {
    const { program, poller } = started();
    let done = false;
    void poller.refresh().then(() => (done = true));
    program.call("is_running", 1).reject("x");
    program.call("get_app_config", 1).reject("y");
    await flush();
    expect(done).toBe(false);
    program.call("is_auto_launch_enabled", 1).reject("z");
    await flush();
    expect(done).toBe(true);
  });

  it("stops its timer, removes its listeners and drops answers on their way when stopped", async () => {
    const { program, poller, latest } = started();
    poller.stop();
    expect(program.removed.sort()).toEqual([...STATUS_EVENTS].sort());
    program.call("is_running", 0).resolve(true);
    await flush();
    expect(latest().running).toBe(false);
    vi.advanceTimersByTime(10_000);
    expect(program.calls).toHaveLength(3);
    // Nor does the page's visibility wake it.
    const { program: quiet, poller: gone, visibility } = started();
    gone.stop();
    visibility.set(false);
    visibility.set(true);
    expect(quiet.calls).toHaveLength(3);
  });

  it("asks nothing while the page is hidden, and everything at once when it is shown again", () => {
    const { program, visibility } = started();
    expect(program.calls).toHaveLength(3);
    visibility.set(false);
    vi.advanceTimersByTime(60_000);
    for (const event of STATUS_EVENTS) program.handlers.get(event)!(null);
    expect(program.calls).toHaveLength(3);
    visibility.set(true);
    expect(program.calls).toHaveLength(6);
    vi.advanceTimersByTime(2000);
    expect(program.calls).toHaveLength(9);
    program.handlers.get("connection-changed")!(true);
    expect(program.calls).toHaveLength(12);
  });

  it("created hidden, asks once for what the page will show and then rests until shown", () => {
    const { program, visibility } = started(manualVisibility(false));
    expect(program.calls).toHaveLength(3);
    vi.advanceTimersByTime(10_000);
    expect(program.calls).toHaveLength(3);
    visibility.set(true);
    vi.advanceTimersByTime(2000);
    expect(program.calls).toHaveLength(9);
  });
});

describe("published status", () => {
  const core = (over: object) => ({ ready: false, starting: false, error: null, conflicts: [], errorId: 0, ...over });

  it.each([
    ["no snapshot: defaults and the last is_running answer", null, true, null,
      { proxyMode: "smart", running: true, systemProxy: false, autoLaunch: false, coreError: null, currentProfile: "", config: null }],
    ["core.ready wins over is_running", { core: core({ ready: false }) }, true, null, { running: false }],
    ["without core, running follows is_running", { proxyMode: "global" }, true, null, { running: true, proxyMode: "global" }],
    ["autoLaunch follows startWithSystem until is_auto_launch_enabled answers", { startWithSystem: true }, false, null, { autoLaunch: true }],
    ["an is_auto_launch_enabled answer wins", { startWithSystem: true }, false, false, { autoLaunch: false }],
    ["allowLan is never in the snapshot", { autoConnect: true }, false, null, { allowLan: false, autoConnect: true }],
    ["holdProxy is keepAlive, core fields", { holdProxy: true, currentProfile: "/p/config.yaml", core: core({ starting: true, error: "boom" }) }, false, null,
      { keepAlive: true, currentProfile: "/p/config.yaml", coreStarting: true, coreError: "boom" }],
    ["keys of the wrong type fall back", { proxyMode: "turbo", systemProxy: "yes", currentProfile: 3 }, false, null,
      { proxyMode: "smart", systemProxy: false, currentProfile: "" }],
  ] as const)("%s", (_name, snapshot, running, autoLaunch, expected) => {
    expect(deriveAppStatus(snapshot as never, running, autoLaunch)).toMatchObject(expected);
  });
});
