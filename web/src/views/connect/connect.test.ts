import { describe, expect, it } from "vitest";
import { ANIMATION, outlinePath, particle, pulse, rosePoint, rotation } from "./animation";
import { fill_delays } from "./selection";
import { connectLook, connectReducer, INITIAL_CONNECT_STATE, type ConnectEvent, type Pending } from "./state";

const node = (name: string, ...delays: number[]) => ({ name, history: delays.map((delay, i) => ({ time: `t${i}`, delay })) });

describe("fill_delays", () => {
  it.each([
    ["the last history entry of an unknown node", new Map(), [node("a", 50, 120)], [["a", 120]]],
    ["a last delay of 0 as a timeout", new Map(), [node("a", 80, 0)], [["a", -1]]],
    ["a negative last delay as a timeout", new Map(), [node("a", -5)], [["a", -1]]],
    ["nothing for a node without history", new Map(), [{ name: "a" }, node("b")], []],
    ["a known entry untouched, a fresh test included", new Map([["a", 33]]), [node("a", 900)], [["a", 33]]],
    ["a known timeout untouched", new Map([["a", -1]]), [node("a", 40)], [["a", -1]]],
    ["others kept beside new ones", new Map([["x", 10]]), [node("a", 70)], [["x", 10], ["a", 70]]],
    ["names that are object keys", new Map(), [node("constructor", 15), node("__proto__", 25)], [["constructor", 15], ["__proto__", 25]]],
    ["the first of two nodes of one name", new Map(), [node("a", 10), node("a", 20)], [["a", 10]]],
  ] as const)("takes %s", (_, delays, nodes, expected) => {
    expect([...fill_delays(delays as Map<string, number>, nodes as never).entries()]).toEqual(expected);
  });

  it("answers the same map when nothing is added, so the view does not redraw", () => {
    const delays = new Map([["a", 10]]);
    expect(fill_delays(delays, [node("a", 20), { name: "b" }])).toBe(delays);
  });

  it("never changes the map it was given", () => {
    const delays = new Map([["a", 10]]);
    fill_delays(delays, [node("b", 20)]);
    expect([...delays]).toEqual([["a", 10]]);
  });
});

describe("connect animation figures", () => {
  it("pulses between 0.52 and 1 and turns once every 22.5 s counter-clockwise", () => {
    const pulses = Array.from({ length: 431 }, (_, i) => pulse(i * 10));
    expect(Math.min(...pulses)).toBeCloseTo(0.52, 3);
    expect(Math.max(...pulses)).toBeCloseTo(1, 3);
    expect(pulse(0)).toBeCloseTo(0.52 + ((Math.sin(0.55) + 1) / 2) * 0.48, 10);
    expect(pulse(4300)).toBeCloseTo(pulse(0), 10);
    expect(rotation(0)).toBe(-0);
    expect(rotation(11250)).toBeCloseTo(-180, 10);
    expect(rotation(22500)).toBe(-0);
  });

  it("draws a four-petal rose around 50, 50", () => {
    // u = 0: cos 2θ = 1, the petal tip on the right at full pulse
    const a = (9.2 + 0.6) * (0.72 + 0.28);
    expect(rosePoint(0, 1)[0]).toBeCloseTo(50 + a * 3.25, 10);
    expect(rosePoint(0, 1)[1]).toBeCloseTo(50, 10);
    // u = 1/8: θ = π/4, cos 2θ = 0, the centre between petals
    expect(rosePoint(1 / 8, 1)[0]).toBeCloseTo(50, 10);
    const path = outlinePath(0.52);
    expect(path.split(" L ")).toHaveLength(481);
    expect(path).toMatch(/^M \d+\.\d\d \d+\.\d\d L /);
  });

  it.each([
    [0, 3.6, 1],
    [ANIMATION.particleCount - 1, 0.9, 0.04],
  ])("particle %i has radius %f and opacity %f", (i, radius, opacity) => {
    const q = particle(i, 0, 1);
    expect(q.radius).toBeCloseTo(radius, 10);
    expect(q.opacity).toBeCloseTo(opacity, 10);
  });

  it("runs the head once round the curve every 2.4 s with the tail 45 % behind", () => {
    expect(particle(0, 600, 1)).toMatchObject({ x: rosePoint(0.25, 1)[0], y: rosePoint(0.25, 1)[1] });
    const tail = particle(ANIMATION.particleCount - 1, 600, 1);
    const [x, y] = rosePoint(0.8, 1);
    expect(tail.x).toBeCloseTo(x, 10);
    expect(tail.y).toBeCloseTo(y, 10);
    expect(particle(0, 2400, 1).x).toBeCloseTo(particle(0, 0, 1).x, 10);
  });
});

describe("connectReducer", () => {
  const selection = (selected: string) => ({ mode: "smart", mainGroup: "Proxy", selected, nodes: [node("a", 40), node("b")] }) as never;
  const loaded = connectReducer(connectReducer(INITIAL_CONNECT_STATE, { type: "loading", on: false }), { type: "selected", selection: selection("a") });

  it("answers the held state for an equal answer and for events that change nothing", () => {
    const events: ConnectEvent[] = [
      { type: "selected", selection: selection("a") },
      { type: "loading", on: false },
      { type: "ended" },
      { type: "confirm", open: false },
    ];
    for (const event of events) expect(connectReducer(loaded, event), event.type).toBe(loaded);
  });

  it("takes a new selection, clears the load error and fills delays from history", () => {
    const failed = connectReducer(loaded, { type: "loadFailed", error: "offline" });
    const next = connectReducer(failed, { type: "selected", selection: selection("b") });
    expect(next.selection?.selected).toBe("b");
    expect(next.loadError).toBeNull();
    expect([...next.delays]).toEqual([["a", 40]]);
  });

  it("ends an action, settling the list's loading only when the action read it afresh", () => {
    const refreshing = connectReducer({ ...loaded, loading: true }, { type: "began", pending: { kind: "refresh" } });
    expect(connectReducer(refreshing, { type: "ended" })).toMatchObject({ pending: null, loading: true });
    expect(connectReducer(refreshing, { type: "ended", loaded: true })).toMatchObject({ pending: null, loading: false });
  });
});

describe("connectLook", () => {
  const up = { running: true, systemProxy: true, coreStarting: false };
  it.each([
    ["idle and connected", null, up, { busy: false, buttonState: "connected", switchingNode: null }],
    ["idle, proxy off", null, { ...up, systemProxy: false }, { busy: false, buttonState: "disconnected" }],
    ["the core starting", null, { ...up, running: false, coreStarting: true }, { busy: true, connected: false, buttonState: "disconnected" }],
    ["disconnecting", { kind: "disconnect" }, up, { busy: true, buttonState: "disconnecting" }],
    ["connecting", { kind: "connect" }, { ...up, systemProxy: false }, { busy: true, buttonState: "connecting" }],
    ["switching a node", { kind: "node", name: "HK 01" }, up, { busy: true, buttonState: "connected", switchingNode: "HK 01" }],
  ] as const)("%s", (_, pending, status, look) => {
    expect(connectLook({ ...INITIAL_CONNECT_STATE, pending: pending as Pending | null }, status)).toMatchObject(look);
  });
});
