// The guard against answers that come too late. Each `begin()` starts a round and answers its
// check: true while the owner is live and no later round has begun and nothing was dropped since.
// A component holds one per kind of request through useRounds, live while it is mounted.
import { useEffect, useState } from "react";

export class Rounds {
  private round = 0;
  private alive = false;

  get live(): boolean {
    return this.alive;
  }

  start(): void {
    this.alive = true;
  }

  // Not live again until started; every round so far is outdated.
  stop(): void {
    this.alive = false;
    this.round++;
  }

  begin(): () => boolean {
    const mine = ++this.round;
    return () => this.alive && mine === this.round;
  }

  // Outdates every round begun so far.
  drop(): void {
    this.round++;
  }
}

// Live from the component's mount (before the effects it declares after this call) to its
// unmount.
export function useRounds(): Rounds {
  const [rounds] = useState(() => new Rounds());
  useEffect(() => {
    rounds.start();
    return () => rounds.stop();
  }, [rounds]);
  return rounds;
}
