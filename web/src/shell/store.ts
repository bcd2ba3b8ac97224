// The one way the interface keeps a value that changes outside React: read it, replace it, be
// told of each replacement. Components read it through useStore (useSyncExternalStore), so every
// part of one frame sees the same value.
import { useSyncExternalStore } from "react";

export interface StoreReader<T> {
  get(): T;
  // Answers the removal.
  subscribe(listener: () => void): () => void;
}

export interface Store<T> extends StoreReader<T> {
  // Replaces the value and tells every listener; the very same value tells no one.
  set(next: T): void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export function useStore<T>(store: StoreReader<T>): T {
  return useSyncExternalStore(store.subscribe, store.get);
}
