// The main group's selection as the connect view keeps it: read every 5 seconds while the core
// runs and the window is shown, afresh (marked loading) when the core starts or the profile or
// mode changes, cleared when the core stops, and read again after a node-list update. An answer
// applies only while its round is current (`rounds`: every user action and reset outdates the
// rounds before it) and never while a user action runs its own reads (`actionRunning`).
import { useCallback, useEffect, useRef, type Dispatch, type MutableRefObject } from "react";
import { listen } from "../../shell/bridge";
import { commands } from "../../shell/commands";
import { humanize_error } from "../../shell/errors";
import type { ProxySelection } from "../../shell/records";
import type { Rounds } from "../../shell/rounds";
import { usePageVisible } from "../../shell/visibility";
import type { ConnectEvent } from "./state";

export const SELECTION_INTERVAL_MS = 5000;

export interface SelectionInputs {
  running: boolean;
  currentProfile: string;
  proxyMode: string;
  refreshOnline: () => Promise<void>;
  rounds: Rounds;
  actionRunning: MutableRefObject<boolean>;
  dispatch: Dispatch<ConnectEvent>;
}

export interface SelectionControl {
  // Takes an answer while the view is shown.
  apply: (selection: ProxySelection) => void;
  clear: () => void;
}

export function useSelection({ running, currentProfile, proxyMode, refreshOnline, rounds, actionRunning, dispatch }: SelectionInputs): SelectionControl {
  const apply = useCallback(
    (selection: ProxySelection) => {
      if (rounds.live) dispatch({ type: "selected", selection });
    },
    [rounds, dispatch],
  );
  const clear = useCallback(() => dispatch({ type: "cleared" }), [dispatch]);

  const load = useCallback(async () => {
    if (actionRunning.current) return;
    const current = rounds.begin();
    try {
      const selection = await commands.get_proxy_selection();
      if (current()) apply(selection);
    } catch (e) {
      if (current()) dispatch({ type: "loadFailed", error: humanize_error(e) });
    } finally {
      if (current()) dispatch({ type: "loading", on: false });
    }
  }, [actionRunning, rounds, apply, dispatch]);

  // While the window is hidden the cycle rests; shown again, it reads at once without marking the
  // list loading.
  const visible = usePageVisible();
  const cycleOf = useRef("");
  useEffect(() => {
    if (!running) {
      cycleOf.current = "";
      rounds.drop();
      clear();
      dispatch({ type: "loading", on: false });
      return;
    }
    if (!visible) return;
    const cycle = JSON.stringify([currentProfile, proxyMode]);
    if (cycle !== cycleOf.current) dispatch({ type: "loading", on: true });
    cycleOf.current = cycle;
    void load();
    const timer = setInterval(() => void load(), SELECTION_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      rounds.drop();
    };
  }, [running, currentProfile, proxyMode, visible, load, clear, rounds, dispatch]);

  useEffect(() => {
    void refreshOnline();
  }, [refreshOnline]);

  useEffect(
    () =>
      listen<unknown>("subscription-updated", () => {
        if (!rounds.live) return;
        const current = rounds.begin();
        dispatch({ type: "delaysReset" });
        void refreshOnline();
        commands.is_running().then(
          (isRunning) => {
            if (!current()) return;
            if (isRunning === true) void load();
            else if (isRunning === false) clear();
          },
          () => {},
        );
      }),
    [load, clear, refreshOnline, rounds, dispatch],
  );

  return { apply, clear };
}
