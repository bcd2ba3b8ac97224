import animate from "tailwindcss-animate";
import plugin from "tailwindcss/plugin";
import { toastVariables, tokenColors, tokenVariables } from "./src/theme/css-vars.js";

/** @type {import('tailwindcss').Config} */
export default {
  darkMode: "class",
  content: ["./index.html", "./src/**/*.{ts,tsx}", "./harness/**/*.{ts,tsx,html}"],
  theme: {
    extend: {
      colors: tokenColors(),
      borderRadius: {
        sm: "calc(var(--radius) * 0.6)",
        md: "calc(var(--radius) * 0.8)",
        lg: "var(--radius)",
        xl: "calc(var(--radius) * 1.4)",
        "2xl": "calc(var(--radius) * 1.8)",
      },
      fontFamily: {
        sans: ["Inter", "Noto Color Emoji", "sans-serif"],
        heading: ["Inter", "Noto Color Emoji", "sans-serif"],
      },
    },
  },
  plugins: [
    animate,
    plugin(({ addBase }) => {
      addBase({
        ":root": { ...tokenVariables(0), "--radius": "0.625rem" },
        ".dark": tokenVariables(1),
        // Outweighs the toast library's own per-scheme rules.
        ":root [data-sonner-toaster][data-sonner-theme=light]": toastVariables(0),
        ":root [data-sonner-toaster][data-sonner-theme=dark]": toastVariables(1),
      });
    }),
  ],
};
