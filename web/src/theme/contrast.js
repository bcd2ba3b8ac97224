// WCAG contrast of the theme's colours, for the palette's own checks.

/** @param {number} c sRGB channel 0..255 */
function linear(c) {
  const v = c / 255;
  return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
}

/** @param {[number, number, number]} rgb */
export function luminance([r, g, b]) {
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

/** @param {[number, number, number]} a @param {[number, number, number]} b */
export function contrastRatio(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/**
 * A translucent colour drawn over an opaque one, as the browser blends them (in sRGB).
 * @param {[number, number, number]} top @param {number} alpha @param {[number, number, number]} under
 * @returns {[number, number, number]}
 */
export function over(top, alpha, under) {
  return /** @type {[number, number, number]} */ (top.map((c, i) => c * alpha + under[i] * (1 - alpha)));
}
