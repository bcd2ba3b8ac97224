import { describe, expect, it } from "vitest";
import { toastQueue, type ToastLibrary, type ToastOptions } from "./toasts";

// A library whose load the test settles, recording what reaches it.
function fakeLibrary() {
  const shown: string[] = [];
  const toast = Object.assign((text: string) => shown.push(`message:${text}`), {
    success: (text: string) => shown.push(`success:${text}`),
    error: (text: string) => shown.push(`error:${text}`),
  });
  const loads: { resolve: (lib: ToastLibrary) => void; reject: (e: unknown) => void }[] = [];
  const load = () => new Promise<ToastLibrary>((resolve, reject) => loads.push({ resolve, reject }));
  return { shown, lib: { toast }, loads, load };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("toastQueue", () => {
  it("keeps toasts raised before the library loads, in order, and hands them over once it has", async () => {
    const f = fakeLibrary();
    const q = toastQueue(f.load);
    q.toast.error("first");
    q.toast.success("second");
    q.toast("third");
    expect(f.loads).toHaveLength(1);
    expect(f.shown).toEqual([]);
    f.loads[0].resolve(f.lib);
    await settle();
    expect(f.shown).toEqual(["error:first", "success:second", "message:third"]);
    q.toast.error("later");
    expect(f.shown.at(-1)).toBe("error:later");
    expect(f.loads).toHaveLength(1);
  });

  it("hands a toast's button over with it, also to a toast that waited for the library", async () => {
    const seen: [string, string | undefined][] = [];
    const record = (text: string, options?: ToastOptions) => seen.push([text, options?.action?.label]);
    const lib = { toast: Object.assign(record, { success: record, error: record }) };
    let resolve: (l: ToastLibrary) => void = () => {};
    const q = toastQueue(() => new Promise<ToastLibrary>((r) => (resolve = r)));
    const action = { label: "Copy", onClick: () => {} };
    q.toast("waited", { action, duration: Infinity });
    q.toast.error("plain");
    resolve(lib);
    await settle();
    q.toast("later", { action });
    expect(seen).toEqual([
      ["waited", "Copy"],
      ["plain", undefined],
      ["later", "Copy"],
    ]);
  });

  it("keeps the waiting toasts through a failed load and shows them after the next one", async () => {
    const f = fakeLibrary();
    const q = toastQueue(f.load);
    q.toast.error("kept");
    f.loads[0].reject(new Error("chunk failed"));
    await settle();
    expect(f.shown).toEqual([]);
    q.toast.success("next");
    expect(f.loads).toHaveLength(2);
    f.loads[1].resolve(f.lib);
    await settle();
    expect(f.shown).toEqual(["error:kept", "success:next"]);
  });
});
