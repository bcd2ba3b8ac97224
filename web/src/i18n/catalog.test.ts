import { describe, expect, it } from "vitest";
import { CATALOGS, chooseStartLanguage, createI18n, documentLanguage, languageButtonLabel, nextLanguage, switchLanguage } from ".";
import { KEYS } from "../lib/storage";

type Tree = { [key: string]: string | Tree };

function leaves(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === "string") out.set(path, value);
    else for (const [k, v] of leaves(value, path)) out.set(k, v);
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

const zh = leaves(CATALOGS["zh-CN"] as unknown as Tree);
const en = leaves(CATALOGS["en-US"] as unknown as Tree);

describe("catalogs", () => {
  it("hold the same keys in the same order, 198 texts in 15 groups", () => {
    expect([...en.keys()]).toEqual([...zh.keys()]);
    expect(zh.size).toBe(198);
    expect(Object.keys(CATALOGS["zh-CN"])).toEqual([
      "app", "coreError", "connect", "login", "nav", "announcements", "sidebar", "dashboard",
      "proxies", "settings", "logs", "about", "onboarding", "updates", "common",
    ]);
  });

  it("use the same placeholders in both languages, and only the known ones", () => {
    for (const [key, text] of zh) {
      expect(placeholders(en.get(key)!), key).toEqual(placeholders(text));
      for (const name of placeholders(text)) expect(["programs", "name", "error", "http", "socks", "lines"], key).toContain(name);
    }
  });

  it("leave no text empty", () => {
    for (const [key, text] of [...zh, ...en]) expect(text.trim(), key).not.toBe("");
  });

  it("answer the keys built at run time", () => {
    const i18n = createI18n("en-US");
    for (const view of ["connect", "announcements", "proxies", "settings", "logs", "dashboard"]) {
      expect(i18n.exists(`nav.${view}`), view).toBe(true);
    }
    for (const mode of ["smart", "global", "advanced"]) {
      expect(i18n.exists(`connect.modes.${mode}`)).toBe(true);
      expect(i18n.exists(`connect.modeDescriptions.${mode}`)).toBe(true);
    }
  });
});

describe("start language", () => {
  it.each([
    [null, "zh-CN", "zh-CN"],
    [null, "zh-TW", "zh-CN"],
    [null, "zh-HK", "zh-CN"],
    [null, "zh", "zh-CN"],
    [null, "en-GB", "en-US"],
    [null, "ja-JP", "en-US"],
    [null, "de-DE", "en-US"],
    [null, "fr-FR", "en-US"],
    [null, undefined, "en-US"],
    ["", "zh-CN", "zh-CN"],
    ["en-US", "zh-CN", "en-US"],
    ["zh-CN", "en-US", "zh-CN"],
    ["fr-FR", "en-US", "fr-FR"],
  ])("stored %j with web view language %j starts in %s", (stored, webView, expected) => {
    expect(chooseStartLanguage(stored, webView)).toBe(expected);
  });

  it("shows Chinese texts for a stored language without a catalog, and switches to zh-CN from it", () => {
    const i18n = createI18n("fr-FR");
    expect(i18n.t("connect.connect")).toBe("连接代理");
    expect(languageButtonLabel(i18n.language)).toBe("中");
    expect(nextLanguage(i18n.language)).toBe("zh-CN");
  });

  it("inserts placeholder values as they are, markup included", () => {
    const i18n = createI18n("en-US");
    expect(i18n.t("proxies.switchedTo", { name: `<b>"HK" & 'JP'</b>` })).toBe(`Switched to <b>"HK" & 'JP'</b>`);
    expect(i18n.t("coreError.conflictDescription", { programs: "a.exe, b.exe" })).toBe(
      "This app conflicts with a.exe, b.exe. Close these programs and retry, or contact support.",
    );
  });
});

describe("page language", () => {
  it.each([
    ["zh-CN", "zh-CN"],
    ["en-US", "en"],
    ["fr-FR", "zh-CN"],
  ])("is that of the texts shown for %s", (language, lang) => {
    expect(documentLanguage(language)).toBe(lang);
  });
});

describe("language switch", () => {
  it("flips between the two catalogs, labels the button by the current one and stores the last choice", async () => {
    const stored = new Map<string, string>();
    const storage = { setItem: (k: string, v: string) => void stored.set(k, v) };
    const i18n = createI18n("zh-CN");
    expect(languageButtonLabel(i18n.language)).toBe("EN");
    expect(await switchLanguage(i18n, storage)).toBe("en-US");
    expect(i18n.t("common.signOut")).toBe("Sign out");
    expect(languageButtonLabel(i18n.language)).toBe("中");
    expect(await switchLanguage(i18n, storage)).toBe("zh-CN");
    expect(i18n.t("common.signOut")).toBe("退出登录");
    expect(stored.get(KEYS.language)).toBe("zh-CN");
  });
});
