// The shell's views in sidebar order, with the catalog key of their label.
export type ViewId = "connect" | "announcements" | "proxies" | "settings" | "logs" | "dashboard";

export const VIEW_IDS: readonly ViewId[] = ["connect", "announcements", "proxies", "settings", "logs", "dashboard"];

// The routing view exists only in advanced mode.
export function shownView(active: ViewId, advanced: boolean): ViewId {
  return active === "proxies" && !advanced ? "connect" : active;
}
