import { describe, expect, it } from "vitest";
import { tokenColors, tokenVariables } from "./css-vars.js";
import { parseColor } from "./oklch.js";
import { TOKENS } from "./tokens.js";

describe("colour conversion", () => {
  // sRGB values of well-known OKLCH colours (each channel within 1 of the reference).
  it.each([
    ["oklch(100% 0 0)", [255, 255, 255]],
    ["oklch(0% 0 0)", [0, 0, 0]],
    ["oklch(14.5% 0 0)", [10, 10, 10]],
    ["oklch(55.6% 0 0)", [115, 115, 115]],
    ["oklch(70.8% 0 0)", [161, 161, 161]],
    ["oklch(57.7% .245 27.325)", [231, 0, 11]],
    ["oklch(62.3% .214 259.815)", [43, 127, 255]],
    ["#6993ff", [105, 147, 255]],
  ])("%s is rgb %j", (css, rgb) => {
    const { rgb: got } = parseColor(css);
    got.forEach((c: number, i: number) => expect(Math.abs(c - rgb[i]), `${css} channel ${i}`).toBeLessThanOrEqual(1));
  });

  it("keeps the alpha of translucent tokens", () => {
    expect(parseColor("oklch(100% 0 0/.08)")).toEqual({ rgb: [255, 255, 255], alpha: 0.08 });
    expect(parseColor("oklch(100% 0 0 / 0.12)").alpha).toBe(0.12);
  });

  it.each([["oklch(50% 0.1)"], ["color-mix(in srgb, red, blue)"], ["#fff"], ["oklch(50 .1 20)"]])("refuses %s", (css) => {
    expect(() => parseColor(css)).toThrow();
  });

  it("writes every token for both themes as plain channels the web view can read", () => {
    for (const which of [0, 1]) {
      const vars = tokenVariables(which);
      for (const name of Object.keys(TOKENS)) {
        expect(vars[`--${name}`], name).toMatch(/^\d{1,3} \d{1,3} \d{1,3}$/);
        expect(Number(vars[`--${name}-alpha`])).toBeGreaterThan(0);
      }
    }
    expect(tokenVariables(1)["--border-alpha"]).toBe("0.08");
    expect(tokenColors().primary).toBe("rgb(var(--primary) / calc(var(--primary-alpha) * <alpha-value>))");
  });
});
