// The core's traffic stream (one {"up","down"} JSON object per line, bytes per second), read by the
// page itself from the controller with the bearer secret, and the rate texts.
import { listen as bridgeListen } from "../../shell/bridge";
import { pageVisibility, type Visibility } from "../../shell/visibility";

export interface Rates {
  up: number;
  down: number;
}

export const TRAFFIC_URL = "http://127.0.0.1:4788/traffic";

const KB = 1024;
const MB = 1024 * 1024;

// "0 B", "1.0 KB", "1.00 MB"; there is no larger unit.
export function format_rate(bytes: number): string {
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  return `${(bytes / MB).toFixed(2)} MB`;
}

// The two rates as the dashboard shows them.
export interface RateTexts {
  up: string;
  down: string;
}

export const ZERO_TEXTS: RateTexts = { up: "0 B/s", down: "0 B/s" };

// The texts of a reading; one that shows the same texts keeps the same object, so nothing redraws.
export function rateTexts(prev: RateTexts, rates: Rates): RateTexts {
  const up = `${format_rate(rates.up)}/s`;
  const down = `${format_rate(rates.down)}/s`;
  return prev.up === up && prev.down === down ? prev : { up, down };
}

function rate(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// One line of the stream: a reading, or null for a line to skip.
export function parseTrafficLine(line: string): Rates | null {
  if (line.trim() === "") return null;
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return null;
  }
  if (value === null) return null;
  const fields = typeof value === "object" ? (value as Record<string, unknown>) : {};
  return { up: rate(fields.up), down: rate(fields.down) };
}

// Turns body chunks into readings. A character or a line split between chunks is completed by the
// next chunk; at most one partial line is held.
export class TrafficLineReader {
  private readonly decoder = new TextDecoder("utf-8");
  private buffer = "";

  push(chunk: Uint8Array): Rates[] {
    this.buffer += this.decoder.decode(chunk, { stream: true });
    const pieces = this.buffer.split("\n");
    this.buffer = pieces.pop() ?? "";
    const readings: Rates[] = [];
    for (const piece of pieces) {
      const reading = parseTrafficLine(piece);
      if (reading) readings.push(reading);
    }
    return readings;
  }
}

export type FetchLike = (
  url: string,
  init: { headers: Record<string, string>; signal: AbortSignal; cache: RequestCache },
) => Promise<Response>;

// "streaming" from the start and again once a reading arrives; "down" from a failure on.
export type FeedState = "streaming" | "down";

export interface TrafficWatchOptions {
  fetchImpl?: FetchLike;
  onState?: (state: FeedState) => void;
  // While it reads hidden nothing is asked: the open stream is closed, a pending reopen waits,
  // and the stream opens at once when shown. Null: always open.
  visibility?: Visibility | null;
  // Subscribes to the core becoming ready (answers the unsubscribe). A stream that is down or has
  // ended then opens at once, without waiting out its pause: a new core has a new stream.
  onCoreReady?: (ready: () => void) => () => void;
}

export const REOPEN_FIRST_MS = 1000;
export const REOPEN_MAX_MS = 30_000;

// The pause before the reopen that follows the n-th failure in a row (n ≥ 1): 1, 2, 4 … 30 s.
export function reopenDelay(failures: number): number {
  return Math.min(REOPEN_FIRST_MS * 2 ** Math.max(0, failures - 1), REOPEN_MAX_MS);
}

// Opens the stream and hands each reading on until stopped. The status is not examined. A
// request that fails, an answer without a body or a read that fails marks the feed down and
// opens it again after a growing pause; a reading marks it streaming and starts the pauses
// over. A body that ends in good order ends the stream: the core never ends it while it runs.
// The core coming up (again) reopens a stream that is down or ended at once.
// Answers the stop function.
export function watch_traffic(secret: string, onRates: (rates: Rates) => void, options: TrafficWatchOptions = {}): () => void {
  const fetchImpl = options.fetchImpl ?? ((u, i) => fetch(u, i));
  const visibility = options.visibility === undefined ? pageVisibility : options.visibility;
  const shown = () => visibility === null || visibility.visible();
  let stopped = false;
  let failures = 0;
  let state: FeedState = "streaming";
  let abort: AbortController | null = null;
  let reopen: ReturnType<typeof setTimeout> | null = null;

  const tell = (next: FeedState) => {
    if (next === state) return;
    state = next;
    options.onState?.(next);
  };
  // Closes the open stream, if any, so that nothing it still does counts.
  const close = () => {
    abort?.abort();
    abort = null;
    if (reopen !== null) clearTimeout(reopen);
    reopen = null;
  };

  const read = async (own: AbortController) => {
    const live = () => !stopped && abort === own;
    // "no-store": the browser would otherwise keep the endless body in its HTTP cache, one disk
    // write for every line.
    const answer = await fetchImpl(TRAFFIC_URL, {
      headers: { Authorization: `Bearer ${secret}` },
      signal: own.signal,
      cache: "no-store",
    });
    if (!live()) return;
    if (!answer.body) throw new Error("the traffic answer has no body");
    const body = answer.body.getReader();
    const reader = new TrafficLineReader();
    while (live()) {
      const { done, value } = await body.read();
      if (done || !live()) break;
      for (const reading of reader.push(value)) {
        if (!live()) return;
        failures = 0;
        tell("streaming");
        onRates(reading);
      }
    }
  };

  const open = () => {
    close();
    const own = new AbortController();
    abort = own;
    read(own).then(
      () => {
        if (abort === own) abort = null;
      },
      () => {
        if (stopped || abort !== own) return;
        abort = null;
        failures += 1;
        tell("down");
        if (shown()) reopen = setTimeout(open, reopenDelay(failures));
      },
    );
  };

  const unwatch = visibility?.onChange((visible) => {
    if (stopped) return;
    if (visible) open();
    else close();
  });
  const unready = options.onCoreReady?.(() => {
    if (stopped || !shown()) return;
    if (abort !== null && state === "streaming") return;
    failures = 0;
    open();
  });
  if (shown()) open();
  return () => {
    stopped = true;
    close();
    unwatch?.();
    unready?.();
  };
}

export type ListenFn = (event: string, onPayload: (payload: unknown) => void) => () => void;

// The program's word that a core is up: "mihomo-ready", or a "mihomo-status" that says ready.
// Answers the unsubscribe.
export function coreReadyEvents(ready: () => void, listen: ListenFn = bridgeListen): () => void {
  const offs = [
    listen("mihomo-ready", () => ready()),
    listen("mihomo-status", (status) => {
      if (status !== null && typeof status === "object" && (status as { ready?: unknown }).ready === true) ready();
    }),
  ];
  return () => {
    for (const off of offs) off();
  };
}
