// Latency bands of a node: the first test that holds decides.
export type DelayBand = "none" | "timeout" | "fast" | "slow" | "bad";

export function delay_band(delay: number | null | undefined): DelayBand {
  if (delay === null || delay === undefined) return "none";
  if (delay < 0) return "timeout";
  if (delay < 200) return "fast";
  if (delay < 800) return "slow";
  return "bad";
}

// The badge's text; `timeout` is the catalog's word for a failed test.
export function delay_text(delay: number | null | undefined, timeout: string): string {
  const band = delay_band(delay);
  if (band === "none") return "—";
  if (band === "timeout") return timeout;
  return `${delay}ms`;
}

// The delay the core's history records: the last entry's delay when above 0, else -1 (a failed
// test); undefined without any record.
export function history_delay(history: unknown): number | undefined {
  if (!Array.isArray(history) || history.length === 0) return undefined;
  const last: unknown = history[history.length - 1];
  const delay = last !== null && typeof last === "object" ? (last as { delay?: unknown }).delay : undefined;
  return typeof delay === "number" && delay > 0 ? delay : -1;
}

// Known delays per node name. A Map, since node names come from the subscription and may be any
// text ("constructor", "__proto__").
export type DelayMap = ReadonlyMap<string, number>;
