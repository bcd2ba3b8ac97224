// Prints the size of the built interface (web/dist): plain, gzip and brotli, by kind of file and
// in total, what the browser loads for the start page (script, style sheet, font), and what the
// views load on first use.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { extname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const dist = fileURLToPath(new URL("../dist", import.meta.url));

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

function sizes(bytes) {
  return {
    plain: bytes.length,
    gzip: gzipSync(bytes, { level: 9 }).length,
    brotli: brotliCompressSync(bytes, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_LGWIN]: 22 },
    }).length,
  };
}

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
const row = (label, s, count = "") =>
  console.log(`${label.padEnd(34)} ${String(count).padStart(4)} ${kib(s.plain).padStart(12)} ${kib(s.gzip).padStart(12)} ${kib(s.brotli).padStart(12)}`);
const add = (a, b) => ({ plain: a.plain + b.plain, gzip: a.gzip + b.gzip, brotli: a.brotli + b.brotli });
const zero = { plain: 0, gzip: 0, brotli: 0 };

const all = files(dist).map((path) => ({ path: `/${relative(dist, path)}`, ...sizes(readFileSync(path)) }));
const byKind = new Map();
for (const f of all) {
  const kind = /\/assets\/[a-z]{2,6}(-[a-z]{2,3})?-[\w-]{8}\.svg$/.test(f.path) && !f.path.includes("logo-icon") ? "flag images (.svg)" : extname(f.path);
  const entry = byKind.get(kind) ?? { count: 0, s: zero };
  byKind.set(kind, { count: entry.count + 1, s: add(entry.s, f) });
}

console.log(`${"web/dist".padEnd(34)} ${"n".padStart(4)} ${"plain".padStart(12)} ${"gzip".padStart(12)} ${"brotli".padStart(12)}`);
for (const [kind, { count, s }] of [...byKind].sort()) row(kind, s, count);
row("total", all.reduce(add, zero), all.length);
// What the start page loads before its first paint: the page, the files it names, the modules
// those import statically (not the views' dynamic imports) and the Latin font.
const byPath = new Map(all.map((f) => [f.path, f]));
const startKeys = new Set(["/index.html"]);
const pending = [...readFileSync(join(dist, "index.html"), "utf8").matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
while (pending.length) {
  const key = pending.pop();
  if (startKeys.has(key) || !byPath.has(key)) continue;
  startKeys.add(key);
  if (key.endsWith(".js")) {
    const code = readFileSync(join(dist, key), "utf8");
    for (const m of code.matchAll(/import\s*(?:[\w$*{}\s,]+from\s*)?["']\.\/([^"']+)["']/g)) pending.push(`/assets/${m[1]}`);
  }
}
for (const f of all) if (/inter-latin-wght/.test(f.path)) startKeys.add(f.path);
const startPage = all.filter((f) => startKeys.has(f.path));
row("start page (html, js, css, font)", startPage.reduce(add, zero), startPage.length);
const later = all.filter((f) => !startKeys.has(f.path) && /\.(js|css)$/.test(f.path));
row("loaded on first use (js, css)", later.reduce(add, zero), later.length);
for (const f of startPage.filter((f) => /\.(js|css)$/.test(f.path))) row(`start: ${f.path}`, f);
