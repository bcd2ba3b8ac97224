import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// One version source for the program and the page.
const versionFile = fileURLToPath(new URL("../version.json", import.meta.url));
const { version } = JSON.parse(readFileSync(versionFile, "utf8")) as { version: string };

// The toast library writes its style sheet into a <style> element when its module loads, which
// the page's content policy refuses; its CSS file is imported at build time instead.
function toastStylesAtBuildTime(): Plugin {
  return {
    name: "velq-toast-styles-at-build-time",
    enforce: "pre",
    transform(code, id) {
      if (!/[\\/]node_modules[\\/]sonner[\\/]dist[\\/]index\.m?js$/.test(id)) return null;
      const call = /__insertCSS\("(?:[^"\\]|\\.)*"\);?/;
      if (!call.test(code)) throw new Error(`sonner: run-time style insertion not found in ${id}`);
      return { code: code.replace(call, ""), map: null };
    },
  };
}

export default defineConfig(({ mode }) => {
  const harness = mode === "harness";
  return {
    root: harness ? fileURLToPath(new URL("./harness", import.meta.url)) : undefined,
    define: {
      __APP_VERSION__: JSON.stringify(version),
    },
    oxc: {
      jsx: { runtime: "automatic" },
    },
    resolve: {
      alias: {
        "react-style-singleton": fileURLToPath(new URL("./src/lib/style-singleton.ts", import.meta.url)),
      },
    },
    css: {
      postcss: fileURLToPath(new URL(".", import.meta.url)),
    },
    plugins: [toastStylesAtBuildTime()],
    build: {
      // The web engine of the desktop shell is Chromium 102.
      target: "chrome102",
      cssTarget: "chrome102",
      outDir: harness ? fileURLToPath(new URL("./dist-harness", import.meta.url)) : "dist",
      emptyOutDir: true,
      // Flag drawings under 4 KB go into the style sheet as data addresses, larger ones are files.
      assetsInlineLimit: 4096,
    },
    test: {
      environment: "node",
      include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    },
  };
});
