// Where the keyboard focus goes when what held it goes away: back to the element it came from
// while that can still take it, else to the first control of the shown screen. Focus left on
// the page's body would send the next Tab back to the top of the page.

// A control that takes focus by Tab; the order of the screen is the document's.
const TABBABLE =
  'button:not(:disabled), [href], input:not(:disabled):not([type="hidden"]), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

export function nothingFocused(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement;
}

// Whether `el` is still on the page, shown, and able to hold the focus.
export function canTakeFocus(el: Element | null): el is HTMLElement {
  if (!(el instanceof HTMLElement) || !el.isConnected || el === document.body) return false;
  if ((el as HTMLButtonElement).disabled === true || el.closest("[inert], [aria-hidden=true]")) return false;
  return el.getClientRects().length > 0;
}

// Focuses `el` and answers whether it now has the focus.
export function focusOn(el: Element | null): boolean {
  if (!canTakeFocus(el)) return false;
  el.focus({ preventScroll: true });
  return document.activeElement === el;
}

// The first control of the shown screen: the main area's first, else the sidebar's current entry.
export function focusScreen(): boolean {
  const main = document.querySelector("main");
  if (main) {
    for (const el of main.querySelectorAll(TABBABLE)) if (focusOn(el)) return true;
  }
  return focusOn(document.querySelector('nav [aria-current="page"]'));
}

// Gives the focus back to `previous`, or to the shown screen; only when nothing else took it first.
export function restoreFocus(previous: Element | null): void {
  if (!nothingFocused()) return;
  if (!focusOn(previous)) focusScreen();
}

// A control that is busy or not usable for now keeps the focus it has: it is marked disabled for
// assistive technology and ignores activation (its handler checks), instead of the disabled
// attribute, which drops the focus to the body.
export function heldProps(held: boolean, busy = false): { "aria-disabled"?: true; "aria-busy"?: true } {
  return { ...(held ? { "aria-disabled": true as const } : {}), ...(busy ? { "aria-busy": true as const } : {}) };
}
