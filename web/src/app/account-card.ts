// What the sidebar and onboarding show of the account record.
import type { BootstrapConfig, UserInfo } from "../shell/records";

const GIB = 1024 * 1024 * 1024;

// The plan name: the boot configuration's "levelDesc" entry under "l" and the class.
export function planLabel(user: UserInfo | null, boot: BootstrapConfig | null): string | null {
  if (!user || !boot || !boot.levelDesc || typeof boot.levelDesc !== "object") return null;
  const label = (boot.levelDesc as Record<string, unknown>)[`l${user.class}`];
  return typeof label === "string" ? label : null;
}

export function gigabytes(bytes: number): string {
  return (Number.isFinite(bytes) ? bytes / GIB : 0).toFixed(1);
}

// "12.3 / 100.0 GB"
export function trafficLine(used: number, total: number): string {
  return `${gigabytes(used)} / ${gigabytes(total)} GB`;
}

// The bar's fill in whole percent, at most 100; none when the total is 0.
export function trafficPercent(used: number, total: number): number | null {
  if (!total) return null;
  return Math.min(Math.round((used / total) * 100), 100);
}

// The date part of "2025-03-01 12:00:00"; none for an empty text.
export function expiryDate(classExpire: string | null | undefined): string | null {
  if (typeof classExpire !== "string" || classExpire === "") return null;
  return classExpire.split(" ")[0];
}
