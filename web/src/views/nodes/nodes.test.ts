import { describe, expect, it } from "vitest";
import { delay_band, delay_text, history_delay } from "./delay";
import { FLAG_IMAGES } from "./flag-images";
import { FLAG_TABLE, flag_code_for_node } from "./flags";
import { nodeMatches, popupPlacement } from "./NodePicker";
import { online_entry } from "./online";

describe("flag_code_for_node", () => {
  it.each([
    ["台湾 01", "tw"],
    ["日本东京", "jp"],
    ["新加坡 IPLC", "sg"],
    ["印尼 雅加达", "id"],
    ["俄罗斯莫斯科", "ru"],
    // Table order decides when two names occur: 印度 comes before 印尼, 日本 before 香港.
    ["印度尼西亚 01", "in"],
    ["香港-日本 中转", "jp"],
    ["美国 | 英国", "us"],
    // Only the Chinese names count, as exact characters.
    ["Hong Kong 01", "xx"],
    ["臺灣 01", "xx"],
    ["", "xx"],
  ])("%j gets %s", (name, expected) => {
    expect(flag_code_for_node(name)).toBe(expected);
  });

  it("recognises every region of the table on its own, and each has its own image file", () => {
    for (const [region, code] of FLAG_TABLE) expect(flag_code_for_node(`x${region}y`), region).toBe(code);
    expect(FLAG_TABLE).toHaveLength(19);
    // A file the build emits, never a drawing written into the bundle.
    for (const code of [...FLAG_TABLE.map(([, c]) => c), "xx"]) {
      expect(FLAG_IMAGES[code], code).toMatch(new RegExp(`/${code}[^/]*\\.svg(\\?[^/]*)?$`));
    }
  });
});

describe("delay bands", () => {
  it.each([
    [undefined, "none", "—"],
    [null, "none", "—"],
    [-1, "timeout", "timeout"],
    [0, "fast", "0ms"],
    [87, "fast", "87ms"],
    [199, "fast", "199ms"],
    [200, "slow", "200ms"],
    [799, "slow", "799ms"],
    [800, "bad", "800ms"],
    [5000, "bad", "5000ms"],
  ])("%j is %s and reads %j", (delay, band, text) => {
    expect(delay_band(delay)).toBe(band);
    expect(delay_text(delay, "timeout")).toBe(text);
  });
});

describe("history_delay", () => {
  it.each([
    ["the last entry counts", [{ delay: 40 }, { delay: 120 }], 120],
    ["a zero delay is a failed test", [{ delay: 120 }, { delay: 0 }], -1],
    ["a negative delay is a failed test", [{ delay: -5 }], -1],
    ["a last entry without a number is a failed test", [{ delay: "87" }], -1],
    ["a null last entry is a failed test", [{ delay: 87 }, null], -1],
    ["an empty history is no record", [], undefined],
    ["a history that is not a list is no record", { delay: 87 }, undefined],
    ["a missing history is no record", undefined, undefined],
  ])("%s", (_, history, expected) => {
    expect(history_delay(history)).toBe(expected);
  });
});

describe("node filter", () => {
  it.each([
    ["HK-01 Premium", "", true],
    ["HK-01 Premium", "   ", true],
    ["HK-01 Premium", "  premium ", true],
    ["HK-01 Premium", "PREM", true],
    ["HK-01 Premium", "hk 01", false],
    ["香港 01", "香港", true],
    ["香港 01", "日本", false],
  ])("%j with search %j passes: %s", (name, search, passes) => {
    expect(nodeMatches(name, search)).toBe(passes);
  });
});

describe("popup placement", () => {
  const view = { width: 1024, height: 720 };
  it.each([
    // below the trigger, start-aligned, 8 px away, as wide as the trigger, at most 400 px high
    [{ left: 300, bottom: 200, width: 448 }, view, { top: 208, left: 300, width: 448, maxHeight: 400 }],
    // near the bottom: the height left above the 12 px margin
    [{ left: 300, bottom: 600, width: 448 }, view, { top: 608, left: 300, width: 448, maxHeight: 100 }],
    // a trigger reaching past the right edge is pushed back 12 px inside
    [{ left: 700, bottom: 200, width: 448 }, view, { top: 208, left: 564, width: 448, maxHeight: 400 }],
    // a narrow window: at most its width less 24 px, 12 px from the left edge
    [{ left: 0, bottom: 100, width: 448 }, { width: 400, height: 720 }, { top: 108, left: 12, width: 376, maxHeight: 400 }],
  ])("trigger %j in %j", (trigger, v, expected) => {
    expect(popupPlacement(trigger, v)).toEqual(expected);
  });
});

describe("online_entry", () => {
  it("answers own keys only, whatever the node is called", () => {
    const online = JSON.parse('{"香港 01": {"text": "畅通", "color": "#22c55e"}, "__proto__": {"text": "拥挤", "color": "orange"}}');
    expect(online_entry(online, "香港 01")).toEqual({ text: "畅通", color: "#22c55e" });
    expect(online_entry(online, "__proto__")).toEqual({ text: "拥挤", color: "orange" });
    expect(online_entry(online, "constructor")).toBeUndefined();
    expect(online_entry(null, "香港 01")).toBeUndefined();
  });
});
