import { describe, expect, it } from "vitest";
import { Rounds } from "./rounds";

describe("Rounds", () => {
  it("keeps only the latest round current, and none once dropped or stopped", () => {
    const rounds = new Rounds();
    rounds.start();
    const first = rounds.begin();
    expect(first()).toBe(true);
    const second = rounds.begin();
    expect([first(), second()]).toEqual([false, true]);
    rounds.drop();
    expect(second()).toBe(false);

    const third = rounds.begin();
    rounds.stop();
    expect([rounds.live, third()]).toEqual([false, false]);
    // Started again (a remount), an old round stays outdated.
    rounds.start();
    expect(third()).toBe(false);
    expect(rounds.begin()()).toBe(true);
  });

  it("answers no round current before it is started", () => {
    const rounds = new Rounds();
    expect(rounds.begin()()).toBe(false);
  });
});
