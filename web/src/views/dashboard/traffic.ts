// The core's traffic stream (one {"up","down"} JSON object per line, bytes per second), read by the
// page itself from the controller with the bearer secret, and the rate texts.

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

// Opens the stream and hands each reading on until stopped. The status is not examined; an end of
// the body or a failure stops it silently, without reconnecting. Answers the stop function.
export function watch_traffic(secret: string, onRates: (rates: Rates) => void, fetchImpl: FetchLike = (u, i) => fetch(u, i)): () => void {
  const abort = new AbortController();
  let cancelled = false;
  const run = async () => {
    // "no-store": the browser would otherwise keep the endless body in its HTTP cache, one disk
    // write for every line.
    const answer = await fetchImpl(TRAFFIC_URL, {
      headers: { Authorization: `Bearer ${secret}` },
      signal: abort.signal,
      cache: "no-store",
    });
    if (!answer.body) return;
    const body = answer.body.getReader();
    const reader = new TrafficLineReader();
    while (!cancelled) {
      const { done, value } = await body.read();
      if (done || cancelled) break;
      for (const reading of reader.push(value)) {
        if (cancelled) return;
        onRates(reading);
      }
    }
  };
  run().catch(() => {});
  return () => {
    cancelled = true;
    abort.abort();
  };
}
