// The interface's keys in the web view's local storage. A page without storage keeps nothing.
export const KEYS = {
  theme: "velquarrine:theme",
  language: "velquarrine:language",
  onboarded: "velquarrine:onboarded",
  remember: "velquarrine:remember",
  savedEmail: "velquarrine:saved-email",
} as const;

export type KeyStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export function readKey(storage: KeyStore, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(storage: KeyStore, key: string, value: string): void {
  try {
    storage.setItem(key, value);
  } catch {
    // Not kept across loads.
  }
}

export function removeKey(storage: KeyStore, key: string): void {
  try {
    storage.removeItem(key);
  } catch {
    // Nothing to remove.
  }
}
