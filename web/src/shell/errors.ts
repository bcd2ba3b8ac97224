// What the user reads of an error, and how failures of the account service are sorted.

export const COMMAND_FAILED = "Command failed";

// In this order; each works on the result of the ones before it.
const REWORDINGS: readonly [string, string][] = [
  ["mihomo has no available subscription nodes", "No proxy nodes are currently available"],
  ["mihomo is not ready", "Proxy program is not ready"],
  ["mihomo rejected the subscription configuration", "Proxy program rejected the node list configuration"],
  ["mihomo", "proxy program"],
  ["subscriptions", "node lists"],
  ["subscription", "node list"],
  ["proxy groups", "node groups"],
  ["proxy group", "node group"],
  ["clash", "proxy"],
];

// Whole words only: no ASCII letter, digit or underscore right before or after.
const PATTERNS = REWORDINGS.map(
  ([word, replacement]) =>
    [new RegExp(`(?<![A-Za-z0-9_])${word.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}(?![A-Za-z0-9_])`, "gi"), replacement] as const,
);

function messageOf(error: unknown): string | null {
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return null;
}

export function humanize_error(error: unknown): string {
  const text = messageOf(error);
  if (text === null) return COMMAND_FAILED;
  return PATTERNS.reduce((acc, [pattern, replacement]) => acc.replace(pattern, () => replacement), text);
}

export function errorText(error: unknown): string {
  return messageOf(error) ?? String(error);
}

export type CommandErrorKind =
  | { kind: "mihomo"; message: string }
  | { kind: "auth401" }
  | { kind: "auth403"; message: string }
  | { kind: "network"; message: string };

const CODE_FORM = /^CODE:(\d+):([^\r\n]+)$/;

export function classify_command_error(error: unknown): CommandErrorKind {
  const text = errorText(error);
  if (text.includes("127.0.0.1:4788") || text.includes("connection refused") || text.includes("mihomo")) {
    return { kind: "mihomo", message: text };
  }
  const code = CODE_FORM.exec(text);
  if (code) {
    const n = parseInt(code[1], 10);
    if (n === 401) return { kind: "auth401" };
    if (n === 403) return { kind: "auth403", message: code[2] };
    return { kind: "network", message: code[2] };
  }
  return { kind: "network", message: text };
}
