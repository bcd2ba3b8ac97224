import { readFileSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import type { UserInfo } from "../shell/records";
import type { PasswordVault } from "./remembered";
import { storeCredentials } from "./remembered";
import { SessionFlow, startCommands, type SessionCommands } from "./session";
import type { KeyStore } from "../lib/storage";

const alice = { username: "alice@example.com", true_name: "Alice" } as UserInfo;

function memoryStorage(init: Record<string, string> = {}): KeyStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

// A credential store, or none at all (every call rejects).
function vault(init: Record<string, string> = {}, answering = true): PasswordVault & { data: Map<string, string> } {
  const data = new Map(Object.entries(init));
  const none = () => Promise.reject("password not remembered: no store");
  return {
    data,
    read: answering ? async (email) => data.get(email) ?? null : none,
    save: answering ? async (email, password) => void data.set(email, password) : none,
    forget: answering ? async (email) => void data.delete(email) : none,
  };
}

function source(over: Partial<SessionCommands> = {}): SessionCommands {
  return {
    discover_and_bootstrap: vi.fn(async () => ({ bootstrap: { bootstrap: null, login: { bgImg: "", bgDesc: "d" }, nav: null, levelDesc: { l1: "Basic" } } })),
    me: vi.fn(async () => null),
    login: vi.fn(async () => alice),
    logout: vi.fn(async () => null),
    ...over,
  };
}

describe("start-up", () => {
  it("runs once however often it is asked", async () => {
    const cmds = source();
    const flow = new SessionFlow(cmds, memoryStorage(), vault());
    await Promise.all([flow.refresh(), flow.refresh()]);
    await flow.refresh();
    expect(cmds.discover_and_bootstrap).toHaveBeenCalledTimes(1);
    expect(flow.get()).toMatchObject({ state: "login", error: null, bootConfig: { levelDesc: { l1: "Basic" } } });
  });

  it("is ready at once when the program already holds a user", async () => {
    const cmds = source({ me: vi.fn(async () => alice) });
    const flow = new SessionFlow(cmds, memoryStorage({ "velquarrine:saved-email": "alice@example.com" }), vault({ "alice@example.com": "pw" }));
    await flow.refresh();
    expect(flow.get()).toMatchObject({ state: "ready", user: alice });
    expect(cmds.login).not.toHaveBeenCalled();
  });

  it.each([
    ["discovery", { discover_and_bootstrap: vi.fn(() => Promise.reject("discovery failed: all relays unreachable")) }, "discovery failed: all relays unreachable"],
    ["me", { me: vi.fn(() => Promise.reject(new Error("CODE:500:网络连接异常"))) }, "CODE:500:网络连接异常"],
  ])("a failing %s ends on the sign-in page with its text", async (_name, over, text) => {
    const flow = new SessionFlow(source(over), memoryStorage(), vault());
    await flow.refresh();
    expect(flow.get()).toMatchObject({ state: "login", error: text, user: null });
  });

  it("signs in with the remembered e-mail and the password from the credential store", async () => {
    const cmds = source();
    const store = vault({ "alice@example.com": "secret" });
    const flow = new SessionFlow(cmds, memoryStorage({ "velquarrine:saved-email": "alice@example.com" }), store);
    await flow.refresh();
    expect(cmds.login).toHaveBeenCalledWith("alice@example.com", "secret");
    expect(flow.get()).toMatchObject({ state: "ready", user: alice });
    expect(store.data.get("alice@example.com")).toBe("secret");
  });

  it.each([
    ["no password kept", {}, true],
    ["no credential store", { "alice@example.com": "secret" }, false],
  ])("goes to the sign-in page without trying when there is %s", async (_name, kept, answering) => {
    const cmds = source();
    const flow = new SessionFlow(cmds, memoryStorage({ "velquarrine:saved-email": "alice@example.com" }), vault(kept, answering));
    await flow.refresh();
    expect(cmds.login).not.toHaveBeenCalled();
    expect(flow.get()).toMatchObject({ state: "login", error: null });
  });

  it("forgets the password after a failed remembered sign-in, keeping the address and the flag", async () => {
    const storage = memoryStorage({ "velquarrine:saved-email": "alice@example.com", "velquarrine:remember": "true" });
    const store = vault({ "alice@example.com": "old" });
    const flow = new SessionFlow(source({ login: vi.fn(() => Promise.reject("CODE:400:wrong password")) }), storage, store);
    await flow.refresh();
    expect(flow.get()).toMatchObject({ state: "login", error: null });
    expect(store.data.size).toBe(0);
    expect(Object.fromEntries(storage.data)).toEqual({ "velquarrine:saved-email": "alice@example.com", "velquarrine:remember": "true" });
  });
});

describe("sign-in and sign-out", () => {
  it("keeps the error text unchanged and clears it on the next attempt", async () => {
    const login = vi.fn().mockRejectedValueOnce("CODE:401:mihomo password wrong").mockResolvedValueOnce(alice);
    const flow = new SessionFlow(source({ login }), memoryStorage(), vault());
    await flow.refresh();
    await flow.login("alice@example.com", "bad");
    expect(flow.get()).toMatchObject({ state: "login", error: "CODE:401:mihomo password wrong" });
    const seen: (string | null)[] = [];
    flow.subscribe(() => seen.push(flow.get().error));
    await flow.login("alice@example.com", "good");
    expect(seen[0]).toBeNull();
    expect(flow.get()).toMatchObject({ state: "ready", user: alice, error: null });
  });

  it("returns to the sign-in page even when logout fails", async () => {
    const flow = new SessionFlow(source({ me: vi.fn(async () => alice), logout: vi.fn(() => Promise.reject("offline")) }), memoryStorage(), vault());
    await flow.refresh();
    await flow.logout();
    expect(flow.get()).toMatchObject({ state: "login", user: null });
  });
});

describe("remembering on submit", () => {
  it("keeps the address and flag in storage and the password only in the credential store", async () => {
    const storage = memoryStorage();
    const store = vault();
    await storeCredentials(storage, store, "alice@example.com", "secret", true);
    expect(Object.fromEntries(storage.data)).toEqual({ "velquarrine:saved-email": "alice@example.com", "velquarrine:remember": "true" });
    expect([...storage.data.values()].some((v) => v.includes("secret"))).toBe(false);
    expect(store.data.get("alice@example.com")).toBe("secret");
  });

  it("forgets everything without remember, also a password kept for an earlier address", async () => {
    const storage = memoryStorage({ "velquarrine:saved-email": "old@example.com", "velquarrine:remember": "true" });
    const store = vault({ "old@example.com": "a", "alice@example.com": "b" });
    await storeCredentials(storage, store, "alice@example.com", "secret", false);
    expect(storage.data.size).toBe(0);
    expect(store.data.size).toBe(0);
  });

  it("keeps one password: a new address replaces the earlier one's", async () => {
    const storage = memoryStorage({ "velquarrine:saved-email": "old@example.com", "velquarrine:remember": "true" });
    const store = vault({ "old@example.com": "a" });
    await storeCredentials(storage, store, "alice@example.com", "secret", true);
    expect(Object.fromEntries(store.data)).toEqual({ "alice@example.com": "secret" });
  });

  it("still keeps the address when no credential store answers", async () => {
    const storage = memoryStorage();
    await storeCredentials(storage, vault({}, false), "alice@example.com", "secret", true);
    expect(Object.fromEntries(storage.data)).toEqual({ "velquarrine:saved-email": "alice@example.com", "velquarrine:remember": "true" });
  });
});

describe("start-up answers the start page asked for", () => {
  const ok = <T,>(v: T) => () => Promise.resolve(v);
  const failed = (e: string) => () => Promise.reject(e);
  it.each([
    ["a user held", ok({ bootstrap: null }), ok(alice), { state: "ready", user: alice, error: null }],
    ["nobody held", ok({ bootstrap: null }), ok(null), { state: "login", user: null, error: null }],
    ["a failed discovery", failed("discovery failed: all relays unreachable"), failed("discovery failed: all relays unreachable"), { state: "login", user: null, error: "discovery failed: all relays unreachable" }],
  ])("with %s are taken in place of asking, once", async (_name, discovery, me, end) => {
    const early = { discovery: discovery(), me: me() };
    early.me.catch(() => {});
    const cmds = source();
    const taken = startCommands(cmds, early as never);
    const flow = new SessionFlow(taken, memoryStorage(), vault());
    await flow.refresh();
    expect(flow.get()).toMatchObject(end);
    expect(cmds.discover_and_bootstrap).not.toHaveBeenCalled();
    expect(cmds.me).not.toHaveBeenCalled();
    // Asked again later, the program answers.
    await taken.discover_and_bootstrap();
    await expect(taken.me()).resolves.toBeNull();
    expect(cmds.discover_and_bootstrap).toHaveBeenCalledTimes(1);
    expect(cmds.me).toHaveBeenCalledTimes(1);
  });
});

// The start page's second inline script, run as the page runs it, on a bridge that holds each
// answer until the test gives it.
describe("start page's own questions", () => {
  const html = readFileSync(new URL("../../index.html", import.meta.url), "utf8");
  const script = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1])[1];

  function run(withBridge: boolean) {
    const asked: string[] = [];
    const answers = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
    const win: { velquarrine?: unknown; __velqStart?: { discovery: Promise<unknown>; me: Promise<unknown> } } = {};
    if (withBridge) {
      win.velquarrine = {
        invoke: (name: string) => {
          asked.push(name);
          return new Promise((resolve, reject) => answers.set(name, { resolve, reject }));
        },
      };
    }
    new Function("window", script)(win);
    return { asked, answers, win };
  }

  it("asks the discovery, and \"me\" only once it has answered", async () => {
    const { asked, answers, win } = run(true);
    expect(asked).toEqual(["discover_and_bootstrap"]);
    answers.get("discover_and_bootstrap")!.resolve({ bootstrap: null });
    await expect(win.__velqStart!.discovery).resolves.toEqual({ bootstrap: null });
    await vi.waitFor(() => expect(asked).toEqual(["discover_and_bootstrap", "me"]));
    answers.get("me")!.resolve(alice);
    await expect(win.__velqStart!.me).resolves.toEqual(alice);
  });

  it("never asks \"me\" after a failed discovery", async () => {
    const { asked, answers, win } = run(true);
    answers.get("discover_and_bootstrap")!.reject("discovery failed: all relays unreachable");
    await expect(win.__velqStart!.me).rejects.toBe("discovery failed: all relays unreachable");
    expect(asked).toEqual(["discover_and_bootstrap"]);
  });

  it("leaves the start-up to the bundle without a bridge", () => {
    expect(run(false).win.__velqStart).toBeUndefined();
  });
});
