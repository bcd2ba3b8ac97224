// The stored theme choice; only the exact value "dark" selects the dark theme, anything else is light.
export const THEME_STORAGE_KEY = "velquarrine:theme";

export type Theme = "dark" | "light";

export function themeFromStored(value: string | null | undefined): Theme {
  return value === "dark" ? "dark" : "light";
}

export function readStoredTheme(storage: Pick<Storage, "getItem">): Theme {
  try {
    return themeFromStored(storage.getItem(THEME_STORAGE_KEY));
  } catch {
    return "light";
  }
}

export function applyTheme(root: Pick<Element, "classList">, theme: Theme): void {
  root.classList.toggle("dark", theme === "dark");
}
