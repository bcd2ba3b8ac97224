// Prints the size of the built interface (web/dist): plain, gzip and brotli, by kind of file and
// in total, and what the browser loads for the start page (script, style sheet, fonts).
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
const startPage = all.filter((f) => /\.(js|css|html)$/.test(f.path) || /inter-latin-wght/.test(f.path));
row("start page (html, js, css, font)", startPage.reduce(add, zero), startPage.length);
for (const f of all.filter((f) => /\.(js|css)$/.test(f.path))) row(f.path, f);
