// The node list of the current mode's main group: a trigger showing the current node and a popup
// with a filter, the nodes with flag, congestion note and latency, and a test button per node.
// The popup opens below the trigger, or above it when the room below is too short for it and
// there is more above (the window's default height leaves little below the connect view's
// picker); start-aligned, 8 px away, 12 px clear of the window edges, as wide as the trigger and
// at most 400 px high. Only the rows in view are drawn, so a list of thousands opens and filters
// as fast as a short one. The popup follows its trigger in the page, so Tab goes from one into
// the other; Tab out of it closes it.
import { Check, ChevronDown, Loader2, RefreshCw, Search, X } from "lucide-react";
import {
  forwardRef,
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent,
} from "react";
import { useTranslation } from "react-i18next";
import { cn } from "../../lib/cn";
import { heldProps } from "../../lib/focus";
import type { OnlineEntry, ProxyNode } from "../../shell/records";
import { CongestionSwatch, DelayBadge, DelayBadgeText } from "./badges";
import type { DelayMap } from "./delay";
import { DelayTestButtonLabelled, type DelayResult, type TestLabels } from "./DelayTestButton";
import { Flag } from "./Flag";
import { online_entry, type OnlineMap } from "./online";


export interface NodePickerProps {
  nodes: readonly ProxyNode[];
  selected: string;
  delays: DelayMap;
  online: OnlineMap | null | undefined;
  disabled: boolean;
  advanced: boolean;
  loading: boolean;
  refreshing: boolean;
  switching: string | null;
  // Answers true when the node was chosen; the picker then closes.
  onSelect: (name: string) => Promise<boolean>;
  onRefresh: () => void;
  onHealthResult: DelayResult;
}

const EDGE = 12;
const GAP = 8;
const MAX_HEIGHT = 400;
// The popup's header, search field and list padding around its rows.
const CHROME_HEIGHT = 106;
// A line holds the name, and under it the congestion note when there is one.
export const ROW_HEIGHT = 36;
export const NOTED_ROW_HEIGHT = 52;
// Rows drawn beyond each edge of the view, so a short scroll shows no gap.
const OVERSCAN = 6;

// Either `top` (opening downwards) or `bottom` (upwards, from the window's bottom edge) is set.
export interface Placement {
  top: number | null;
  bottom: number | null;
  left: number;
  width: number;
  maxHeight: number;
}

// `wanted` is the popup's full height with every row; below is kept when that fits there.
export function popupPlacement(
  trigger: { left: number; top: number; bottom: number; width: number },
  view: { width: number; height: number },
  wanted: number = MAX_HEIGHT,
): Placement {
  const width = Math.max(0, Math.min(trigger.width, view.width - 2 * EDGE));
  const left = Math.max(EDGE, Math.min(trigger.left, view.width - EDGE - width));
  const below = Math.max(0, view.height - EDGE - (trigger.bottom + GAP));
  const above = Math.max(0, trigger.top - GAP - EDGE);
  if (below >= Math.min(wanted, MAX_HEIGHT) || below >= above) {
    return { top: trigger.bottom + GAP, bottom: null, left, width, maxHeight: Math.min(MAX_HEIGHT, below) };
  }
  return { top: null, bottom: view.height - (trigger.top - GAP), left, width, maxHeight: Math.min(MAX_HEIGHT, above) };
}

// offsets[i] is the top of row i; the last entry is the height of all rows.
export function rowOffsets(heights: readonly number[]): number[] {
  const offsets = new Array<number>(heights.length + 1);
  offsets[0] = 0;
  for (let i = 0; i < heights.length; i++) offsets[i + 1] = offsets[i] + heights[i];
  return offsets;
}

// The rows [first, last) that show between scrollTop and scrollTop + height, with `overscan` more
// on each side.
export function visibleRows(offsets: readonly number[], scrollTop: number, height: number, overscan = OVERSCAN): [number, number] {
  const count = offsets.length - 1;
  // The first row whose bottom is below the top edge.
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= scrollTop) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  while (end < count && offsets[end] < scrollTop + height) end++;
  return [Math.max(0, lo - overscan), Math.min(count, end + overscan)];
}

