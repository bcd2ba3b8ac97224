import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { KEYS } from "./lib/storage";
import { applyTheme, readStoredTheme, themeFromStored } from "./theme";

function fakeRoot() {
  const classes = new Set<string>();
  return {
    classes,
    classList: {
      add: (c: string) => void classes.add(c),
      toggle: (c: string, on?: boolean) => {
        const want = on ?? !classes.has(c);
        if (want) classes.add(c);
        else classes.delete(c);
        return want;
      },
    } as unknown as DOMTokenList,
  };
}

function storageWith(value: string | null) {
  return { getItem: (k: string) => (k === KEYS.theme ? value : null) };
}

describe("theme choice", () => {
  it("is dark only for the exact stored value", () => {
    expect(themeFromStored("dark")).toBe("dark");
    for (const v of [null, undefined, "", "light", "Dark", " dark", "true"]) {
      expect(themeFromStored(v)).toBe("light");
    }
  });

  it("falls back to light when storage throws", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
    };
    expect(readStoredTheme(broken)).toBe("light");
    expect(readStoredTheme(storageWith("dark"))).toBe("dark");
  });

  it("sets and removes the root class", () => {
    const root = fakeRoot();
    applyTheme(root, "dark");
    expect([...root.classes]).toEqual(["dark"]);
    applyTheme(root, "light");
    expect([...root.classes]).toEqual([]);
  });
});

// The start page's inline script runs before the bundle; run the very text of it.
describe("start page script", () => {
  const html = readFileSync(new URL("../index.html", import.meta.url), "utf8");
  const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);

  it("is the first inline script and reads the theme key", () => {
    expect(inline).toHaveLength(2);
    expect(inline[0]).toContain(KEYS.theme);
  });

  function runWith(stored: string | null | Error) {
    const root = fakeRoot();
    const localStorage = {
      getItem: (k: string) => {
        if (stored instanceof Error) throw stored;
        return k === KEYS.theme ? stored : null;
      },
    };
    const document = { documentElement: root };
    new Function("localStorage", "document", inline[0])(localStorage, document);
    return [...root.classes];
  }

  it("adds the dark class only for a stored dark theme", () => {
    expect(runWith("dark")).toEqual(["dark"]);
    expect(runWith("light")).toEqual([]);
    expect(runWith(null)).toEqual([]);
    expect(runWith("DARK")).toEqual([]);
    expect(runWith(new Error("storage disabled"))).toEqual([]);
  });
});
