// Whether the page is on screen. The web view reports the window hidden to the tray (or
// minimised) as a hidden document; pollers that only feed what the page draws rest meanwhile
// and catch up at once when it is shown again.
import { useSyncExternalStore } from "react";
import { createStore } from "./store";

export interface Visibility {
  visible(): boolean;
  // Called with the new value on every change; answers the removal.
  onChange(listener: (visible: boolean) => void): () => void;
}

// Outside a browser (the unit tests' node) there is no document: always visible, never changes.
export const pageVisibility: Visibility = {
  visible: () => typeof document === "undefined" || document.visibilityState !== "hidden",
  onChange(listener) {
    if (typeof document === "undefined") return () => {};
    const handler = () => listener(pageVisibility.visible());
    document.addEventListener("visibilitychange", handler);
    return () => document.removeEventListener("visibilitychange", handler);
  },
};

// A visibility the caller switches by hand, for tests of what rests while hidden.
export function manualVisibility(initial = true): Visibility & { set(visible: boolean): void } {
  const store = createStore(initial);
  return {
    visible: store.get,
    onChange: (listener) => store.subscribe(() => listener(store.get())),
    set: store.set,
  };
}

// Calls `tick` every `ms` while `visibility` reads visible (always, without one); when the page
// is shown again it ticks at once and resumes the period. Answers the stop.
export function restingInterval(tick: () => void, ms: number, visibility: Visibility | null): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  const run = () => {
    timer ??= setInterval(tick, ms);
  };
  const rest = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  if (visibility === null || visibility.visible()) run();
  const unwatch = visibility?.onChange((visible) => {
    if (!visible) return rest();
    tick();
    run();
  });
  return () => {
    rest();
    unwatch?.();
  };
}

export function usePageVisible(visibility: Visibility = pageVisibility): boolean {
  return useSyncExternalStore(
    (notify) => visibility.onChange(notify),
    () => visibility.visible(),
    () => true,
  );
}
