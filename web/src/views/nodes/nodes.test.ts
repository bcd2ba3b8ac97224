import { describe, expect, it } from "vitest";
import { delay_band, delay_text, history_delay } from "./delay";
import { FLAG_IMAGES } from "./flag-images";
import { FLAG_TABLE, flag_code_for_node } from "./flags";
import { nodeMatches, popupPlacement, rowOffsets, visibleRows } from "./NodePicker";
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
  const at = (left: number, top: number, width = 448) => ({ left, top, bottom: top + 80, width });
  const below = (top: number, left: number, width: number, maxHeight: number) => ({ top, bottom: null, left, width, maxHeight });
  const above = (bottom: number, left: number, width: number, maxHeight: number) => ({ top: null, bottom, left, width, maxHeight });
  it.each([
    // below the trigger, start-aligned, 8 px away, as wide as the trigger, at most 400 px high
    ["room below", at(300, 120), view, 400, below(208, 300, 448, 400)],
    // a trigger reaching past the right edge is pushed back 12 px inside
    ["past the right edge", at(700, 120), view, 400, below(208, 564, 448, 400)],
    // a narrow window: at most its width less 24 px, 12 px from the left edge
    ["narrow window", at(0, 20), { width: 400, height: 720 }, 400, below(108, 12, 376, 400)],
    // the default window: 162 px below, more above, so it opens upwards from 8 px above the trigger
    ["little room below", at(300, 386), { width: 900, height: 640 }, 2000, above(262, 300, 448, 366)],
    // a short list that fits below stays below, though there is more room above
    ["short list fits below", at(300, 386), { width: 900, height: 640 }, 150, below(474, 300, 448, 154)],
    // no more room above than below: below, with what is left
    ["even rooms", at(300, 300), { width: 900, height: 700 }, 2000, below(388, 300, 448, 300)],
    // above is capped at 400 px too
    ["tall window, trigger low", at(300, 900), { width: 900, height: 1000 }, 2000, above(108, 300, 448, 400)],
  ])("%s", (_, trigger, v, wanted, expected) => {
    expect(popupPlacement(trigger, v, wanted)).toEqual(expected);
  });
});

describe("rows in view", () => {
  // Ten rows of 36 px with the fourth one noted (52 px): tops 0 36 72 108 160 196 ...
  const offsets = rowOffsets([36, 36, 36, 52, 36, 36, 36, 36, 36, 36]);
  it("offsets are running sums", () => {
    expect(offsets.slice(0, 6)).toEqual([0, 36, 72, 108, 160, 196]);
    expect(offsets[10]).toBe(376);
  });
  it.each([
    ["top, no overscan", 0, 100, 0, [0, 3]],
    ["a row cut at the top counts", 40, 100, 0, [1, 4]],
    ["a row ending at the top edge does not", 72, 36, 0, [2, 3]],
    ["inside the noted row", 120, 30, 0, [3, 4]],
    ["overscan is clamped at both ends", 0, 1000, 6, [0, 10]],
    ["overscan on both sides", 160, 72, 2, [2, 8]],
    ["scrolled past the end", 500, 100, 0, [10, 10]],
  ])("%s", (_, top, height, overscan, expected) => {
    expect(visibleRows(offsets, top, height, overscan)).toEqual(expected);
  });
  it("an empty list shows nothing", () => {
    expect(visibleRows(rowOffsets([]), 0, 400)).toEqual([0, 0]);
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
