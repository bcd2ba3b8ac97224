// The node list of the current mode's main group: a trigger showing the current node and a popup
// below it with a filter, the nodes with flag, congestion note and latency, and a test button
// per node. The popup's placement is computed here: below the trigger, start-aligned, 8 px away,
// 12 px clear of the window edges, as wide as the trigger and at most 400 px high.
import { Check, ChevronDown, Loader2, RefreshCw, Search, X } from "lucide-react";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
} from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { cn } from "../../lib/cn";
import type { OnlineEntry, ProxyNode } from "../../shell/records";
import { DelayBadge, DelayBadgeText } from "./badges";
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

interface Placement {
  top: number;
  left: number;
  width: number;
  maxHeight: number;
}

export function popupPlacement(
  trigger: { left: number; bottom: number; width: number },
  view: { width: number; height: number },
): Placement {
  const width = Math.max(0, Math.min(trigger.width, view.width - 2 * EDGE));
  const left = Math.max(EDGE, Math.min(trigger.left, view.width - EDGE - width));
  const top = trigger.bottom + GAP;
  const maxHeight = Math.max(0, Math.min(MAX_HEIGHT, view.height - EDGE - top));
  return { top, left, width, maxHeight };
}

export function nodeMatches(name: string, search: string): boolean {
  const needle = search.trim().toLowerCase();
  return needle === "" || name.toLowerCase().includes(needle);
}

// The node buttons that arrow keys move among, in list order.
const OPTION_SELECTOR = "button[data-node-option]:not(:disabled)";

function samePlacement(a: Placement | null, b: Placement): boolean {
  return !!a && a.top === b.top && a.left === b.left && a.width === b.width && a.maxHeight === b.maxHeight;
}

