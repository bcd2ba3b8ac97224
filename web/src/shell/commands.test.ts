import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { programContract } from "../../tests/contract.mjs";
import { listen } from "./bridge";
import { commands } from "./commands";

type Sent = { name: string; args: Record<string, unknown> };

let sent: Sent[] = [];
let answer: (name: string) => Promise<unknown> = () => Promise.resolve(null);

beforeEach(() => {
  sent = [];
  answer = () => Promise.resolve(null);
  (globalThis as { window?: unknown }).window = {
    velquarrine: {
      invoke: (name: string, args: Record<string, unknown>) => {
        sent.push({ name, args });
        return answer(name);
      },
      listen: () => Promise.resolve(async () => {}),
    },
  };
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

const calls: [keyof typeof commands, () => Promise<unknown>, Record<string, unknown>][] = [
  ["login", () => commands.login("a@b.c", "pw"), { username: "a@b.c", password: "pw" }],
  ["fetch_pc_update", () => commands.fetch_pc_update(), { curVersion: 30010 }],
  ["open_panel", () => commands.open_panel(), { path: "user" }],
  ["open_external", () => commands.open_external("https://x.test/d"), { url: "https://x.test/d" }],
  ["set_auto_launch", () => commands.set_auto_launch(true), { enabled: true }],
  ["set_auto_connect", () => commands.set_auto_connect(false), { enabled: false }],
  ["set_allow_lan", () => commands.set_allow_lan(true), { enabled: true }],
  ["set_keep_alive", () => commands.set_keep_alive(true), { enabled: true }],
  ["set_traffic_display", () => commands.set_traffic_display(true), { enabled: true }],
  ["set_system_proxy", () => commands.set_system_proxy(true), { enabled: true }],
  ["set_proxy_mode", () => commands.set_proxy_mode("advanced"), { mode: "advanced" }],
  ["select_home_proxy", () => commands.select_home_proxy("HK 01"), { proxy: "HK 01", closeConnections: true }],
  ["select_proxy", () => commands.select_proxy("Streaming", "JP 02"), { selector: "Streaming", proxy: "JP 02", closeConnections: true }],
  ["test_delay", () => commands.test_delay("HK 01"), { name: "HK 01" }],
  ["update_subscription", () => commands.update_subscription(), { force: true }],
];

describe("command wrappers", () => {
  // The program's own commands: name -> argument keys.
  const program: Map<string, string[]> = programContract().commands;

  it("cover 34 commands, each known to the program", () => {
    expect(Object.keys(commands)).toHaveLength(34);
    for (const name of Object.keys(commands)) expect(program.has(name), name).toBe(true);
  });

  it("send no arguments to the commands without parameters", async () => {
    const withArgs = new Set(calls.map(([name]) => name));
    for (const [name, wrapper] of Object.entries(commands)) {
      if (withArgs.has(name as keyof typeof commands)) continue;
      sent = [];
      answer = () => Promise.resolve(name === "get_update_platform" ? "windows-amd64" : null);
      await (wrapper as () => Promise<unknown>)();
      expect(sent, name).toEqual([{ name, args: {} }]);
      expect(program.get(name), name).toEqual([]);
    }
  });

  it.each(calls)("%s sends exactly the keys the program reads", async (name, call, args) => {
    await call();
    expect(sent).toEqual([{ name, args }]);
    for (const key of Object.keys(args)) expect(program.get(name), `${name}.${key}`).toContain(key);
  });

  it("counts a rejected delay test as -1", async () => {
    answer = () => Promise.reject("mihomo is not ready");
    expect(await commands.test_delay("x")).toBe(-1);
  });

  it.each([["windows-amd64"], ["macos-arm64"], ["macos-amd64"], ["unsupported"]])("accepts the update platform %s", async (p) => {
    answer = () => Promise.resolve(p);
    expect(await commands.get_update_platform()).toBe(p);
  });

  it.each([["linux-amd64"], [null], [42], ["Windows-amd64"]])("refuses the update platform answer %j", async (p) => {
    answer = () => Promise.resolve(p);
    await expect(commands.get_update_platform()).rejects.toThrow("Unable to identify the update platform");
  });

  it("rejects with the program's error text unchanged", async () => {
    answer = () => Promise.reject("CODE:401:expired");
    await expect(commands.refresh_userinfo()).rejects.toBe("CODE:401:expired");
  });
});

describe("listen", () => {
  it("removes a listener only once its registration has completed, and passes payloads until then", async () => {
    const log: string[] = [];
    let complete: (remove: () => Promise<void>) => void = () => {};
    let handler: (e: { payload: unknown }) => void = () => {};
    (globalThis as { window?: unknown }).window = {
      velquarrine: {
        invoke: () => Promise.resolve(null),
        listen: (_: string, h: typeof handler) => {
          handler = h;
          return new Promise((r) => (complete = r));
        },
      },
    };
    const stop = listen<number>("mihomo-status", (p) => log.push(`payload ${p}`));
    handler({ payload: 1 });
    stop();
    handler({ payload: 2 });
    complete(async () => void log.push("removed"));
    await Promise.resolve();
    await Promise.resolve();
    expect(log).toEqual(["payload 1", "removed"]);
  });

  it("ignores a failed registration", async () => {
    (globalThis as { window?: unknown }).window = {
      velquarrine: { invoke: () => Promise.resolve(null), listen: () => Promise.reject("not allowed") },
    };
    const stop = listen("x", () => {});
    await Promise.resolve();
    expect(() => stop()).not.toThrow();
  });
});
