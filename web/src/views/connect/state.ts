// The connect view's state in one reducer: the main group's selection as last read, the known
// delays, the list's loading and load error, the one user action that runs, and the confirmation
// of the advanced mode. An event that changes nothing answers the held state, so a poll that
// reads the same selection redraws nothing.
import type { ProxySelection } from "../../shell/records";
import { keepIfSame } from "../../shell/same";
import { fill_delays, NO_DELAYS, with_delay, type DelayMap } from "./selection";

// The user action that runs; one at a time.
export type Pending =
  | { kind: "connect" }
  | { kind: "disconnect" }
  | { kind: "mode" }
  | { kind: "node"; name: string }
  | { kind: "refresh" }
  | { kind: "retry" };

export interface ConnectState {
  selection: ProxySelection | null;
  delays: DelayMap;
  loading: boolean;
  loadError: string | null;
  pending: Pending | null;
  confirmOpen: boolean;
}

export const INITIAL_CONNECT_STATE: ConnectState = {
  selection: null,
  delays: NO_DELAYS,
  loading: true,
  loadError: null,
  pending: null,
  confirmOpen: false,
};

export type ConnectEvent =
  | { type: "selected"; selection: ProxySelection }
  | { type: "cleared" }
  | { type: "loading"; on: boolean }
  | { type: "loadFailed"; error: string }
  | { type: "delaysReset" }
  | { type: "delay"; name: string; delay: number }
  | { type: "began"; pending: Pending }
  // `loaded`: the action read the selection afresh, so the list is no longer loading.
  | { type: "ended"; loaded?: boolean }
  | { type: "confirm"; open: boolean };

function patch(state: ConnectState, change: Partial<ConnectState>): ConnectState {
  const keys = Object.keys(change) as (keyof ConnectState)[];
  return keys.every((k) => Object.is(state[k], change[k])) ? state : { ...state, ...change };
}

export function connectReducer(state: ConnectState, event: ConnectEvent): ConnectState {
  switch (event.type) {
    case "selected": {
      const nodes = Array.isArray(event.selection?.nodes) ? event.selection.nodes : [];
      return patch(state, {
        selection: keepIfSame(state.selection, event.selection),
        loadError: null,
        delays: fill_delays(state.delays, nodes),
      });
    }
    case "cleared":
      return patch(state, { selection: null, loadError: null });
    case "loading":
      return patch(state, { loading: event.on });
    case "loadFailed":
      return patch(state, { loadError: event.error });
    case "delaysReset":
      return patch(state, { delays: NO_DELAYS });
    case "delay":
      return patch(state, { delays: with_delay(state.delays, event.name, event.delay) });
    case "began":
      return patch(state, { pending: event.pending });
    case "ended":
      return patch(state, event.loaded ? { pending: null, loading: false } : { pending: null });
    case "confirm":
      return patch(state, { confirmOpen: event.open });
  }
}

// What the view draws from the state and the program's status.
export interface ConnectLook {
  busy: boolean;
  connected: boolean;
  buttonState: "connected" | "connecting" | "disconnecting" | "disconnected";
  switchingNode: string | null;
}

export function connectLook(state: ConnectState, status: { running: boolean; systemProxy: boolean; coreStarting: boolean }): ConnectLook {
  const kind = state.pending?.kind;
  const connected = status.running && status.systemProxy;
  return {
    busy: state.pending !== null || status.coreStarting,
    connected,
    buttonState: kind === "disconnect" ? "disconnecting" : kind === "connect" ? "connecting" : connected ? "connected" : "disconnected",
    switchingNode: state.pending?.kind === "node" ? state.pending.name : null,
  };
}
