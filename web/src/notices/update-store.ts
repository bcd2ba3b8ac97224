// The update check: platform detection, the service's update notice, opening the download page and
// the dialog flag. Every operation notes the activation generation and its own sequence number
// when it starts; an answer that arrives after a deactivation or after the same operation was
// started again changes nothing.
import type { PcUpdate, UpdatePlatform } from "../shell/records";
import { createStore, type StoreReader } from "../shell/store";

export const UPDATE_PLATFORMS: readonly UpdatePlatform[] = ["windows-amd64", "macos-arm64", "macos-amd64", "unsupported"];

export interface UpdateState {
  pcUpdate: PcUpdate | null;
  platform: UpdatePlatform | null;
  platformLoading: boolean;
  platformError: string | null;
  checking: boolean;
  checkError: string | null;
  opening: boolean;
  openError: string | null;
  dialogOpen: boolean;
}

export const INITIAL_UPDATE_STATE: UpdateState = Object.freeze({
  pcUpdate: null,
  platform: null,
  platformLoading: false,
  platformError: null,
  checking: false,
  checkError: null,
  opening: false,
  openError: null,
  dialogOpen: false,
});

export interface UpdateAdapters {
  getPlatform(): Promise<unknown>;
  fetchUpdate(): Promise<unknown>;
  openUrl(url: string): Promise<unknown>;
}

export interface UpdateStore extends StoreReader<UpdateState> {
  setActive(active: boolean): void;
  check(): Promise<void>;
  retryPlatform(): Promise<void>;
  openDownload(): Promise<void>;
  dismiss(): void;
}

// A rejected command carries its own text; an error the interface raises reads "Error: <message>".
export function failureText(error: unknown): string {
  return typeof error === "string" ? error : String(error);
}

const CANDIDATE_FIELD: Partial<Record<string, "pc" | "mac" | "mac-intel">> = {
  "windows-amd64": "pc",
  "macos-arm64": "mac",
  "macos-amd64": "mac-intel",
};

const HTTPS_START = /^https:\/\/[^/\\?#\s]/i;
const FORBIDDEN = /[\u0000-\u0020\u007f-\u009f\\]/;

// The download page for the platform, only as a clean https address, returned exactly as written.
export function pick_download_url(answer: PcUpdate | null | undefined, platform: UpdatePlatform | null | undefined): string | null {
  if (!answer || answer.update !== true || !platform) return null;
  const field = CANDIDATE_FIELD[platform];
  if (!field) return null;
  const candidate: unknown = answer[field];
  if (typeof candidate !== "string" || !HTTPS_START.test(candidate) || FORBIDDEN.test(candidate)) return null;
  let url: URL;
  try {
    url = new URL(candidate);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.hostname === "" || url.username !== "" || url.password !== "") return null;
  return candidate;
}

function isPcUpdate(value: unknown): value is PcUpdate {
  return value !== null && typeof value === "object" && !Array.isArray(value) && typeof (value as PcUpdate).update === "boolean";
}

// Detecting the platform again can only help after a failed detection: "unsupported" is the
// program's settled answer (a Linux build always gives it), which a retry cannot change.
export function offersPlatformRetry(state: Pick<UpdateState, "platformError">): boolean {
  return state.platformError !== null;
}

export function update_check_store(adapters: UpdateAdapters): UpdateStore {
  const store = createStore<UpdateState>(INITIAL_UPDATE_STATE);
  let active = false;
  let generation = 0;
  let checkSeq = 0;
  let platformSeq = 0;
  let openSeq = 0;
  let dismissals = 0;
  const change = (patch: Partial<UpdateState>) => store.set({ ...store.get(), ...patch });

  const check = async (): Promise<void> => {
    if (!active) return;
    const gen = generation;
    const seq = ++checkSeq;
    const dismissedBefore = dismissals;
    change({ checking: true, checkError: null, openError: null });
    let answer: unknown;
    let failure: string | null = null;
    try {
      answer = await adapters.fetchUpdate();
      if (!isPcUpdate(answer)) throw new Error("Invalid update response");
    } catch (e) {
      failure = failureText(e);
    }
    if (!active || gen !== generation || seq !== checkSeq) return;
    if (failure !== null) {
      change({ pcUpdate: null, checking: false, checkError: failure });
      return;
    }
    const update = answer as PcUpdate;
    const dialogOpen = update.update ? dismissals === dismissedBefore || store.get().dialogOpen : false;
    change({ pcUpdate: update, checking: false, checkError: null, dialogOpen });
  };

  const retryPlatform = async (): Promise<void> => {
    if (!active) return;
    const gen = generation;
    const seq = ++platformSeq;
    change({ platform: null, platformLoading: true, platformError: null, openError: null });
    let platform: UpdatePlatform | null = null;
    let failure: string | null = null;
    try {
      const answer = await adapters.getPlatform();
      if (typeof answer !== "string" || !(UPDATE_PLATFORMS as readonly string[]).includes(answer)) {
        throw new Error("Invalid update platform response");
      }
      platform = answer as UpdatePlatform;
    } catch (e) {
      failure = failureText(e);
    }
    if (!active || gen !== generation || seq !== platformSeq) return;
    if (failure !== null) change({ platform: null, platformLoading: false, platformError: failure });
    else change({ platform, platformLoading: false, platformError: null });
  };

  const openDownload = async (): Promise<void> => {
    if (!active) return;
    const s = store.get();
    if (s.checking || s.platformLoading || s.platformError || s.checkError || s.opening) return;
    const url = pick_download_url(s.pcUpdate, s.platform);
    if (url === null) return;
    const gen = generation;
    const seq = ++openSeq;
    const checkAt = checkSeq;
    const platformAt = platformSeq;
    const dismissedBefore = dismissals;
    change({ opening: true, openError: null });
    let failure: string | null = null;
    try {
      await adapters.openUrl(url);
    } catch (e) {
      failure = failureText(e);
    }
    if (!active || gen !== generation || seq !== openSeq) return;
    const undisturbed = checkSeq === checkAt && platformSeq === platformAt;
    if (failure === null) {
      change(undisturbed && dismissals === dismissedBefore ? { opening: false, dialogOpen: false } : { opening: false });
    } else {
      change(undisturbed ? { opening: false, openError: failure } : { opening: false });
    }
  };

  return {
    get: store.get,
    subscribe: store.subscribe,
    setActive(flag) {
      if (flag === active) return;
      active = flag;
      generation++;
      if (flag) {
        void retryPlatform();
        void check();
      } else {
        checkSeq++;
        platformSeq++;
        openSeq++;
        dismissals++;
        change({ ...INITIAL_UPDATE_STATE });
      }
    },
    check,
    retryPlatform,
    openDownload,
    dismiss() {
      dismissals++;
      change({ dialogOpen: false });
    },
  };
}
