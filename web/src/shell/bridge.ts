// The page's side of the program's command and event channels (window.velquarrine, put into the
// page by the program before any script of the page runs).

export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface Bridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<() => Promise<void>>;
}

declare global {
  interface Window {
    velquarrine?: Bridge;
  }
}

const UNAVAILABLE = "command channel unavailable";

function bridge(): Bridge | null {
  return typeof window !== "undefined" && window.velquarrine ? window.velquarrine : null;
}

// Keys whose value is undefined are left out, so an optional argument is simply not sent.
export function definedArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}

export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(UNAVAILABLE);
  return b.invoke(name, definedArgs(args)) as Promise<T>;
}

// Registers a listener and answers its removal. Removing before the registration has completed
// waits for it and then removes; a failed registration is ignored (the caller relies on its timer)
// unless the caller asks to hear of it.
export function listen<T>(event: string, onPayload: (payload: T) => void, onError?: (error: unknown) => void): () => void {
  const b = bridge();
  let removed = false;
  let unlisten: (() => Promise<void>) | null = null;
  if (b) {
    b.listen(event, (e) => {
      if (!removed) onPayload(e.payload as T);
    }).then(
      (remove) => {
        if (removed) void remove().catch(() => {});
        else unlisten = remove;
      },
      (error) => {
        if (!removed) onError?.(error);
      },
    );
  }
  return () => {
    if (removed) return;
    removed = true;
    if (unlisten) {
      const remove = unlisten;
      unlisten = null;
      void remove().catch(() => {});
    }
  };
}
