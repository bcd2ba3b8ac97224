import { describe, expect, it } from "vitest";
import { appendLog, filterLogs, LOG_LIMIT, normalize_log_entry, type LogEntry } from "./logs";

const NOW = 1_700_000_000_000;

describe("normalize_log_entry", () => {
  it.each([
    ["a text line", "level=info msg=up", { level: "info", message: "level=info msg=up", ts: NOW }],
    ["an empty text", "", { level: "info", message: "", ts: NOW }],
    ["type and payload", { type: "warning", payload: "slow" }, { level: "warning", message: "slow", ts: NOW }],
    ["level over type, message over payload", { level: "error", type: "x", message: "m", payload: "p" }, { level: "error", message: "m", ts: NOW }],
    ["data as the last resort", { data: "d" }, { level: "info", message: "d", ts: NOW }],
    ["a numeric ts", { message: "m", ts: 42 }, { level: "info", message: "m", ts: 42 }],
    ["a ts given as text", { message: "m", ts: "42" }, { level: "info", message: "m", ts: NOW }],
    ["a non-text level", { level: 3, message: "m" }, { level: "info", message: "m", ts: NOW }],
  ])("%s", (_name, payload, want) => {
    expect(normalize_log_entry(payload, NOW)).toEqual(want);
  });

  it.each([
    ["null", null],
    ["a number", 5],
    ["a flag", true],
    ["an object without text", { level: "info" }],
    ["an empty message even with data", { message: "", data: "d" }],
    ["a non-text message", { message: 7 }],
  ])("drops %s", (_name, payload) => {
    expect(normalize_log_entry(payload, NOW)).toBeNull();
  });
});

describe("log list", () => {
  const line = (n: number, level = "info"): LogEntry => ({ level, message: `line ${n}`, ts: n });

  it("keeps the newest entries beyond the limit", () => {
    let list: LogEntry[] = [];
    for (let n = 1; n <= 1200; n++) list = appendLog(list, line(n));
    expect(list).toHaveLength(LOG_LIMIT);
    expect(list[0].message).toBe("line 201");
    expect(list.at(-1)?.message).toBe("line 1200");
  });

  it("filters by the exact level text", () => {
    const list = [line(1), line(2, "warning"), line(3, "error"), line(4, "Warning"), line(5, "debug")];
    expect(filterLogs(list, "all")).toHaveLength(5);
    expect(filterLogs(list, "warning").map((e) => e.ts)).toEqual([2]);
    expect(filterLogs(list, "error").map((e) => e.ts)).toEqual([3]);
    expect(filterLogs(list, "info").map((e) => e.ts)).toEqual([1]);
  });
});
