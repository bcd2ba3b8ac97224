import { describe, expect, it } from "vitest";
import { contrastRatio, over } from "./contrast.js";
import { TOAST_KINDS, toastVariables } from "./css-vars.js";
import { parseColor } from "./oklch.js";
import { TOKENS } from "./tokens.js";

type Rgb = [number, number, number];
const WHITE: Rgb = [255, 255, 255];

// A layer is a token with an optional opacity ("primary/10"); a stack is drawn bottom first on an
// opaque surface token. Translucent tokens (the dark borders) keep their own alpha.
function paint(stack: string[], theme: 0 | 1): Rgb {
  let colour: Rgb | null = null;
  for (const layer of stack) {
    const [name, percent] = layer.split("/");
    const token = name === "white" ? { rgb: WHITE, alpha: 1 } : parseColor(TOKENS[name as keyof typeof TOKENS][theme]);
    const alpha = token.alpha * (percent === undefined ? 1 : Number(percent) / 100);
    colour = colour === null ? (token.rgb as Rgb) : over(token.rgb as Rgb, alpha, colour);
  }
  return colour!;
}

const TEXT = 4.5;
const NON_TEXT = 3;
const BOTH = [0, 1] as const;

// [what, foreground stack, background stack, minimum, themes]: the pairs the screens draw.
const PAIRS: [string, string[], string[], number, readonly (0 | 1)[]][] = [
  ["body text", ["foreground"], ["background"], TEXT, BOTH],
  ["secondary text on the page", ["muted-foreground"], ["background"], TEXT, BOTH],
  ["secondary text on a card", ["muted-foreground"], ["card"], TEXT, BOTH],
  ["secondary text on a muted strip", ["muted-foreground"], ["muted"], TEXT, BOTH],
  ["secondary text in the sidebar", ["muted-foreground"], ["sidebar"], TEXT, BOTH],
  ["secondary text at the foot of the home gradient", ["muted-foreground"], ["background", "primary/20"], TEXT, BOTH],
  ["button text on the primary colour", ["primary-foreground"], ["primary"], TEXT, BOTH],
  ["primary text on the page", ["primary"], ["background"], TEXT, BOTH],
  ["primary text on a card (the chosen mode)", ["primary"], ["card"], TEXT, BOTH],
  ["the current view in the sidebar", ["primary"], ["sidebar", "primary/10"], TEXT, BOTH],
  ["the current view in the sidebar, hovered", ["primary"], ["sidebar", "primary/15"], TEXT, BOTH],
  ["ghost button hovered", ["secondary-foreground"], ["secondary"], TEXT, BOTH],
  // The status line sits high in the home view, where its gradient has reached a tenth at most.
  ["the connecting line on the home gradient", ["primary"], ["background", "primary/10"], TEXT, BOTH],
  ["green delay badge on a card", ["accent"], ["card", "accent/15"], TEXT, BOTH],
  ["green delay badge in the picker", ["accent"], ["popover", "accent/15"], TEXT, BOTH],
  ["green delay badge on the picker's chosen row", ["accent"], ["popover", "primary/10", "accent/15"], TEXT, BOTH],
  ["amber delay badge on the picker's chosen row", ["warning"], ["popover", "primary/10", "warning/15"], TEXT, BOTH],
  ["amber delay badge on a card", ["warning"], ["card", "warning/15"], TEXT, BOTH],
  ["amber delay badge in the picker", ["warning"], ["popover", "warning/15"], TEXT, BOTH],
  ["red delay badge", ["white"], ["destructive"], TEXT, [0]],
  ["red delay badge on a card", ["destructive"], ["card", "destructive/15"], TEXT, [1]],
  ["red delay badge in the picker", ["destructive"], ["popover", "destructive/15"], TEXT, [1]],
  ["red delay badge on the picker's chosen row", ["destructive"], ["popover", "primary/10", "destructive/15"], TEXT, [1]],
  ["info log level", ["accent"], ["card"], TEXT, BOTH],
  ["warning log level", ["warning"], ["card"], TEXT, BOTH],
  ["error log level", ["destructive"], ["card"], TEXT, BOTH],
  ["error box", ["destructive"], ["background", "destructive/10"], TEXT, BOTH],
  // The sign-in card lets a fifth of the page through.
  ["the sign-in error box", ["destructive"], ["background", "card/80", "destructive/5"], TEXT, BOTH],
  ["the disconnecting line on the home gradient", ["destructive"], ["background", "primary/10"], TEXT, BOTH],
  ["the connected line on the home gradient", ["accent"], ["background", "primary/10"], TEXT, BOTH],
  ["the focus ring on the page", ["ring"], ["background"], NON_TEXT, BOTH],
  ["the focus ring on a card", ["ring"], ["card"], NON_TEXT, BOTH],
  ["the focus ring in the sidebar", ["ring"], ["sidebar"], NON_TEXT, BOTH],
  ["a checkbox's outline", ["primary"], ["background"], NON_TEXT, BOTH],
  ["a switch turned on", ["primary"], ["card"], NON_TEXT, BOTH],
  ["a switch turned off", ["muted-foreground/70"], ["card"], NON_TEXT, BOTH],
  ["a switch's knob on its track, off", ["background"], ["card", "muted-foreground/70"], NON_TEXT, BOTH],
  ["a switch's knob on its track, on", ["background"], ["card", "primary"], NON_TEXT, BOTH],
  ["the traffic bar", ["accent"], ["card", "muted"], NON_TEXT, BOTH],
  ["the traffic bar over 90 %", ["destructive"], ["card", "muted"], NON_TEXT, BOTH],
  ["a congestion note in the picker", ["muted-foreground"], ["popover"], TEXT, BOTH],
  ["a congestion note on the picker's chosen row", ["muted-foreground"], ["popover", "primary/10"], TEXT, BOTH],
  ["a congestion badge on a group's chosen row", ["foreground"], ["card", "primary/10"], TEXT, BOTH],
];

describe("palette contrast", () => {
  const rows = PAIRS.flatMap(([what, fg, bg, min, themes]) => themes.map((theme) => ({ what, fg, bg, min, theme })));
  it.each(rows)("$what ($theme: 0 light, 1 dark) reaches $min:1", ({ fg, bg, min, theme }) => {
    const ratio = contrastRatio(paint([...bg, ...fg], theme), paint(bg, theme));
    expect(ratio).toBeGreaterThanOrEqual(min);
  });

  it("measures as WCAG does", () => {
    expect(contrastRatio(WHITE, [0, 0, 0])).toBeCloseTo(21, 5);
    expect(contrastRatio([118, 118, 118], WHITE)).toBeCloseTo(4.54, 2);
    expect(over([0, 0, 0], 0.5, WHITE)).toEqual([127.5, 127.5, 127.5]);
  });
});

describe("coloured toasts", () => {
  // The values the style sheet ships, per system scheme, read back as drawn.
  const rgb = (value: string): Rgb => value.match(/\d+/g)!.map(Number) as Rgb;
  const rows = ([0, 1] as const).flatMap((scheme) => Object.keys(TOAST_KINDS).map((kind) => ({ scheme, kind, vars: toastVariables(scheme) })));
  it.each(rows)("the $kind toast ($scheme: 0 light, 1 dark) reads at 4.5:1", ({ kind, vars }) => {
    expect(contrastRatio(rgb(vars[`--${kind}-text`]), rgb(vars[`--${kind}-bg`]))).toBeGreaterThanOrEqual(TEXT);
  });
});