// The filter: the search trimmed and in lower case, found in the name in lower case.
const needleOf = (search: string) => search.trim().toLowerCase();
const passes = (loweredName: string, needle: string) => needle === "" || loweredName.includes(needle);

export function nodeMatches(name: string, search: string): boolean {
  return passes(name.toLowerCase(), needleOf(search));
}

// The node buttons that arrow keys move among, in list order.
const OPTION_SELECTOR = 'button[data-node-option]:not([aria-disabled="true"])';

function samePlacement(a: Placement | null, b: Placement): boolean {
  return !!a && a.top === b.top && a.bottom === b.bottom && a.left === b.left && a.width === b.width && a.maxHeight === b.maxHeight;
}

const rowHeight = (online: OnlineMap | null | undefined, name: string) => (online_entry(online, name) ? NOTED_ROW_HEIGHT : ROW_HEIGHT);

export function NodePicker(props: NodePickerProps) {
  const { nodes, selected, delays, online, disabled, advanced, loading, refreshing, switching, onRefresh, onHealthResult } = props;
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [place, setPlace] = useState<Placement | null>(null);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const popupRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  // The list's scroll position and height, which decide the rows drawn.
  const [scroll, setScroll] = useState({ top: 0, height: MAX_HEIGHT });
  // A row the arrow keys move to, focused once it is drawn.
  const pendingFocus = useRef<number | null>(null);
  const wantedRef = useRef(0);
  const onSelectRef = useRef(props.onSelect);
  onSelectRef.current = props.onSelect;
  // The view disables the picker while a node of it is being chosen; that must not close the
  // popup, which shows the choice's progress and stays open when it fails.
  const closing = disabled && switching === null;
  const shown = open && !closing;

  useEffect(() => {
    if (!closing) return;
    // The focus inside goes back to the trigger rather than to the page's body.
    const inside = popupRef.current?.contains(document.activeElement) === true;
    setOpen(false);
    if (inside) triggerRef.current?.focus();
  }, [closing]);

  // The popup's height with every node, which decides whether it fits below the trigger.

  const measure = useCallback(() => {
    const trigger = triggerRef.current;
    if (!trigger) return;
    const r = trigger.getBoundingClientRect();
    const next = popupPlacement(r, { width: document.documentElement.clientWidth, height: window.innerHeight }, wantedRef.current);
    setPlace((prev) => (samePlacement(prev, next) ? prev : next));
  }, []);

  // Placed before the first paint, with the focus in the search field.
  useLayoutEffect(() => {
    if (!shown) return;
    measure();
    searchRef.current?.focus();
    const onScroll = (e: Event) => {
      if (!(e.target instanceof Node && popupRef.current?.contains(e.target))) measure();
    };
    window.addEventListener("resize", measure);
    window.addEventListener("scroll", onScroll, true);
    return () => {
      window.removeEventListener("resize", measure);
      window.removeEventListener("scroll", onScroll, true);
    };
  }, [shown, measure]);

  // A press outside the popup and the trigger closes it.
  useEffect(() => {
    if (!shown) return;
    const onPointerDown = (e: PointerEvent) => {
      const target = e.target as Node | null;
      if (target && (popupRef.current?.contains(target) || triggerRef.current?.contains(target))) return;
      setOpen(false);
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    return () => document.removeEventListener("pointerdown", onPointerDown, true);
  }, [shown]);

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) triggerRef.current?.focus();
  }, []);

  const toggle = () => {
    if (disabled) return;
    if (!open) {
      // Placed in the same render that shows it, so the search field can take the focus at once.
      measure();
      setSearch("");
      setScroll((prev) => (prev.top === 0 ? prev : { ...prev, top: 0 }));
    }
    setOpen(!open);
  };

  const choose = useCallback(async (name: string) => {
    let chosen = false;
    try {
      chosen = (await onSelectRef.current(name)) === true;
    } catch {
      chosen = false;
    }
    if (chosen) close(true);
  }, [close]);

  // Names in lower case and row heights once per list, not once per keystroke.
  const lowered = useMemo(() => nodes.map((n) => n.name.toLowerCase()), [nodes]);
  const heights = useMemo(() => nodes.map((n) => rowHeight(online, n.name)), [nodes, online]);
  const [filtered, offsets] = useMemo(() => {
    const needle = needleOf(search);
    const picked: number[] = [];
    for (let i = 0; i < nodes.length; i++) if (passes(lowered[i], needle)) picked.push(i);
    return [picked.map((i) => nodes[i]), rowOffsets(picked.map((i) => heights[i]))] as const;
  }, [nodes, lowered, heights, search]);
  // The popup's height with every node, which decides whether it fits below the trigger.
  wantedRef.current = CHROME_HEIGHT + Math.max(2 * ROW_HEIGHT, heights.reduce((sum, h) => sum + h, 0));
  const [first, last] = visibleRows(offsets, scroll.top, scroll.height);

  const readScroll = useCallback(() => {
    const list = listRef.current;
    if (!list) return;
    const next = { top: list.scrollTop, height: list.clientHeight };
    setScroll((prev) => (prev.top === next.top && prev.height === next.height ? prev : next));
  }, []);

  // The list's height follows the popup's, which follows the window and the filter.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!shown || !list) return;
    readScroll();
    const observer = new ResizeObserver(readScroll);
    observer.observe(list);
    return () => observer.disconnect();
  }, [shown, readScroll]);

  useLayoutEffect(() => {
    const row = pendingFocus.current;
    if (row === null) return;
    const button = listRef.current?.querySelector<HTMLButtonElement>(`[data-row="${row}"] ${OPTION_SELECTOR}`);
    if (!button) return;
    pendingFocus.current = null;
    button.focus();
  });

  // The list goes back to its top; writing scrollTop makes the browser lay the page out at once,
  // so it is written only when the list is scrolled.
  const onSearch = (value: string) => {
    setSearch(value);
    if (scroll.top === 0) return;
    if (listRef.current) listRef.current.scrollTop = 0;
    setScroll((prev) => (prev.top === 0 ? prev : { ...prev, top: 0 }));
  };

  // Focus moving on to the page past the popup (Tab from its last control, Shift+Tab from its
  // first past the trigger) closes it; focus leaving the window does not.
  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    const to = e.relatedTarget;
    if (!(to instanceof Node) || popupRef.current?.contains(to) || triggerRef.current?.contains(to)) return;
    setOpen(false);
  };

  // Arrow keys move among the node buttons of the whole filtered list, drawn or not.
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      close(true);
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const list = listRef.current;
    const n = filtered.length;
    // While a node is being switched every node button is disabled.
    if (!list || n === 0 || switching !== null) return;
    e.preventDefault();
    const active = document.activeElement;
    const row = active instanceof HTMLElement && active.matches(OPTION_SELECTOR) ? active.closest<HTMLElement>("[data-row]") : null;
    const at = row ? Number(row.dataset.row) : -1;
    const next = e.key === "ArrowDown" ? (at < 0 ? 0 : (at + 1) % n) : at < 0 ? n - 1 : (at - 1 + n) % n;
    if (offsets[next] < list.scrollTop) list.scrollTop = offsets[next];
    else if (offsets[next + 1] > list.scrollTop + list.clientHeight) list.scrollTop = offsets[next + 1] - list.clientHeight;
    pendingFocus.current = next;
    const drawn = list.querySelector<HTMLButtonElement>(`[data-row="${next}"] ${OPTION_SELECTOR}`);
    if (drawn) {
      pendingFocus.current = null;
      drawn.focus();
    }
    readScroll();
  };

  // Looked up once for the whole list rather than once per line.
  const timeoutText = t("proxies.timeout");
  const testLabels = useMemo<TestLabels>(() => ({ test: t("proxies.testDelay"), testing: t("proxies.testing") }), [t]);
  // The trigger and the popup's header do not change with the search: a keystroke redraws only
  // the field and the list.
  const toggleRef = useRef(toggle);
  toggleRef.current = toggle;
  const onTrigger = useCallback(() => toggleRef.current(), []);
  const onClose = useCallback(() => close(true), [close]);

  return (
    <>
      <PickerTrigger
        ref={triggerRef}
        selected={selected}
        delay={!advanced && delays.has(selected) ? delays.get(selected) : null}
        advanced={advanced}
        loading={loading}
        spinning={loading || switching !== null}
        disabled={disabled}
        expanded={shown}
        onClick={onTrigger}
      />
      {shown && (
          <div
            ref={popupRef}
            role="dialog"
            aria-label={t("connect.selectNode")}
            data-testid="node-picker-popup"
            onKeyDown={onKeyDown}
            onBlur={onBlur}
            data-side={place ? (place.top !== null ? "below" : "above") : undefined}
            style={
              place
                ? { top: place.top ?? undefined, bottom: place.bottom ?? undefined, left: place.left, width: place.width, maxHeight: place.maxHeight }
                : { visibility: "hidden" }
            }
            className="fixed z-50 flex flex-col overflow-hidden rounded-xl border bg-popover text-popover-foreground shadow-lg"
          >
            <PopupHeader count={nodes.length} refreshing={refreshing} refreshDisabled={refreshing || switching !== null} onRefresh={onRefresh} onClose={onClose} />
            <div className="relative px-3 py-2">
              <Search className="pointer-events-none absolute left-5 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
              <input
                ref={searchRef}
                type="text"
                value={search}
                onChange={(e) => onSearch(e.target.value)}
                placeholder={t("proxies.search")}
                aria-label={t("proxies.search")}
                className="flex h-9 w-full rounded-md border border-input bg-transparent py-1 pl-8 pr-3 text-sm placeholder:text-muted-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
              />
            </div>
            <p role="status" aria-live="polite" className="sr-only" data-testid="node-picker-matches">
              {search.trim() === "" ? "" : filtered.length === 0 ? t("connect.noMatchingNodes") : `${filtered.length} ${t("connect.nodes")}`}
            </p>
            <div
              ref={listRef}
              role="list"
              aria-label={t("connect.selectNode")}
              onScroll={readScroll}
              className="min-h-0 flex-1 overflow-y-auto px-2 pb-2"
            >
              {filtered.length === 0 ? (
                <p className="py-6 text-center text-sm text-muted-foreground" data-testid="node-picker-empty">
                  {nodes.length > 0 ? t("connect.noMatchingNodes") : t("connect.noNodes")}
                </p>
              ) : (
                <div className="relative" style={{ height: offsets[filtered.length] }}>
                  {filtered.slice(first, last).map((node, k) => {
                    const row = first + k;
                    return (
                      <NodeLine
                        key={node.name}
                        row={row}
                        count={filtered.length}
                        top={offsets[row]}
                        height={offsets[row + 1] - offsets[row]}
                        name={node.name}
                        isSelected={node.name === selected}
                        isSwitching={node.name === switching}
                        switchingAny={switching !== null}
                        delay={delays.get(node.name)}
                        entry={online_entry(online, node.name)}
                        testDisabled={disabled}
                        onChoose={choose}
                        onHealthResult={onHealthResult}
                        timeoutText={timeoutText}
                        testLabels={testLabels}
                      />
                    );
                  })}
                </div>
              )}
            </div>
          </div>
      )}
    </>
  );
}

