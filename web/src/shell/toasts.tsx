// The one toast library of the interface and its area. The library is not in the start page's
// bundle: the sign-in page paints without it. A toast raised before it has loaded waits, in
// order, and is handed to it once it has (the library shows toasts raised before its area
// subscribed, so none is lost either way).
import { lazy, Suspense, useEffect, useState } from "react";
import { humanize_error } from "./errors";

type Kind = "message" | "success" | "error";
// A toast may carry one button, and stay until it is closed (duration Infinity). A toast with
// the id of one on screen takes its place.
export interface ToastOptions {
  action?: { label: string; onClick: () => void };
  duration?: number;
  id?: string;
}
type Raise = (text: string, options?: ToastOptions) => unknown;
type Say = (text: string, options?: ToastOptions) => void;

export interface ToastLibrary {
  toast: Raise & { success: Raise; error: Raise };
}

export interface ToastQueue<L extends ToastLibrary> {
  toast: Say & { success: Say; error: Say };
  // Loads the library once; a failed load is tried again by the next call or toast.
  load(): Promise<L>;
}

export function toastQueue<L extends ToastLibrary>(loadLibrary: () => Promise<L>): ToastQueue<L> {
  let library: L | null = null;
  let loading: Promise<L> | null = null;
  let waiting: [Kind, string, ToastOptions | undefined][] = [];
  const deliver = (lib: L, kind: Kind, text: string, options?: ToastOptions) =>
    kind === "message" ? lib.toast(text, options) : lib.toast[kind](text, options);
  const load = () =>
    (loading ??= loadLibrary().then(
      (lib) => {
        library = lib;
        const queued = waiting;
        waiting = [];
        for (const [kind, text, options] of queued) deliver(lib, kind, text, options);
        return lib;
      },
      (error: unknown) => {
        loading = null;
        throw error;
      },
    ));
  const raise = (kind: Kind) => (text: string, options?: ToastOptions) => {
    if (library) {
      deliver(library, kind, text, options);
      return;
    }
    waiting.push([kind, text, options]);
    load().catch(() => {});
  };
  return { toast: Object.assign(raise("message"), { success: raise("success"), error: raise("error") }), load };
}

const queue = toastQueue(() => import("./toast-area"));

export const toast = queue.toast;

export function toastError(error: unknown): void {
  toast.error(humanize_error(error));
}

export function toastSuccess(text: string): void {
  toast.success(text);
}

const LoadedArea = lazy(() => queue.load().then((m) => ({ default: m.LoadedToastArea })));

// How long a page that draws no frame (a window hidden to the tray) waits before it loads the area.
const UNPAINTED_MS = 1000;

// The toast area, drawn from the task after the page's next frame (or the first toast).
export function ToastArea() {
  const [due, setDue] = useState(false);
  useEffect(() => {
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      clearTimeout(timer);
      timer = window.setTimeout(() => setDue(true), 0);
    });
    timer = window.setTimeout(() => setDue(true), UNPAINTED_MS);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);
  return due ? (
    <Suspense fallback={null}>
      <LoadedArea />
    </Suspense>
  ) : null;
}
