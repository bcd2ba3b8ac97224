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

// What is quoted from elsewhere and must read as it is: a name in quotes, and a run without
// blanks that holds a slash or backslash (a path, a URL). A single quote opens or closes a name
// only where it is no apostrophe, so "core's" leaves the rest of the sentence to the wording.
const QUOTED = new RegExp(
  [
    `"[^"\n]*"`,
    "\u201c[^\u201d\n]*\u201d",
    "\u2018[^\u2019\n]*\u2019",
    "`[^`\n]*`",
    "(?<![A-Za-z0-9_])'[^'\n]*'(?![A-Za-z0-9_])",
    "[^\\s\"'`\u201c\u2018]*[/\\\\][^\\s\"'`\u201c\u2018]*",
  ].join("|"),
  "g",
);

function messageOf(error: unknown): string | null {
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return null;
}

function reword(text: string): string {
  return PATTERNS.reduce((acc, [pattern, replacement]) => acc.replace(pattern, () => replacement), text);
}

export function humanize_error(error: unknown): string {
  const text = messageOf(error);
  if (text === null) return COMMAND_FAILED;
  let out = "";
  let from = 0;
  for (const kept of text.matchAll(QUOTED)) {
    const at = kept.index ?? 0;
    if (kept[0] === "") continue;
    out += reword(text.slice(from, at)) + kept[0];
    from = at + kept[0].length;
  }
  return out + reword(text.slice(from));
}

// The program's report of a start without an installed core begins with these words; it is a
// notice of what to install, not a failure to report.
const MISSING_CORE = "The mihomo core is not installed";

export function is_missing_core(error: unknown): boolean {
  const text = messageOf(error);
  return text !== null && text.startsWith(MISSING_CORE);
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