type TriggerProps = {
  selected: string;
  // The selected node's delay when its badge shows; null hides it.
  delay: number | null | undefined;
  advanced: boolean;
  loading: boolean;
  spinning: boolean;
  disabled: boolean;
  expanded: boolean;
  onClick: () => void;
};

const PickerTrigger = memo(
  forwardRef<HTMLButtonElement, TriggerProps>(function PickerTrigger({ selected, delay, advanced, loading, spinning, disabled, expanded, onClick }, ref) {
    const { t } = useTranslation();
    const value = advanced ? t("connect.managedByGroups") : loading ? t("connect.loadingNodes") : selected || t("connect.chooseNode");
    return (
      <button
        ref={ref}
        type="button"
        data-testid="node-picker-trigger"
        aria-haspopup="dialog"
        aria-expanded={expanded}
        {...heldProps(disabled, spinning)}
        onClick={onClick}
        className="flex min-h-20 w-full items-center gap-3 rounded-xl border bg-card/70 px-4 py-3 text-left transition-colors hover:border-primary/60 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring aria-disabled:pointer-events-none aria-disabled:opacity-50"
      >
        <Flag node={selected} className="h-4 w-[22px] shrink-0 rounded-sm" />
        <span className="flex min-w-0 flex-1 flex-col gap-0.5">
          <span className="text-xs text-muted-foreground">{t("connect.currentNode")}</span>
          <span className="truncate font-medium" title={selected} data-testid="node-picker-value">
            {value}
          </span>
        </span>
        {delay !== null && <DelayBadge delay={delay} />}
        {spinning ? (
          <Loader2 className="size-4 shrink-0 animate-spin text-muted-foreground" />
        ) : (
          <ChevronDown className="size-4 shrink-0 text-muted-foreground" />
        )}
      </button>
    );
  }),
);

