import { describe, expect, it } from "vitest";
import { coreErrorDetails, coreErrorKey, coreErrorOpen, conflictPrograms } from "./core-error";
import type { PortConflict } from "./records";

const conflict = (processName: string, pid: number | null, service = "mixed", address = "127.0.0.1:4780"): PortConflict => ({
  service,
  address,
  protocol: "TCP",
  pid,
  processName,
});

describe("core error dialog", () => {
  it.each([
    [{ errorId: 3 }, "start failed", "3:start failed"],
    [{}, "start failed", "0:start failed"],
    [undefined, "start failed", "0:start failed"],
    [{ errorId: 3 }, null, null],
    [{ errorId: 3 }, "", null],
    // A core that is not installed is the connect view's notice, never this dialog.
    [{ errorId: 4 }, "The mihomo core is not installed, and Debian does not package it.\nLooked for /usr/local/lib/velquarrine/mihomo", null],
    [{ errorId: 5 }, "mihomo failed to start after 3 attempts: The mihomo core is not installed", "5:mihomo failed to start after 3 attempts: The mihomo core is not installed"],
  ])("keys %j with error %j as %j", (core, error, key) => {
    expect(coreErrorKey(core, error)).toBe(key);
  });

  it.each([
    ["a new report", "2:x", null, false, false, true],
    ["the acknowledged report", "2:x", "2:x", false, false, false],
    ["the same text under a new number", "3:x", "2:x", false, false, true],
    ["while the core starts", "2:x", null, true, false, false],
    ["while a retry runs", "2:x", "1:x", false, true, false],
    ["without an error", null, null, false, false, false],
  ])("opens for %s: %s", (_name, key, acknowledged, starting, retrying, open) => {
    expect(coreErrorOpen(key, acknowledged, starting, retrying)).toBe(open);
  });

  it("lists each conflict with its PID when known, then the error", () => {
    const conflicts = [conflict("clash.exe", 4242), conflict("svc.exe", null, "controller", "127.0.0.1:4788")];
    expect(coreErrorDetails(conflicts, "port in use")).toBe(
      ["clash.exe (PID 4242) — mixed TCP 127.0.0.1:4780", "svc.exe — controller TCP 127.0.0.1:4788", "port in use"].join("\n"),
    );
    expect(coreErrorDetails([], "exited with code 1")).toBe("exited with code 1");
  });

  it("names each program once, in the order of the conflicts", () => {
    expect(conflictPrograms([conflict("b.exe", 1), conflict("a.exe", 2), conflict("b.exe", 3)])).toBe("b.exe, a.exe");
  });
});
