import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin, Rolldown } from "vite";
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
        const names = Object.keys(ctx.bundle ?? {});
        const font = names.find((name) => /inter-latin-wght-normal-[^/]*\.woff2$/.test(name));
        if (!font) throw new Error("the Latin text font is missing from the bundle");
        // The language label's face too: loaded before the label is first laid out, the label
        // never falls back to a CJK system font.
        const label = names.find((name) => /zh-label-[^/]*\.woff2$/.test(name));
        if (!label) throw new Error("the language label's font is missing from the bundle");
        return [font, label].map((name) => ({
          tag: "link",
          attrs: { rel: "preload", href: `/${name}`, as: "font", type: "font/woff2", crossorigin: "" },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// Once signed in, the page fetches the code of the screens it may show next without running it
// (src/app/modules.ts): here each module the entry loads with import() is listed with the chunks
// it needs that the entry has not loaded, in the order of those imports, and the list is written
// into the entry in place of the token. Nothing else in the page knows the chunks' names.
const FETCH_AHEAD_TOKEN = "__VELQ_FETCH_AHEAD__";

function fetchAheadList(): Plugin {
  return {
    name: "velq-fetch-ahead-list",
    apply: "build",
    generateBundle(_options, bundle) {
      const chunks = new Map<string, Rolldown.OutputChunk>();
      for (const file of Object.values(bundle)) if (file.type === "chunk") chunks.set(file.fileName, file);
      const entry = [...chunks.values()].find((c) => c.isEntry);
      if (!entry) throw new Error("no entry chunk");
      const loaded = new Set<string>();
      const walk = (name: string, into: Set<string>) => {
        if (into.has(name) || loaded.has(name) || !chunks.has(name)) return;
        into.add(name);
        for (const next of chunks.get(name)!.imports) walk(next, into);
      };
      walk(entry.fileName, loaded);
      const ahead = new Set<string>();
      for (const name of entry.dynamicImports) walk(name, ahead);
      const holders = [...chunks.values()].filter((c) => c.code.includes(FETCH_AHEAD_TOKEN));
      if (holders.length !== 1 || holders[0].code.split(FETCH_AHEAD_TOKEN).length !== 2 || !loaded.has(holders[0].fileName))
        throw new Error(`the fetch-ahead token must stand once in the entry's own code`);
      // Chunks sit beside the entry, so their bare names resolve against its address.
      const names = [...ahead].map((name) => name.slice(name.lastIndexOf("/") + 1));
      if (names.some((n) => !/^[\w.-]+\.js$/.test(n))) throw new Error(`unexpected chunk name in ${names.join(" ")}`);
      holders[0].code = holders[0].code.replace(FETCH_AHEAD_TOKEN, names.join(","));
    },
  };
}

// The notices of the third-party code and fonts the bundle carries, for the package's doc folder.
// Vite's own licence report (build.license) lists the packages of the bundle's modules with their
// licence and its text; added here are the packages that only stylesheets reach (the text font,
// and Tailwind, which PostCSS runs),
// the NOTICE files Apache-2.0 asks to pass on, each package's copyright lines, and the one face
// that comes from outside npm. Beside the notices goes the list of files the bundle was made from,
// which the package test holds against them. Both are written outside dist, which is embedded.
const LICENSE_REPORT = ".vite/licenses.json";
const NOTICES_DIR = fileURLToPath(new URL("./dist-notices", import.meta.url));
const LABEL_FONT = {
  file: /(^|[\\/])src[\\/]theme[\\/]zh-label\.woff2$/,
  name: "WenQuanYi Micro Hei (the glyph of src/theme/zh-label.woff2)",
  version: "0.2.0-beta",
  identifier: "Apache-2.0",
  copyright: [
    "Copyright 2008-2009 The WenQuanYi Project Board of Trustees",
    "Copyright 2008-2009 Qianqian Fang",
    "Copyright 2006-2008 Google Corporation",
    "Copyright 2006-2008 Steve Matteson, Ascender Corp.",
  ],
  text: "/usr/share/common-licenses/Apache-2.0",
};

// What a package that writes CSS through PostCSS leaves in the stylesheet, and the file of it
// that wrote it.
const STYLE_PACKAGES: readonly [string, string][] = [
  ["--tw-", "node_modules/tailwindcss/lib/index.js"],
  ["--tw-enter-", "node_modules/tailwindcss-animate/index.js"],
];

interface LicenseEntry {
  name: string;
  version: string;
  identifier?: string;
  text?: string;
}

// The folder of the npm package a bundled file comes from, or nothing for our own files.
function packageDir(file: string): string | undefined {
  const at = file.lastIndexOf("node_modules/");
  if (at < 0) return undefined;
  const rest = file.slice(at + "node_modules/".length).split("/");
  return file.slice(0, at) + "node_modules/" + rest.slice(0, rest[0].startsWith("@") ? 2 : 1).join("/");
}

// Lines that name a holder, not the licences' own words about copyright.
function copyrightLines(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => /^(copyright\b|\(c\)|©)/i.test(line))
    .filter((line) => !/^copyright (notice|holders?|license|owner|and|statement)\b|\[yyyy\]/i.test(line))
    .filter((line) => !/^\(c\) you must/i.test(line));
}

function thirdPartyNotices(): Plugin {
  return {
    name: "velq-third-party-notices",
    apply: "build",
    generateBundle: {
      order: "post",
      handler(_options, bundle) {
        const report = bundle[LICENSE_REPORT];
        if (!report || report.type !== "asset") throw new Error(`Vite's licence report ${LICENSE_REPORT} is missing`);
        delete bundle[LICENSE_REPORT];
        const byName = new Map<string, LicenseEntry>();
        for (const entry of JSON.parse(String(report.source)) as LicenseEntry[]) byName.set(entry.name, entry);

        const root = fileURLToPath(new URL(".", import.meta.url));
        const files = new Set<string>();
        for (const item of Object.values(bundle)) {
          const sources = item.type === "chunk" ? item.moduleIds : (item.originalFileNames ?? []);
          for (const id of sources) if (!id.startsWith("\0")) files.add(id.replace(/\?.*$/, "").replace(root, ""));
        }
        // Tailwind writes the stylesheet's base, utilities and keyframes through PostCSS: no
        // module of it reaches the report, so its output in the CSS names its packages.
        const css = Object.values(bundle)
          .filter((item) => item.type === "asset" && item.fileName.endsWith(".css"))
          .map((item) => String((item as { source: string | Uint8Array }).source))
          .join("\n");
        for (const [marker, file] of STYLE_PACKAGES) if (css.includes(marker)) files.add(file);
        const packages = new Map<string, string>();
        for (const file of files) {
          const dir = packageDir(file);
          if (dir) packages.set(dir, file);
        }

        const sections: string[] = [];
        const seen = new Set<string>();
        for (const dir of [...packages.keys()].sort()) {
          const absolute = join(root, dir);
          const meta = JSON.parse(readFileSync(join(absolute, "package.json"), "utf8"));
          if (seen.has(`${meta.name}@${meta.version}`)) continue;
          seen.add(`${meta.name}@${meta.version}`);
          const entry: LicenseEntry = byName.get(meta.name) ?? { name: meta.name, version: meta.version };
          entry.identifier ??= typeof meta.license === "string" ? meta.license : undefined;
          const names = readdirSync(absolute);
          if (entry.text === undefined) {
            const licence = names.find((n) => /^(licen[cs]e|copying)/i.test(n));
            if (licence) entry.text = readFileSync(join(absolute, licence), "utf8").trim();
          }
          if (!entry.identifier || !entry.text) throw new Error(`${meta.name} ${meta.version}: no licence or no licence text`);
          const notice = names.find((n) => /^notice/i.test(n));
          let holders = copyrightLines(entry.text);
          if (holders.length === 0 && meta.author) {
            const author = typeof meta.author === "string" ? meta.author : meta.author.name;
            holders = [`Copyright (c) ${author}`];
          }
          sections.push(
            [
              `${entry.name} ${meta.version}`,
              `License: ${entry.identifier}`,
              ...holders,
              "",
              entry.text,
              ...(notice ? ["", readFileSync(join(absolute, notice), "utf8").trim()] : []),
            ].join("\n"),
          );
        }
        if ([...files].some((file) => LABEL_FONT.file.test(file))) {
          sections.push(
            [
              `${LABEL_FONT.name} ${LABEL_FONT.version}`,
              `License: ${LABEL_FONT.identifier}`,
              ...LABEL_FONT.copyright,
              "",
              readFileSync(LABEL_FONT.text, "utf8").trim(),
            ].join("\n"),
          );
        }

        const rule = "=".repeat(78);
        const notices =
          "Third-party software and fonts in the Velquarrine web interface\n\n" +
          "The program embeds its web interface, which carries the following packages and fonts,\n" +
          "each under its own licence.\n\n" +
          sections.map((section) => `${rule}\n${section}\n`).join("\n");
        mkdirSync(NOTICES_DIR, { recursive: true });
        const write = (name: string, text: string) => {
          writeFileSync(join(NOTICES_DIR, `${name}.tmp`), text);
          renameSync(join(NOTICES_DIR, `${name}.tmp`), join(NOTICES_DIR, name));
        };
        write("third-party-notices.txt", notices);
        write("bundle-files.json", JSON.stringify([...files].sort(), null, 1) + "\n");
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
    plugins: harness
      ? [programThemeScript(), runtimeStylesAtBuildTime()]
      : [runtimeStylesAtBuildTime(), iconFromMaster(), preloadTextFont(), fetchAheadList(), thirdPartyNotices()],
    build: {
      // The web engine of the desktop shell is Chromium 102.
      target: "chrome102",
      cssTarget: "chrome102",
      outDir: harness ? fileURLToPath(new URL("./dist-harness", import.meta.url)) : "dist",
      emptyOutDir: true,
      license: harness ? false : { fileName: LICENSE_REPORT },
      // Flag drawings under 4 KB go into the style sheet as data addresses, larger ones are files;
      // fonts are always files, as the page's policy loads fonts from the app alone.
      assetsInlineLimit: (file: string) => (/\.woff2?$/.test(file) ? false : undefined),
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
