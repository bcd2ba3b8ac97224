// The stored theme choice; only the exact value "dark" selects the dark theme, anything else is light.
import { KEYS, readKey } from "./lib/storage";

export type Theme = "dark" | "light";

export function themeFromStored(value: string | null | undefined): Theme {
  return value === "dark" ? "dark" : "light";
}

export function readStoredTheme(storage: Pick<Storage, "getItem">): Theme {
  return themeFromStored(readKey(storage, KEYS.theme));
}

export function applyTheme(root: Pick<Element, "classList">, theme: Theme): void {
  root.classList.toggle("dark", theme === "dark");
}
