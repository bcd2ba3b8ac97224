import { describe, expect, it } from "vitest";
import { createStore } from "./store";

describe("createStore", () => {
  it("tells each listener of a new value, no one of the same value, and no one after removal", () => {
    const held = { n: 1 };
    const store = createStore(held);
    const seen: string[] = [];
    const removeA = store.subscribe(() => seen.push(`a${store.get().n}`));
    store.subscribe(() => seen.push(`b${store.get().n}`));
    store.set(held);
    store.set({ n: 2 });
    removeA();
    store.set({ n: 3 });
    expect(seen).toEqual(["a2", "b2", "b3"]);
    expect(store.get()).toEqual({ n: 3 });
  });

  it("lets a listener remove itself while being told", () => {
    const store = createStore(0);
    const seen: number[] = [];
    const remove = store.subscribe(() => {
      seen.push(store.get());
      remove();
    });
    store.subscribe(() => seen.push(-store.get()));
    store.set(1);
    store.set(2);
    expect(seen).toEqual([1, -1, -2]);
  });
});
