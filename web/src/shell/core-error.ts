// What the core-failure dialog shows and when, apart from React.
import { is_missing_core } from "./errors";
import type { CoreStatus, PortConflict } from "./records";

// Made of the report's number and its text, so a new report with the same text is new. A core
// that is not installed has none: the connect view says what to install, and nothing failed.
export function coreErrorKey(core: Partial<CoreStatus> | undefined, coreError: string | null): string | null {
  if (coreError === null || coreError === "" || is_missing_core(coreError)) return null;
  return `${typeof core?.errorId === "number" ? core.errorId : 0}:${coreError}`;
}

export function coreErrorOpen(
  key: string | null,
  acknowledged: string | null,
  coreStarting: boolean,
  retrying: boolean,
): boolean {
  return key !== null && key !== acknowledged && !coreStarting && !retrying;
}

export function conflictsOf(core: Partial<CoreStatus> | undefined): PortConflict[] {
  return Array.isArray(core?.conflicts) ? core.conflicts : [];
}

// Distinct program names in the order of the conflicts.
export function conflictPrograms(conflicts: readonly PortConflict[]): string {
  return [...new Set(conflicts.map((c) => c.processName))].join(", ");
}

export function conflictLine(c: PortConflict): string {
  const pid = c.pid === null || c.pid === undefined ? "" : ` (PID ${c.pid})`;
  return `${c.processName}${pid} — ${c.service} ${c.protocol} ${c.address}`;
}

export function coreErrorDetails(conflicts: readonly PortConflict[], coreError: string): string {
  return [...conflicts.map(conflictLine), coreError].join("\n");
}
