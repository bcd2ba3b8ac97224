// The remembered sign-in: the page keeps the e-mail address and the remember flag; the password
// lives in the operating system's credential store behind three program commands. Where no store
// answers, the password is simply not remembered.
import { invoke } from "../shell/bridge";
import { KEYS, readKey, removeKey, writeKey, type KeyStore } from "../lib/storage";

export interface PasswordVault {
  read(email: string): Promise<unknown>;
  save(email: string, password: string): Promise<unknown>;
  forget(email: string): Promise<unknown>;
}

export const credentialStore: PasswordVault = {
  read: (email) => invoke("read_remembered_password", { email }),
  save: (email, password) => invoke("save_remembered_password", { email, password }),
  forget: (email) => invoke("forget_remembered_password", { email }),
};

export interface RememberedForm {
  email: string;
  remember: boolean;
}

export function readRememberedForm(storage: KeyStore): RememberedForm {
  return {
    email: readKey(storage, KEYS.savedEmail) ?? "",
    remember: readKey(storage, KEYS.remember) === "true",
  };
}

// The kept password for `email`, or none: an empty address, no store or a failed read give none.
export async function rememberedPassword(vault: PasswordVault, email: string): Promise<string | null> {
  if (email === "") return null;
  const answer = await vault.read(email).catch(() => null);
  return typeof answer === "string" && answer !== "" ? answer : null;
}

export async function forgetPassword(vault: PasswordVault, email: string): Promise<void> {
  if (email !== "") await vault.forget(email).catch(() => {});
}

// Before a sign-in attempt: keep or forget what the form holds. One password is remembered at a
// time, so one kept for an earlier address is forgotten.
export async function storeCredentials(
  storage: KeyStore,
  vault: PasswordVault,
  email: string,
  password: string,
  remember: boolean,
): Promise<void> {
  const previous = readKey(storage, KEYS.savedEmail) ?? "";
  if (previous !== email) await forgetPassword(vault, previous);
  if (remember) {
    writeKey(storage, KEYS.savedEmail, email);
    writeKey(storage, KEYS.remember, "true");
    await vault.save(email, password).catch(() => {});
  } else {
    removeKey(storage, KEYS.savedEmail);
    removeKey(storage, KEYS.remember);
    await forgetPassword(vault, email);
  }
}
