import type { OnlineEntry } from "../../shell/records";

export type OnlineMap = Readonly<Record<string, OnlineEntry>>;

// The service's note for a node, looked up as an own key only (names may be any text).
export function online_entry(online: OnlineMap | null | undefined, name: string): OnlineEntry | undefined {
  if (!online || !Object.prototype.hasOwnProperty.call(online, name)) return undefined;
  const entry = online[name];
  return entry !== null && typeof entry === "object" ? entry : undefined;
}
