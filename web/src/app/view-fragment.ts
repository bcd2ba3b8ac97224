// The active view lives in the page address's fragment ("#/settings") as well: the window's
// process reads it when its page goes and opens the next page on it, and sets it to switch views.
import { useEffect, useRef, useState } from "react";
import { VIEW_IDS, type ViewId } from "./views";

export const DEFAULT_VIEW: ViewId = "connect";

// The view a fragment names, or null for anything else.
export function viewOfFragment(hash: string): ViewId | null {
  const id = /^#\/([a-z]+)$/.exec(hash)?.[1];
  return id !== undefined && (VIEW_IDS as readonly string[]).includes(id) ? (id as ViewId) : null;
}

// What of the page's window the fragment needs (a stand-in in tests).
export interface FragmentWindow {
  location: { hash: string; href: string };
  history: { state: unknown; replaceState(state: unknown, unused: string, url: string): void };
  addEventListener(type: "hashchange", listener: () => void): void;
  removeEventListener(type: "hashchange", listener: () => void): void;
}

// Replaced in place: no history entry, no load, and no hashchange of its own. An address
// without a fragment already says the default view.
export function writeFragment(win: FragmentWindow, view: ViewId): void {
  if (win.location.hash === "" && view === DEFAULT_VIEW) return;
  const fragment = `#/${view}`;
  if (win.location.hash === fragment) return;
  win.history.replaceState(win.history.state, "", win.location.href.replace(/#.*$/, "") + fragment);
}

// A fragment set from outside opens its view; one naming none is put back to the view shown.
export function followFragment(win: FragmentWindow, shown: () => ViewId, open: (view: ViewId) => void): () => void {
  const heard = () => {
    const view = viewOfFragment(win.location.hash);
    if (view) open(view);
    else writeFragment(win, shown());
  };
  win.addEventListener("hashchange", heard);
  return () => win.removeEventListener("hashchange", heard);
}

// The active view, first from the fragment, kept in it from then on.
export function useFragmentView(win: FragmentWindow = window): [ViewId, (view: ViewId) => void] {
  const [active, setActive] = useState<ViewId>(() => viewOfFragment(win.location.hash) ?? DEFAULT_VIEW);
  const shown = useRef(active);
  shown.current = active;
  useEffect(() => writeFragment(win, active), [win, active]);
  useEffect(() => followFragment(win, () => shown.current, setActive), [win]);
  return [active, setActive];
}
