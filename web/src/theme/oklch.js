// OKLCH -> sRGB at build time: the web view (Chromium 102) has no oklch(), so the theme's tokens
// are written as plain sRGB channels. Out-of-gamut colours are clipped per channel.

/** @param {number} c linear-light channel */
function encode(c) {
  const v = c <= 0.0031308 ? 12.92 * c : 1.055 * Math.pow(c, 1 / 2.4) - 0.055;
  return Math.round(Math.min(1, Math.max(0, v)) * 255);
}

/**
 * @param {number} l lightness, 0..1
 * @param {number} c chroma
 * @param {number} h hue in degrees
 * @returns {[number, number, number]} sRGB channels 0..255
 */
export function oklchToRgb(l, c, h) {
  const rad = (h * Math.PI) / 180;
  const a = c * Math.cos(rad);
  const b = c * Math.sin(rad);
  const l_ = l + 0.3963377774 * a + 0.2158037573 * b;
  const m_ = l - 0.1055613458 * a - 0.0638541728 * b;
  const s_ = l - 0.0894841775 * a - 1.291485548 * b;
  const [L, M, S] = [l_ ** 3, m_ ** 3, s_ ** 3];
  return [
    encode(4.0767416621 * L - 3.3077115913 * M + 0.2309699292 * S),
    encode(-1.2684380046 * L + 2.6097574011 * M - 0.3413193965 * S),
    encode(-0.0041960863 * L - 0.7034186147 * M + 1.707614701 * S),
  ];
}

/**
 * Reads a CSS colour as the theme writes it: "#rrggbb" or "oklch(L% C H[/A])".
 * @param {string} text
 * @returns {{ rgb: [number, number, number], alpha: number }}
 */
export function parseColor(text) {
  const hex = /^#([0-9a-f]{6})$/i.exec(text.trim());
  if (hex) {
    const n = parseInt(hex[1], 16);
    return { rgb: [(n >> 16) & 255, (n >> 8) & 255, n & 255], alpha: 1 };
  }
  const m = /^oklch\(\s*([\d.]+)%\s+([\d.]+)\s+([\d.]+)\s*(?:\/\s*([\d.]+)\s*)?\)$/.exec(text.trim());
  if (!m) throw new Error(`unsupported colour: ${text}`);
  const alpha = m[4] === undefined ? 1 : Number(m[4]);
  return { rgb: oklchToRgb(Number(m[1]) / 100, Number(m[2]), Number(m[3])), alpha };
}
