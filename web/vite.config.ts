import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// One version source for the program and the page.
const versionFile = fileURLToPath(new URL("../version.json", import.meta.url));
const { version } = JSON.parse(readFileSync(versionFile, "utf8")) as { version: string };

// Some libraries write style rules into <style> elements at run time, which the page's content
// policy (style-src 'self') refuses. Their rules are in the built style sheet instead (the toast
// library's CSS file, the scroll area's rules in index.css), and the run-time writers are removed
// here; a library update that changes them fails the build rather than the page.
const RUNTIME_STYLE_WRITERS: { module: RegExp; writer: RegExp }[] = [
  { module: /[\\/]node_modules[\\/]sonner[\\/]dist[\\/]index\.m?js$/, writer: /__insertCSS\("(?:[^"\\]|\\.)*"\)/ },
  {
    module: /[\\/]node_modules[\\/]@radix-ui[\\/]react-scroll-area[\\/]dist[\\/]index\.m?js$/,
    writer: /jsx\(\s*"style",\s*\{\s*dangerouslySetInnerHTML:\s*\{\s*__html:\s*`[^`]*`\s*\},\s*nonce\s*\}\s*\)/,
  },
];

function runtimeStylesAtBuildTime(): Plugin {
  return {
    name: "velq-runtime-styles-at-build-time",
    enforce: "pre",
    transform(code, id) {
      const entry = RUNTIME_STYLE_WRITERS.find((e) => e.module.test(id));
      if (!entry) return null;
      if (!entry.writer.test(code)) throw new Error(`run-time style writer not found in ${id}`);
      return { code: code.replace(entry.writer, "null"), map: null };
    },
  };
}

// The component harness picks the stored dark theme before the first paint as the program's
// page does, with the very script of that page (its first inline script).
function programThemeScript(): Plugin {
  const page = readFileSync(fileURLToPath(new URL("./index.html", import.meta.url)), "utf8");
  const script = /<script>([\s\S]*?)<\/script>/.exec(page);
  if (!script) throw new Error("index.html has no inline theme script");
  return {
    name: "velq-program-theme-script",
    transformIndexHtml: () => [{ tag: "script", children: script[1], injectTo: "head" }],
  };
}

// The page's icon is drawn from the master icon when the page is built, as the program's icons
// are (tools/icons/make-icons): only the master is kept in git.
function iconFromMaster(): Plugin {
  const master = fileURLToPath(new URL("./src/assets/logo-icon.svg", import.meta.url));
  return {
    name: "velq-icon-from-master",
    apply: "build",
    generateBundle() {
      let source: Buffer;
      try {
        source = execFileSync("rsvg-convert", ["--width", "1024", "--height", "1024", "--format", "png", master]);
      } catch (e) {
        throw new Error(`cannot draw ${master} with rsvg-convert (Debian package librsvg2-bin; run scripts/setup): ${e}`);
      }
      this.emitFile({ type: "asset", fileName: "velquarrine-icon.png", source });
    },
  };
}

// The text face of the Latin range is fetched beside the entry, not after the first style pass
// finds text that needs it: the first screens lay out once in their own font.
function preloadTextFont(): Plugin {
  return {
    name: "velq-preload-text-font",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const font = Object.keys(ctx.bundle ?? {}).find((name) => /inter-latin-wght-normal-[^/]*\.woff2$/.test(name));
        if (!font) throw new Error("the Latin text font is missing from the bundle");
        return [
          {
            tag: "link",
            attrs: { rel: "preload", href: `/${font}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head",
          },
        ];
      },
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
    plugins: harness ? [programThemeScript(), runtimeStylesAtBuildTime()] : [runtimeStylesAtBuildTime(), iconFromMaster(), preloadTextFont()],
    build: {
      // The web engine of the desktop shell is Chromium 102.
      target: "chrome102",
      cssTarget: "chrome102",
      outDir: harness ? fileURLToPath(new URL("./dist-harness", import.meta.url)) : "dist",
      emptyOutDir: true,
      // Flag drawings under 4 KB go into the style sheet as data addresses, larger ones are files.
      assetsInlineLimit: 4096,
      rollupOptions: {
        onwarn(warning, warn) {
          // React's "use client" markers mean nothing in a single-page bundle.
          if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
          warn(warning);
        },
      },
    },
    test: {
      environment: "node",
      include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    },
  };
});
