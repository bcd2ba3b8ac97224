// The signed-in account, asked for every 60 seconds while enabled, and the service's
// announcements, online notes and alert. No ordering guard: answers apply as they arrive. An
// answer equal to what is held keeps the held object and tells no one. A poller given a
// visibility rests while it reads hidden and refreshes at once when shown; one without runs its
// timer regardless (the shell's, whose answers can end the session).
import { KEYS, readKey, writeKey } from "../lib/storage";
import { classify_command_error, errorText, type CommandErrorKind } from "./errors";
import type { Announcement, OnlineEntry, PcAlert, UserInfo } from "./records";
import { sameValue } from "./same";
import { restingInterval, type Visibility } from "./visibility";

export const ACCOUNT_INTERVAL_MS = 60_000;

export interface AccountSource {
  refresh_userinfo(): Promise<UserInfo>;
  fetch_online(): Promise<Record<string, OnlineEntry>>;
  fetch_anno(): Promise<Announcement[]>;
  fetch_pc_alert(): Promise<PcAlert>;
}

export type AuthErrorKind = Extract<CommandErrorKind, { kind: "auth401" | "auth403" }>;

export interface AccountState {
  user: UserInfo | null;
  online: Record<string, OnlineEntry> | null;
  annos: Announcement[];
  pcAlert: PcAlert | null;
  error: string | null;
  authError: AuthErrorKind | null;
  // Current in `snapshot`; a change of it alone is not passed on (nothing draws it, and a refresh
  // that finds nothing new must not redraw the window), so listeners see it with the next change.
  loading: boolean;
}

type AlertStorage = Pick<Storage, "getItem" | "setItem">;

function authKind(kind: CommandErrorKind): AuthErrorKind | null {
  return kind.kind === "auth401" || kind.kind === "auth403" ? kind : null;
}

export class AccountPoller {
  private state: AccountState = {
    user: null,
    online: null,
    annos: [],
    pcAlert: null,
    error: null,
    authError: null,
    loading: false,
  };
  private enabled = false;
  private disposed = false;
  private stopTimer: (() => void) | null = null;

  constructor(
    private readonly source: AccountSource,
    private readonly storage: AlertStorage,
    private readonly onChange: (state: AccountState) => void,
    private readonly restsWith: Visibility | null = null,
    private readonly interval = ACCOUNT_INTERVAL_MS,
  ) {}

  get snapshot(): AccountState {
    return this.state;
  }

  private set(change: Partial<AccountState>): void {
    if (this.disposed) return;
    let next: AccountState | null = null;
    let told = false;
    for (const key of Object.keys(change) as (keyof AccountState)[]) {
      if (sameValue(this.state[key], change[key])) continue;
      next ??= { ...this.state };
      (next as Record<keyof AccountState, unknown>)[key] = change[key];
      if (key !== "loading") told = true;
    }
    if (next === null) return;
    this.state = next;
    if (told) this.onChange(next);
  }

  setEnabled(enabled: boolean): void {
    if (this.disposed || enabled === this.enabled) return;
    this.enabled = enabled;
    if (enabled) {
      void this.refresh();
      void this.refreshAnnos();
      void this.refreshPcAlert();
      this.stopTimer = restingInterval(() => void this.refresh(), this.interval, this.restsWith);
    } else {
      this.stopTimer?.();
      this.stopTimer = null;
    }
  }

  dispose(): void {
    this.setEnabled(false);
    this.disposed = true;
  }

  refresh = async (): Promise<void> => {
    this.set({ loading: true, error: null, authError: null });
    let outcome: Partial<AccountState>;
    try {
      outcome = { user: await this.source.refresh_userinfo() };
    } catch (e) {
      const auth = authKind(classify_command_error(e));
      outcome = auth ? { authError: auth } : { error: errorText(e) };
    }
    // One change with its outcome, so what is told has loading settled.
    this.set({ ...outcome, loading: false });
  };

  refreshOnline = async (): Promise<void> => {
    const online = await this.source.fetch_online().catch(() => null);
    if (online !== null && online !== undefined) this.set({ online });
  };

  refreshAnnos = async (): Promise<void> => {
    const annos = await this.source.fetch_anno().catch(() => null);
    if (annos !== null && annos !== undefined) this.set({ annos });
  };

  refreshPcAlert = async (): Promise<void> => {
    const alert = await this.source.fetch_pc_alert().catch(() => null);
    if (!alert || alert.show !== true || typeof alert.title !== "string" || alert.title === "") return;
    if (alert.title === readKey(this.storage, KEYS.seenAlert)) return;
    this.set({ pcAlert: alert });
  };

  dismissAlert = (): void => {
    const title = this.state.pcAlert?.title;
    // Without storage the alert may show again on the next load.
    if (title) writeKey(this.storage, KEYS.seenAlert, title);
    this.set({ pcAlert: null });
  };

  // An update check that failed on an expired sign-in or a disabled account counts as such.
  reportUpdateCheckError = (text: string | null | undefined): void => {
    if (!text) return;
    const auth = authKind(classify_command_error(text));
    if (auth) this.set({ authError: auth });
  };
}
