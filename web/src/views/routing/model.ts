// The selector groups of the running core, their members' order under search and sort, and the
// group delay test in batches.
import type { OnlineEntry } from "../../shell/records";
import { history_delay, type DelayMap } from "../nodes/delay";
import { online_entry, type OnlineMap } from "../nodes/online";

export type { DelayMap, OnlineMap };

export const BATCH_SIZE = 10;

export type SortOrder = "name" | "delay" | "congestion";
export const SORT_ORDERS: readonly SortOrder[] = ["name", "delay", "congestion"];

export interface ProxyGroup {
  name: string;
  all: string[];
  now: string;
  entry: Record<string, unknown>;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Selector entries with a member list, "GLOBAL" excepted, in the core's order with the main group
// first; and the delays every entry's history records.
export function readGroups(answer: unknown, mainGroup: string | null | undefined): { groups: ProxyGroup[]; delays: DelayMap } {
  const table = isObject(answer) && isObject(answer.proxies) ? answer.proxies : {};
  const groups: ProxyGroup[] = [];
  const delays = new Map<string, number>();
  for (const [name, entry] of Object.entries(table)) {
    if (!isObject(entry)) continue;
    if (name !== "GLOBAL" && entry.type === "Selector" && "all" in entry) {
      const all = Array.isArray(entry.all) ? entry.all.filter((m): m is string => typeof m === "string") : [];
      groups.push({ name, all, now: typeof entry.now === "string" ? entry.now : "", entry });
    }
    if ("history" in entry) {
      const delay = history_delay(entry.history);
      if (delay !== undefined) delays.set(name, delay);
    }
  }
  const main = groups.findIndex((g) => g.name === mainGroup);
  if (main > 0) groups.unshift(...groups.splice(main, 1));
  return { groups, delays };
}

const CONGESTION_RANK: ReadonlyMap<string, number> = new Map([
  ["畅通", 0],
  ["拥挤", 1],
  ["爆满", 2],
  ["维护", 3],
]);

function congestionRank(entry: OnlineEntry | undefined): number {
  const rank = entry ? CONGESTION_RANK.get(entry.text) : undefined;
  return rank ?? 4;
}

function delayRank(delay: number | undefined): number {
  return delay === undefined || delay < 0 ? Number.MAX_SAFE_INTEGER : delay;
}

// The members to show; ties keep the core's order (the sort is stable).
export function visibleMembers(members: readonly string[], search: string, order: SortOrder, delays: DelayMap, online: OnlineMap | null): string[] {
  const needle = search.trim().toLowerCase();
  const kept = needle === "" ? [...members] : members.filter((m) => m.toLowerCase().includes(needle));
  if (order === "name") return kept.sort((a, b) => a.localeCompare(b));
  if (order === "delay") return kept.sort((a, b) => delayRank(delays.get(a)) - delayRank(delays.get(b)));
  return kept.sort((a, b) => congestionRank(online_entry(online, a)) - congestionRank(online_entry(online, b)));
}

export function batches<T>(items: readonly T[], size = BATCH_SIZE): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

// Tests the members batch after batch, every node of a batch at once. A rejected test counts -1.
// Answers true when every batch was written, false when the test went stale on the way (the
// batch in flight is then dropped and no further batch starts).
export async function testInBatches(
  members: readonly string[],
  test: (name: string) => Promise<number>,
  stale: () => boolean,
  write: (results: DelayMap) => void,
): Promise<boolean> {
  for (const batch of batches(members)) {
    const delays = await Promise.all(
      batch.map((name) => test(name).then((d) => (typeof d === "number" ? d : -1), () => -1)),
    );
    if (stale()) return false;
    write(new Map(batch.map((name, i) => [name, delays[i]])));
  }
  return true;
}
