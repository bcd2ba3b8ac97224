// Delays known per node name: milliseconds, or -1 for a timeout or failed test.
import type { ProxyNode } from "../../shell/records";
import { history_delay, type DelayMap } from "../nodes/delay";

export type { DelayMap };

export const NO_DELAYS: DelayMap = new Map();

// Fills in delays of nodes not measured yet from the last entry of the core's history; a known
// entry (for instance a fresh test result) is never overwritten.
export function fill_delays(delays: DelayMap, nodes: readonly ProxyNode[]): DelayMap {
  let out: Map<string, number> | null = null;
  for (const node of nodes) {
    if ((out ?? delays).has(node.name)) continue;
    const delay = history_delay(node.history);
    if (delay === undefined) continue;
    out ??= new Map(delays);
    out.set(node.name, delay);
  }
  return out ?? delays;
}

export function with_delay(delays: DelayMap, name: string, delay: number): DelayMap {
  const out = new Map(delays);
  out.set(name, delay);
  return out;
}
