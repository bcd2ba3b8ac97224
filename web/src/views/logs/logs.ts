// Lines of the core's output as the logs view keeps them.
export interface LogEntry {
  level: string;
  message: string;
  ts: number;
}

export type LogFilter = "all" | "info" | "warning" | "error";

export const LOG_LIMIT = 1000;

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

export function normalize_log_entry(payload: unknown, now: number = Date.now()): LogEntry | null {
  if (typeof payload === "string") return { level: "info", message: payload, ts: now };
  if (payload === null || typeof payload !== "object" || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  const level = text(p.level) ?? text(p.type) ?? "info";
  const message = text(p.message) ?? text(p.payload) ?? text(p.data) ?? "";
  if (message === "") return null;
  const ts = typeof p.ts === "number" ? p.ts : now;
  return { level, message, ts };
}

// The list with the entry appended, the oldest dropped beyond the limit.
export function appendLog(entries: readonly LogEntry[], entry: LogEntry, limit: number = LOG_LIMIT): LogEntry[] {
  const next = [...entries, entry];
  return next.length > limit ? next.slice(next.length - limit) : next;
}

export function filterLogs(entries: readonly LogEntry[], filter: LogFilter): readonly LogEntry[] {
  return filter === "all" ? entries : entries.filter((e) => e.level === filter);
}