const PopupHeader = memo(function PopupHeader({
  count,
  refreshing,
  refreshDisabled,
  onRefresh,
  onClose,
}: {
  count: number;
  refreshing: boolean;
  refreshDisabled: boolean;
  onRefresh: () => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-2 border-b px-3 py-2">
      <span className="text-sm font-semibold">{t("connect.selectNode")}</span>
      <span className="text-xs text-muted-foreground" data-testid="node-picker-count">
        {count} {t("connect.nodes")}
      </span>
      <span className="flex-1" />
      <button
        type="button"
        title={t("connect.refreshNodes")}
        aria-label={t("connect.refreshNodes")}
        {...heldProps(refreshDisabled, refreshing)}
        onClick={() => {
          if (!refreshDisabled) onRefresh();
        }}
        className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground hover:bg-secondary hover:text-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring aria-disabled:pointer-events-none aria-disabled:opacity-50"
      >
        <RefreshCw className={cn("size-4", refreshing && "animate-spin")} />
      </button>
      <button
        type="button"
        title={t("connect.closeNodePicker")}
        aria-label={t("connect.closeNodePicker")}
        onClick={onClose}
        className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground hover:bg-secondary hover:text-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        <X className="size-4" />
      </button>
    </div>
  );
});

const NodeLine = memo(function NodeLine({
  row,
  count,
  top,
  height,
  name,
  isSelected,
  isSwitching,
  switchingAny,
  delay,
  entry,
  testDisabled,
  onChoose,
  onHealthResult,
  timeoutText,
  testLabels,
}: {
  row: number;
  count: number;
  top: number;
  height: number;
  name: string;
  isSelected: boolean;
  isSwitching: boolean;
  switchingAny: boolean;
  delay: number | undefined;
  entry: OnlineEntry | undefined;
  testDisabled: boolean;
  onChoose: (name: string) => void;
  onHealthResult: DelayResult;
  timeoutText: string;
  testLabels: TestLabels;
}) {
  const color = entry && typeof entry.color === "string" ? entry.color : undefined;
  return (
    <div
      role="listitem"
      data-row={row}
      aria-posinset={row + 1}
      aria-setsize={count}
      style={{ top, height }}
      className={cn("absolute inset-x-0 flex items-center gap-1 rounded-lg pr-1", isSelected && "bg-primary/10")}
    >
      <button
        type="button"
        data-node-option=""
        aria-pressed={isSelected}
        {...heldProps(switchingAny, isSwitching)}
        onClick={() => {
          if (!switchingAny) onChoose(name);
        }}
        className="flex min-w-0 flex-1 items-center gap-2 rounded-lg px-2 py-2 text-left text-sm hover:bg-muted focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring aria-disabled:pointer-events-none"
      >
        <span className="flex size-4 shrink-0 items-center justify-center">
          {isSwitching ? (
            <Loader2 className="size-4 animate-spin text-muted-foreground" />
          ) : isSelected ? (
            <Check className="size-4 text-primary" />
          ) : null}
        </span>
        <Flag node={name} className="h-[15px] w-5 shrink-0 rounded-sm" />
        <span className="flex min-w-0 flex-1 flex-col">
          <span className="truncate" title={name}>
            {name}
          </span>
          {entry && (
            <span className="flex min-w-0 items-center gap-1.5 text-xs text-muted-foreground">
              <CongestionSwatch color={color} />
              <span className="truncate" title={entry.text}>
                {entry.text}
              </span>
            </span>
          )}
        </span>
        <span className="flex w-16 shrink-0 justify-end">
          <DelayBadgeText delay={delay} timeout={timeoutText} />
        </span>
      </button>
      <DelayTestButtonLabelled name={name} onResult={onHealthResult} disabled={testDisabled} labels={testLabels} />
    </div>
  );
});
