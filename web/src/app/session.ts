// The sign-in state of the page: start-up, sign-in and sign-out. One instance per page load
// (`appSession`), so the start-up runs once even when its owner is mounted twice.
import { commands } from "../shell/commands";
import { errorText } from "../shell/errors";
import type { BootstrapConfig, DiscoverAnswer, UserInfo } from "../shell/records";
import { createStore, useStore, type StoreReader } from "../shell/store";
import { credentialStore, forgetPassword, readRememberedForm, rememberedPassword, type PasswordVault } from "./remembered";
import type { KeyStore } from "../lib/storage";

export type SessionState = "booting" | "login" | "ready";

export interface Session {
  state: SessionState;
  user: UserInfo | null;
  error: string | null;
  bootConfig: BootstrapConfig | null;
}

export interface SessionCommands {
  discover_and_bootstrap(): Promise<DiscoverAnswer>;
  me(): Promise<UserInfo | null>;
  login(username: string, password: string): Promise<UserInfo>;
  logout(): Promise<unknown>;
}

export class SessionFlow implements StoreReader<Session> {
  private readonly store = createStore<Session>({ state: "booting", user: null, error: null, bootConfig: null });
  private started = false;

  constructor(
    private readonly source: SessionCommands,
    private readonly storage: KeyStore,
    private readonly vault: PasswordVault,
  ) {}

  get = (): Session => this.store.get();
  subscribe = (listener: () => void): (() => void) => this.store.subscribe(listener);

  private set(change: Partial<Session>): void {
    this.store.set({ ...this.store.get(), ...change });
  }

  // The start-up sequence; later calls do nothing.
  refresh = async (): Promise<void> => {
    if (this.started) return;
    this.started = true;
    try {
      const answer = await this.source.discover_and_bootstrap();
      this.set({ bootConfig: answer?.bootstrap ?? null });
      const user = await this.source.me();
      if (user) {
        this.set({ user, state: "ready" });
        return;
      }
    } catch (e) {
      this.set({ error: errorText(e), state: "login" });
      return;
    }
    const { email } = readRememberedForm(this.storage);
    const password = await rememberedPassword(this.vault, email);
    if (password !== null) {
      try {
        const user = await this.source.login(email, password);
        this.set({ user, state: "ready" });
        return;
      } catch {
        // Not tried again on the next start; the address and the remember flag stay.
        await forgetPassword(this.vault, email);
      }
    }
    this.set({ state: "login" });
  };

  login = async (email: string, password: string): Promise<void> => {
    this.set({ error: null });
    try {
      const user = await this.source.login(email, password);
      this.set({ user, state: "ready" });
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  };

  logout = async (): Promise<void> => {
    await this.source.logout().catch(() => {});
    this.set({ user: null, state: "login" });
  };
}

// The answers the start page's own script asked for while the bundle loaded (index.html): the
// discovery's and, once it has answered, that of "me".
export interface EarlyStart {
  discovery: Promise<DiscoverAnswer>;
  me: Promise<UserInfo | null>;
}

declare global {
  interface Window {
    __velqStart?: EarlyStart;
  }
}

// The start-up's first two commands answered from `early` when the page has asked already, each
// once; every later call, and any call without them, asks the program. After a failed discovery
// the page never asked "me", so a later "me" asks the program.
export function startCommands(source: SessionCommands, early: EarlyStart | undefined): SessionCommands {
  if (!early) return source;
  let discovery: EarlyStart["discovery"] | null = early.discovery;
  let me: EarlyStart["me"] | null = early.me;
  return {
    ...source,
    discover_and_bootstrap: () => {
      if (!discovery) return source.discover_and_bootstrap();
      const answer = discovery;
      discovery = null;
      answer.catch(() => {
        me = null;
      });
      return answer;
    },
    me: () => {
      const answer = me ?? source.me();
      me = null;
      return answer;
    },
  };
}

function takeEarlyStart(): EarlyStart | undefined {
  const early = window.__velqStart;
  delete window.__velqStart;
  return early && early.discovery instanceof Promise && early.me instanceof Promise ? early : undefined;
}

let instance: SessionFlow | null = null;

export function appSession(): SessionFlow {
  instance ??= new SessionFlow(startCommands(commands, takeEarlyStart()), window.localStorage, credentialStore);
  return instance;
}

export function useSession(flow: SessionFlow): Session {
  return useStore(flow);
}
