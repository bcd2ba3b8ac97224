// The interface's keys in the web view's local storage, and the one way to read and write them.
// A page without storage (or one that refuses) keeps nothing and reads nothing.
export const KEYS = {
  theme: "velquarrine:theme",
  language: "velquarrine:language",
  onboarded: "velquarrine:onboarded",
  remember: "velquarrine:remember",
  savedEmail: "velquarrine:saved-email",
  seenAlert: "velquarrine:seen-alert-title",
} as const;

export type KeyStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export function readKey(storage: Pick<KeyStore, "getItem">, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(storage: Pick<KeyStore, "setItem">, key: string, value: string): void {
  try {
    storage.setItem(key, value);
  } catch {
    // Not kept across loads.
  }
}

export function removeKey(storage: Pick<KeyStore, "removeItem">, key: string): void {
  try {
    storage.removeItem(key);
  } catch {
    // Nothing to remove.
  }
}
