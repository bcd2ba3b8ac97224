// The program's core, connection and settings state, asked for every 2 seconds and on every
// change the program announces. Only the latest refresh counts: an answer is applied only when
// no later refresh has started since it was asked for. An answer that changes nothing is not
// passed on, so a quiet program redraws nothing. While the page is hidden the poller rests: no
// timer runs, announced changes are left for later, and showing the page refreshes at once.
import type { AppConfigSnapshot, ProxyMode } from "./records";
import { Rounds } from "./rounds";
import { keepIfSame, sameValue } from "./same";
import { pageVisibility, restingInterval, type Visibility } from "./visibility";

export interface StatusSource {
  is_running(): Promise<unknown>;
  get_app_config(): Promise<unknown>;
  is_auto_launch_enabled(): Promise<unknown>;
}

export type Listen = (event: string, onPayload: (payload: unknown) => void) => () => void;

export const STATUS_EVENTS = ["proxy-mode-changed", "mihomo-status", "connection-changed", "subscription-updated"] as const;
export const STATUS_INTERVAL_MS = 2000;

export interface AppStatus {
  proxyMode: ProxyMode;
  running: boolean;
  systemProxy: boolean;
  autoLaunch: boolean;
  autoConnect: boolean;
  coreStarting: boolean;
  coreError: string | null;
  allowLan: boolean;
  keepAlive: boolean;
  currentProfile: string;
  config: AppConfigSnapshot | null;
}

function bool(value: unknown): boolean | undefined {
  return typeof value === "boolean" ? value : undefined;
}

export function deriveAppStatus(
  snapshot: AppConfigSnapshot | null,
  runningAnswer: boolean,
  autoLaunchAnswer: boolean | null,
): AppStatus {
  const s = snapshot ?? {};
  const core = s.core !== null && typeof s.core === "object" ? s.core : undefined;
  const mode = s.proxyMode;
  return {
    proxyMode: mode === "smart" || mode === "global" || mode === "advanced" ? mode : "smart",
    running: bool(core?.ready) ?? runningAnswer,
    systemProxy: bool(s.systemProxy) ?? false,
    autoLaunch: autoLaunchAnswer ?? bool(s.startWithSystem) ?? false,
    autoConnect: bool(s.autoConnect) ?? false,
    coreStarting: bool(core?.starting) ?? false,
    coreError: typeof core?.error === "string" ? core.error : null,
    allowLan: bool(s.allowLan) ?? false,
    keepAlive: bool(s.holdProxy) ?? false,
    currentProfile: typeof s.currentProfile === "string" ? s.currentProfile : "",
    config: snapshot,
  };
}

export class AppStatusPoller {
  private readonly rounds = new Rounds();
  private unlisteners: (() => void)[] = [];
  private snapshot: AppConfigSnapshot | null = null;
  private runningAnswer = false;
  private autoLaunchAnswer: boolean | null = null;
  private published: AppStatus | null = null;

  constructor(
    private readonly source: StatusSource,
    private readonly listen: Listen,
    private readonly onChange: (status: AppStatus) => void,
    private readonly interval = STATUS_INTERVAL_MS,
    private readonly visibility: Visibility = pageVisibility,
  ) {}

  get status(): AppStatus {
    return deriveAppStatus(this.snapshot, this.runningAnswer, this.autoLaunchAnswer);
  }

  start(): void {
    if (this.rounds.live) return;
    this.rounds.start();
    // The first answer is wanted even while hidden: it is what the page shows when it appears.
    void this.refresh();
    // Shown again after resting: what was missed is asked for at once, then the usual period.
    this.unlisteners.push(restingInterval(() => void this.refresh(), this.interval, this.visibility));
    for (const event of STATUS_EVENTS) {
      this.unlisteners.push(
        this.listen(event, () => {
          if (this.visibility.visible()) void this.refresh();
        }),
      );
    }
  }

  stop(): void {
    this.rounds.stop();
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
  }

  refresh(): Promise<void> {
    const current = this.rounds.begin();
    const apply = (change: () => void) => {
      if (!current()) return;
      change();
      const next = this.status;
      if (this.published && sameValue(this.published, next)) return;
      this.published = next;
      this.onChange(next);
    };
    const settle = (p: Promise<unknown>, use: (value: unknown) => void) =>
      p.then(use, () => {}).catch(() => {});
    return Promise.all([
      settle(this.source.is_running(), (v) => {
        if (typeof v === "boolean") apply(() => (this.runningAnswer = v));
      }),
      settle(this.source.get_app_config(), (v) => {
        // An equal snapshot keeps the old object, which views hold on to.
        if (v !== null && typeof v === "object" && !Array.isArray(v)) apply(() => (this.snapshot = keepIfSame(this.snapshot, v as AppConfigSnapshot)));
      }),
      settle(this.source.is_auto_launch_enabled(), (v) => {
        if (typeof v === "boolean") apply(() => (this.autoLaunchAnswer = v));
      }),
    ]).then(() => undefined);
  }
}
