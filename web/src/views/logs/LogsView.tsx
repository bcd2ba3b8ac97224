// The core's output while this view is shown: the newest lines, a level filter, clear.
import { Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui/button";
import { Checkbox } from "../../components/ui/checkbox";
import { Label } from "../../components/ui/label";
import { cn } from "../../lib/cn";
import { heldProps } from "../../lib/focus";
import { listen } from "../../shell/bridge";
import { toastError } from "../../shell/toasts";
import { appendLog, filterLogs, normalize_log_entry, type LogEntry, type LogFilter } from "./logs";

const FILTERS: readonly [LogFilter, string][] = [
  ["all", "logs.levelAll"],
  ["info", "logs.levelInfo"],
  ["warning", "logs.levelWarning"],
  ["error", "logs.levelError"],
];

const levelColour = (level: string) =>
  level === "error" ? "text-destructive" : level === "warning" ? "text-warning" : "text-accent";

export function LogsView() {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const [filter, setFilter] = useState<LogFilter>("all");
  const [autoScroll, setAutoScroll] = useState(true);
  const end = useRef<HTMLDivElement>(null);

  useEffect(
    () =>
      listen<unknown>(
        "mihomo-log",
        (payload) => {
          const entry = normalize_log_entry(payload);
          if (entry) setEntries((list) => appendLog(list, entry));
        },
        toastError,
      ),
    [],
  );

  useEffect(() => {
    const still = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;
    if (autoScroll) end.current?.scrollIntoView({ behavior: still ? "auto" : "smooth", block: "end" });
  }, [entries, autoScroll]);

  const shown = filterLogs(entries, filter);
  return (
    <div className="flex flex-col gap-4 p-6">
      <header className="flex items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-semibold tracking-tight">{t("logs.title")}</h1>
          <p className="text-sm text-muted-foreground">{t("logs.subtitle")}</p>
        </div>
        <div className="flex items-center gap-4">
          <div className="flex items-center gap-2">
            <Checkbox id="logs-autoscroll" checked={autoScroll} onCheckedChange={(v) => setAutoScroll(v === true)} />
            <Label htmlFor="logs-autoscroll" className="cursor-pointer font-normal">
              {t("logs.autoScroll")}
            </Label>
          </div>
          <Button variant="outline" size="sm" {...heldProps(entries.length === 0)} onClick={() => setEntries([])}>
            <Trash2 />
            {t("logs.clear")}
          </Button>
        </div>
      </header>
      <div role="group" className="flex gap-1 self-start rounded-lg bg-muted p-1">
        {FILTERS.map(([value, key]) => (
          <Button
            key={value}
            size="sm"
            variant={filter === value ? "default" : "ghost"}
            aria-pressed={filter === value}
            onClick={() => setFilter(value)}
          >
            {t(key)}
          </Button>
        ))}
      </div>
      {/* Reachable by keyboard to scroll, also in engines that do not make scroll areas focusable. */}
      <div
        data-testid="log-box"
        tabIndex={0}
        role="region"
        aria-label={t("logs.title")}
        className="h-[max(300px,calc(100vh-260px))] overflow-y-auto rounded-lg border bg-card p-3 font-mono text-xs focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        {shown.length === 0 ? (
          <p className="text-muted-foreground">{t("logs.empty")}</p>
        ) : (
          shown.map((e, i) => (
            <div key={i} data-testid="log-line" className="whitespace-pre-wrap break-all">
              <span className="text-muted-foreground">{new Date(e.ts).toLocaleTimeString()}</span>{" "}
              <span data-testid="log-level" className={cn("font-bold uppercase", levelColour(e.level))}>
                [{e.level}]
              </span>{" "}
              <span>{e.message}</span>
            </div>
          ))
        )}
        <div ref={end} />
      </div>
    </div>
  );
}
