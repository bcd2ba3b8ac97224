import { describe, expect, it } from "vitest";
import { keepIfSame, sameValue } from "./same";

describe("sameValue", () => {
  it.each<[string, unknown, unknown, boolean]>([
    ["equal nested records", { a: 1, b: { c: [1, "x", null] } }, { b: { c: [1, "x", null] }, a: 1 }, true],
    ["a nested difference", { a: 1, b: { c: [1, "x"] } }, { a: 1, b: { c: [1, "y"] } }, false],
    ["a missing key", { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ["an extra key", { a: 1 }, { a: 1, b: 2 }, false],
    ["array against record", [1], { 0: 1 }, false],
    ["arrays of other length", [1, 2], [1, 2, 3], false],
    ["NaN is itself", NaN, NaN, true],
    ["null against a record", null, {}, false],
    ["1 against true", 1, true, false],
    ["equal Maps are only equal as the same object", new Map([["a", 1]]), new Map([["a", 1]]), false],
  ])("%s", (_, a, b, same) => {
    expect(sameValue(a, b)).toBe(same);
    expect(sameValue(b, a)).toBe(same);
  });

  it("keeps the previous object when the next equals it", () => {
    const prev = { user: { name: "a" } };
    expect(keepIfSame(prev, { user: { name: "a" } })).toBe(prev);
    const next = { user: { name: "b" } };
    expect(keepIfSame(prev, next)).toBe(next);
  });
});
