// The theme's colour tokens, light and dark. Converted to sRGB channels when the style sheet is
// built (see tailwind.config.js). The blue, green, amber and red keep the design's hues; their
// lightness differs per theme so that text in them reads at 4.5:1 on the surfaces they sit on
// (contrast.test.ts holds the pairs). The dark blue is light, so text on it is dark.
export const TOKENS = {
  background: ["oklch(100% 0 0)", "oklch(21% .034 264.09)"],
  foreground: ["oklch(14.5% 0 0)", "oklch(100% 0 0)"],
  card: ["oklch(98% .005 264.09)", "oklch(23.5% .035 264.09)"],
  "card-foreground": ["oklch(14.5% 0 0)", "oklch(100% 0 0)"],
  popover: ["oklch(100% 0 0)", "oklch(23.5% .035 264.09)"],
  "popover-foreground": ["oklch(14.5% 0 0)", "oklch(100% 0 0)"],
  primary: ["oklch(51% .18 266.13)", "#6993ff"],
  "primary-foreground": ["oklch(100% 0 0)", "oklch(21% .034 264.09)"],
  secondary: ["oklch(97% .005 264.09)", "oklch(39% .04 257.04)"],
  "secondary-foreground": ["oklch(51% .18 266.13)", "oklch(100% 0 0)"],
  muted: ["oklch(97% .005 264.09)", "oklch(18.5% .03 264.09)"],
  "muted-foreground": ["oklch(49% 0 0)", "oklch(70.8% 0 0)"],
  accent: ["oklch(46% .15 144.42)", "oklch(72% .19 144.42)"],
  "accent-foreground": ["oklch(100% 0 0)", "oklch(14.5% 0 0)"],
  warning: ["oklch(48.5% .11 72)", "oklch(78% .16 72)"],
  destructive: ["oklch(53% .24 27.325)", "oklch(75% .17 27.325)"],
  border: ["oklch(92% .005 264.09)", "oklch(100% 0 0/.08)"],
  input: ["oklch(92% .005 264.09)", "oklch(100% 0 0/.12)"],
  ring: ["oklch(51% .18 266.13)", "#6993ff"],
  sidebar: ["oklch(98% .005 264.09)", "oklch(18.5% .03 264.09)"],
  "sidebar-foreground": ["oklch(14.5% 0 0)", "oklch(100% 0 0)"],
  "sidebar-border": ["oklch(92% .005 264.09)", "oklch(100% 0 0/.08)"],
};
