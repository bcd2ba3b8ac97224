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
