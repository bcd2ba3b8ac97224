// Text catalogs, the start language and the language switch.
import i18next, { type i18n } from "i18next";
import { initReactI18next } from "react-i18next";
import { KEYS, readKey, writeKey } from "../lib/storage";
import { enUS } from "./en-US";
import { zhCN } from "./zh-CN";

export const FALLBACK_LANGUAGE = "zh-CN";
export const CATALOGS = { "zh-CN": zhCN, "en-US": enUS } as const;

// A stored non-empty choice is taken as it is, even a tag without a catalog (texts then fall back).
export function chooseStartLanguage(stored: string | null | undefined, webViewLanguage: string | undefined): string {
  if (typeof stored === "string" && stored !== "") return stored;
  return (webViewLanguage ?? "").startsWith("zh") ? "zh-CN" : "en-US";
}

export function nextLanguage(current: string): "zh-CN" | "en-US" {
  return current === "zh-CN" ? "en-US" : "zh-CN";
}

// The short label of the language button: what a click switches to.
export function languageButtonLabel(current: string): string {
  return current === "zh-CN" ? "EN" : "中";
}

// The page's language is that of the texts shown: a language without a catalog shows the
// fallback's.
export function documentLanguage(language: string): string {
  if (language === "en-US") return "en";
  return FALLBACK_LANGUAGE;
}

export function createI18n(language: string): i18n {
  const instance = i18next.createInstance();
  void instance.use(initReactI18next).init({
    resources: {
      "zh-CN": { translation: zhCN },
      "en-US": { translation: enUS },
    },
    lng: language,
    fallbackLng: FALLBACK_LANGUAGE,
    // Values go in as they are; screens show texts as plain text, never as markup.
    interpolation: { escapeValue: false },
    returnNull: false,
    initAsync: false,
  });
  return instance;
}

// Set up once before the first screen: nothing is stored at start.
export function setupI18n(
  storage: Pick<Storage, "getItem"> = window.localStorage,
  webViewLanguage: string | undefined = navigator.language,
): i18n {
  const instance = createI18n(chooseStartLanguage(readKey(storage, KEYS.language), webViewLanguage));
  const follow = (language: string) => (document.documentElement.lang = documentLanguage(language));
  follow(instance.language);
  instance.on("languageChanged", follow);
  return instance;
}

export async function switchLanguage(instance: i18n, storage: Pick<Storage, "setItem"> = window.localStorage) {
  const next = nextLanguage(instance.language);
  await instance.changeLanguage(next);
  // A page without storage keeps the switch for this load only.
  writeKey(storage, KEYS.language, next);
  return next;
}
