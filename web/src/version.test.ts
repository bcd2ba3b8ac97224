import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { APP_VERSION, CUR_VERSION, versionNumber } from "./version";

describe("version", () => {
  it("comes from the repository's version file", () => {
    const file = JSON.parse(readFileSync(new URL("../../version.json", import.meta.url), "utf8"));
    expect(APP_VERSION).toBe(file.version);
    expect(CUR_VERSION).toBe(versionNumber(file.version));
  });

  it("packs major, minor and patch into one number", () => {
    expect(versionNumber("3.0.10")).toBe(30010);
    expect(versionNumber("0.0.1")).toBe(1);
    expect(versionNumber("12.34.56")).toBe(123456);
  });

  it("refuses what the number cannot hold", () => {
    for (const v of ["3.0", "3.0.10-beta", "3.100.0", "3.0.100", "v3.0.10", ""]) {
      expect(() => versionNumber(v)).toThrow();
    }
  });
});
