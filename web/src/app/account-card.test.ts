import { describe, expect, it } from "vitest";
import type { BootstrapConfig, UserInfo } from "../shell/records";
import { expiryDate, planLabel, trafficLine, trafficPercent } from "./account-card";

const GIB = 1024 ** 3;
const user = (cls: number) => ({ class: cls }) as UserInfo;
const boot = (levelDesc: Record<string, string> | null) =>
  ({ bootstrap: null, login: null, nav: null, levelDesc }) as BootstrapConfig;

describe("account card", () => {
  it.each([
    ["class 2 looks up l2", user(2), boot({ l1: "Basic", l2: "Pro" }), "Pro"],
    ["no entry for the class", user(3), boot({ l2: "Pro" }), null],
    ["no map", user(2), boot(null), null],
    ["no boot configuration", user(2), null, null],
    ["no user", null, boot({ l2: "Pro" }), null],
  ])("plan label: %s", (_name, u, b, want) => {
    expect(planLabel(u, b)).toBe(want);
  });

  it.each([
    [12.34 * GIB, 100 * GIB, "12.3 / 100.0 GB", 12],
    [1.5 * GIB, 100 * GIB, "1.5 / 100.0 GB", 2],
    [0, 0, "0.0 / 0.0 GB", null],
    [3 * GIB, 0, "3.0 / 0.0 GB", null],
    [150 * GIB, 100 * GIB, "150.0 / 100.0 GB", 100],
    [0.995 * GIB, 1 * GIB, "1.0 / 1.0 GB", 100],
  ])("traffic %d of %d", (used, total, line, percent) => {
    expect(trafficLine(used, total)).toBe(line);
    expect(trafficPercent(used, total)).toBe(percent);
  });

  it.each([
    ["2025-03-01 12:00:00", "2025-03-01"],
    ["2025-03-01", "2025-03-01"],
    ["", null],
    [null, null],
  ])("expiry of %s", (text, want) => {
    expect(expiryDate(text)).toBe(want);
  });
});
