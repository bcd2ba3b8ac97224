import { describe, expect, it } from "vitest";
import { readGroups, testInBatches, visibleMembers, type DelayMap } from "./model";

describe("groups from the core's proxy table", () => {
  const table = {
    proxies: {
      GLOBAL: { type: "Selector", all: ["Auto", "Proxy"], now: "Proxy", history: [{ delay: 40 }] },
      Auto: { type: "URLTest", all: ["HK 01", "JP 01"], now: "HK 01" },
      Streaming: { type: "Selector", all: ["JP 01", "HK 01"], now: "JP 01" },
      Fallback: { type: "Fallback", all: ["HK 01"] },
      NoMembers: { type: "Selector", now: "" },
      Lowercase: { type: "selector", all: ["HK 01"] },
      Proxy: { type: "Selector", all: ["HK 01", "JP 01", "SG 01"], now: "HK 01", history: [] },
      "HK 01": { type: "Http", history: [{ delay: 10 }, { delay: 87 }] },
      "JP 01": { type: "Socks5", history: [{ delay: 120 }, { delay: 0 }] },
      "SG 01": { type: "Http" },
    },
  };

  it("keeps Selector entries with a member list, not GLOBAL, and moves the main group first", () => {
    const { groups } = readGroups(table, "Proxy");
    expect(groups.map((g) => g.name)).toEqual(["Proxy", "Streaming"]);
    expect(groups[0]).toMatchObject({ all: ["HK 01", "JP 01", "SG 01"], now: "HK 01" });
  });

  it("keeps the core's order when the main group is unknown or already first", () => {
    expect(readGroups(table, null).groups.map((g) => g.name)).toEqual(["Streaming", "Proxy"]);
    expect(readGroups(table, "Streaming").groups.map((g) => g.name)).toEqual(["Streaming", "Proxy"]);
  });

  it("reads the last recorded delay of every entry, 0 and below as a failed test", () => {
    expect(readGroups(table, "Proxy").delays).toEqual(new Map([["GLOBAL", 40], ["HK 01", 87], ["JP 01", -1]]));
  });

  it.each([null, [], { proxies: null }, {}])("an answer without a table (%j) gives no groups", (answer) => {
    expect(readGroups(answer, "Proxy")).toEqual({ groups: [], delays: new Map() });
  });
});

describe("members under search and sort", () => {
  const members = ["香港 02", "Japan 01", "香港 01", "SG 01", "US 01", "日本 01"];

  it.each([
    ["name, by the locale's comparison", "name", ["Japan 01", "SG 01", "US 01", "日本 01", "香港 01", "香港 02"]],
    // Measured ascending; the timed-out (-1) and untested in the core's order.
    ["delay, untested and timed-out last in the core's order", "delay", ["SG 01", "Japan 01", "香港 01", "香港 02", "US 01", "日本 01"]],
    ["congestion, by rank with unknown texts last in the core's order", "congestion", ["SG 01", "日本 01", "香港 01", "香港 02", "Japan 01", "US 01"]],
  ] as const)("%s", (_, order, expected) => {
    const delays: DelayMap = new Map([["SG 01", 35], ["香港 01", 120], ["Japan 01", 120], ["香港 02", -1], ["US 01", -5]]);
    const online = {
      "SG 01": { text: "畅通", color: "green" },
      "日本 01": { text: "拥挤", color: "orange" },
      "香港 01": { text: "爆满", color: "red" },
      "香港 02": { text: "维护", color: "grey" },
      "Japan 01": { text: "未知", color: "grey" },
    };
    expect(visibleMembers(members, "", order, delays, online)).toEqual(expected);
  });

  it("node names that are also object property names sort like any other", () => {
    const names = ["constructor", "__proto__", "toString", "HK 01"];
    const delays: DelayMap = new Map([["__proto__", 30], ["HK 01", 10]]);
    expect(visibleMembers(names, "", "delay", delays, null)).toEqual(["HK 01", "__proto__", "constructor", "toString"]);
    const online = { toString: { text: "畅通", color: "green" } };
    expect(visibleMembers(names, "", "congestion", new Map(), online)).toEqual(["toString", "constructor", "__proto__", "HK 01"]);
  });

  it("congestion with no online map leaves the core's order", () => {
    expect(visibleMembers(members, "", "congestion", new Map(), null)).toEqual(members);
  });

  it("matches the search text anywhere, in any case, without its surrounding blanks", () => {
    expect(visibleMembers(members, "  jAP ", "delay", new Map(), null)).toEqual(["Japan 01"]);
    expect(visibleMembers(members, " 01", "delay", new Map(), null)).toEqual(["Japan 01", "香港 01", "SG 01", "US 01", "日本 01"]);
    expect(visibleMembers(members, "   ", "delay", new Map(), null)).toEqual(members);
  });
});

describe("group delay test in batches", () => {
  const names = Array.from({ length: 25 }, (_, i) => `node ${i + 1}`);

  // A test command whose answers the test hands out batch by batch.
  function slowTests() {
    const waiting: { name: string; resolve: (d: number) => void; reject: (e: unknown) => void }[] = [];
    let inFlight = 0;
    let most = 0;
    const test = (name: string) =>
      new Promise<number>((resolve, reject) => {
        inFlight++;
        most = Math.max(most, inFlight);
        waiting.push({ name, resolve: (d) => (inFlight--, resolve(d)), reject: (e) => (inFlight--, reject(e)) });
      });
    const flush = () => new Promise<void>((r) => setTimeout(r, 0));
    return { test, waiting, flush, most: () => most };
  }

  it("tests 10, 10 and 5, the next batch only after the previous one finished, a rejection as -1", async () => {
    const s = slowTests();
    const writes: DelayMap[] = [];
    const done = testInBatches(names, s.test, () => false, (r) => writes.push(r));
    const sizes: number[] = [];
    for (let round = 0; round < 3; round++) {
      await s.flush();
      const batch = s.waiting.splice(0);
      sizes.push(batch.length);
      // All but the last answer in: the next batch must not start yet.
      batch.slice(0, -1).forEach((w, i) => (i === 0 ? w.reject("timeout") : w.resolve(100 + i)));
      await s.flush();
      expect(s.waiting).toEqual([]);
      expect(writes).toHaveLength(round);
      batch[batch.length - 1].resolve(5);
    }
    expect(await done).toBe(true);
    expect(sizes).toEqual([10, 10, 5]);
    expect(s.most()).toBe(10);
    expect(writes.map((w) => [...w.keys()])).toEqual([names.slice(0, 10), names.slice(10, 20), names.slice(20)]);
    expect(writes[0].get("node 1")).toBe(-1);
    expect(writes[2].get("node 25")).toBe(5);
  });

  it("gone stale mid-batch, drops that batch and starts no other", async () => {
    const s = slowTests();
    let stale = false;
    const writes: DelayMap[] = [];
    const done = testInBatches(names, s.test, () => stale, (r) => writes.push(r));
    await s.flush();
    s.waiting.splice(0).forEach((w) => w.resolve(50));
    await s.flush();
    stale = true;
    s.waiting.splice(0).forEach((w) => w.resolve(60));
    expect(await done).toBe(false);
    await s.flush();
    expect(s.waiting).toEqual([]);
    expect(writes).toHaveLength(1);
  });
});
