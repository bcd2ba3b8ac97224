import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// One version source for the program and the page.
const versionFile = fileURLToPath(new URL("../version.json", import.meta.url));
const { version } = JSON.parse(readFileSync(versionFile, "utf8")) as { version: string };

export default defineConfig({
  define: {
    __APP_VERSION__: JSON.stringify(version),
  },
  oxc: {
    jsx: { runtime: "automatic" },
  },
  build: {
    // The web engine of the desktop shell is Chromium 102.
    target: "chrome102",
    cssTarget: "chrome102",
    outDir: "dist",
    emptyOutDir: true,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
