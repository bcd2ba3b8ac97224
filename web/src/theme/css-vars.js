import { over } from "./contrast.js";
import { parseColor } from "./oklch.js";
import { TOKENS } from "./tokens.js";

// Each token becomes "--name: r g b" and "--name-alpha: a", so utilities can add their own
// opacity: rgb(var(--name) / calc(var(--name-alpha) * <alpha-value>)).
export function tokenVariables(which /* 0 light, 1 dark */) {
  /** @type {Record<string, string>} */
  const vars = {};
  for (const [name, values] of Object.entries(TOKENS)) {
    const { rgb, alpha } = parseColor(values[which]);
    vars[`--${name}`] = rgb.join(" ");
    vars[`--${name}-alpha`] = String(alpha);
  }
  return vars;
}

export function tokenColors() {
  /** @type {Record<string, string>} */
  const colors = {};
  for (const name of Object.keys(TOKENS)) {
    colors[name] = `rgb(var(--${name}) / calc(var(--${name}-alpha) * <alpha-value>))`;
  }
  return colors;
}

// The toast library's coloured kinds (success, information, warning, error) in the palette: the
// kind's own token as text, on the popover tinted with a tenth of it, bordered with three tenths.
// They follow the system's scheme rather than the page's, so each scheme gets its own literal
// values rather than the page's variables.
export const TOAST_KINDS = { success: "accent", info: "primary", warning: "warning", error: "destructive" };
export const TOAST_TINT = { bg: 0.1, border: 0.3 };

export function toastVariables(which /* 0 light, 1 dark */) {
  const surface = parseColor(TOKENS.popover[which]).rgb;
  const css = (rgb) => `rgb(${rgb.map((c) => Math.round(c)).join(" ")})`;
  /** @type {Record<string, string>} */
  const vars = {};
  for (const [kind, token] of Object.entries(TOAST_KINDS)) {
    const text = parseColor(TOKENS[token][which]).rgb;
    vars[`--${kind}-text`] = css(text);
    vars[`--${kind}-bg`] = css(over(text, TOAST_TINT.bg, surface));
    vars[`--${kind}-border`] = css(over(text, TOAST_TINT.border, surface));
  }
  return vars;
}