export function NodePicker(props: NodePickerProps) {
  const { nodes, selected, delays, online, disabled, advanced, loading, refreshing, switching, onRefresh, onHealthResult } = props;
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [place, setPlace] = useState<Placement | null>(null);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const popupRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const onSelectRef = useRef(props.onSelect);
  onSelectRef.current = props.onSelect;
  // The view disables the picker while a node of it is being chosen; that must not close the
  // popup, which shows the choice's progress and stays open when it fails.
  const closing = disabled && switching === null;
  const shown = open && !closing;

  useEffect(() => {
    if (closing) setOpen(false);
  }, [closing]);

  const measure = useCallback(() => {
    const trigger = triggerRef.current;
    if (!trigger) return;
    const r = trigger.getBoundingClientRect();
    const next = popupPlacement(r, { width: document.documentElement.clientWidth, height: window.innerHeight });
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
    if (chosen) setOpen(false);
  }, []);

  const filtered = useMemo(() => nodes.filter((n) => nodeMatches(n.name, search)), [nodes, search]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      close(true);
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const buttons = Array.from(popupRef.current?.querySelectorAll<HTMLButtonElement>(OPTION_SELECTOR) ?? []);
    if (buttons.length === 0) return;
    e.preventDefault();
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const n = buttons.length;
    const next = e.key === "ArrowDown" ? (at < 0 ? 0 : (at + 1) % n) : at < 0 ? n - 1 : (at - 1 + n) % n;
    buttons[next].focus();
  };

  const value = advanced ? t("connect.managedByGroups") : loading ? t("connect.loadingNodes") : selected || t("connect.chooseNode");
  const labelValue = advanced ? t("connect.managedByGroups") : selected || t("connect.chooseNode");
  const showDelay = !advanced && delays.has(selected);
  const spinning = loading || switching !== null;
  // Looked up once for the whole list rather than once per line.
  const timeoutText = t("proxies.timeout");
  const testLabels = useMemo<TestLabels>(() => ({ test: t("proxies.testDelay"), testing: t("proxies.testing") }), [t]);

  return (
    <>
      <button
        ref={triggerRef}
        type="button"
        data-testid="node-picker-trigger"
        aria-label={`${t("connect.selectNode")}: ${labelValue}`}
        aria-haspopup="dialog"
        aria-expanded={shown}
        disabled={disabled}
        onClick={toggle}
        className="flex min-h-20 w-full items-center gap-3 rounded-xl border bg-card/70 px-4 py-3 text-left transition-colors hover:border-primary/60 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50"
      >
        <Flag node={selected} className="h-4 w-[22px] shrink-0 rounded-sm" />
        <span className="flex min-w-0 flex-1 flex-col gap-0.5">
          <span className="text-xs text-muted-foreground">{t("connect.currentNode")}</span>
          <span className="truncate font-medium" title={selected} data-testid="node-picker-value">
            {value}
          </span>
        </span>
        {showDelay && <DelayBadge delay={delays.get(selected)} />}
        {spinning ? (
          <Loader2 className="size-4 shrink-0 animate-spin text-muted-foreground" />
        ) : (
          <ChevronDown className="size-4 shrink-0 text-muted-foreground" />
        )}
      </button>
      {shown &&
        createPortal(
          <div
            ref={popupRef}
            role="dialog"
            aria-label={t("connect.selectNode")}
            data-testid="node-picker-popup"
            onKeyDown={onKeyDown}
            style={
              place
                ? { top: place.top, left: place.left, width: place.width, maxHeight: place.maxHeight }
                : { visibility: "hidden" }
            }
            className="fixed z-50 flex flex-col overflow-hidden rounded-xl border bg-popover text-popover-foreground shadow-lg"
          >
            <div className="flex items-center gap-2 border-b px-3 py-2">
              <span className="text-sm font-semibold">{t("connect.selectNode")}</span>
              <span className="text-xs text-muted-foreground" data-testid="node-picker-count">
                {nodes.length} {t("connect.nodes")}
              </span>
              <span className="flex-1" />
              <button
                type="button"
                title={t("connect.refreshNodes")}
                aria-label={t("connect.refreshNodes")}
                disabled={refreshing || switching !== null}
                onClick={onRefresh}
                className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground hover:bg-secondary hover:text-foreground disabled:pointer-events-none disabled:opacity-50"
              >
                <RefreshCw className={cn("size-4", refreshing && "animate-spin")} />
              </button>
              <button
                type="button"
                title={t("connect.closeNodePicker")}
                aria-label={t("connect.closeNodePicker")}
                onClick={() => close(true)}
                className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground hover:bg-secondary hover:text-foreground"
              >
                <X className="size-4" />
              </button>
            </div>
            <div className="relative px-3 py-2">
              <Search className="pointer-events-none absolute left-5 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
              <input
                ref={searchRef}
                type="text"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
                placeholder={t("proxies.search")}
                aria-label={t("proxies.search")}
                className="flex h-9 w-full rounded-md border border-input bg-transparent py-1 pl-8 pr-3 text-sm placeholder:text-muted-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
              />
            </div>
            <div role="list" aria-label={t("connect.selectNode")} className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
              {filtered.length === 0 ? (
                <p className="py-6 text-center text-sm text-muted-foreground" data-testid="node-picker-empty">
                  {nodes.length > 0 ? t("connect.noMatchingNodes") : t("connect.noNodes")}
                </p>
              ) : (
                filtered.map((node) => (
                  <NodeLine
                    key={node.name}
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
                ))
              )}
            </div>
          </div>,
          document.body,
        )}
    </>
  );
}

const NodeLine = memo(function NodeLine({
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
      className={cn("flex items-center gap-1 rounded-lg pr-1 [contain-intrinsic-size:auto_44px] [content-visibility:auto]", isSelected && "bg-primary/10")}
    >
      <button
        type="button"
        data-node-option=""
        aria-pressed={isSelected}
        disabled={switchingAny}
        onClick={() => onChoose(name)}
        className="flex min-w-0 flex-1 items-center gap-2 rounded-lg px-2 py-2 text-left text-sm hover:bg-muted focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring/50 disabled:pointer-events-none"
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
            <span className="truncate text-xs" style={{ color }} title={entry.text}>
              {entry.text}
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
