// One member line of a group: name, congestion note, delay badge and its own delay test button.
import { CheckCircle2, Loader2, Zap } from "lucide-react";
import { useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { cn } from "../../lib/cn";
import { commands } from "../../shell/commands";
import type { OnlineEntry } from "../../shell/records";

const PILL = "inline-flex items-center whitespace-nowrap rounded-full border px-2 py-0.5 text-xs font-medium";
const DESTRUCTIVE = "border-transparent bg-destructive text-white dark:bg-destructive/15 dark:text-destructive";

export function DelayBadge({ delay }: { delay: number | undefined }) {
  const { t } = useTranslation();
  if (delay === undefined) return <span className={cn(PILL, "border-border bg-transparent text-muted-foreground")} data-delay="none">—</span>;
  if (delay < 0) return <span className={cn(PILL, DESTRUCTIVE)} data-delay="timeout">{t("proxies.timeout")}</span>;
  const look = delay < 200 ? "border-transparent bg-accent/15 text-accent" : delay < 800 ? "border-transparent bg-warning/15 text-warning" : DESTRUCTIVE;
  return <span className={cn(PILL, look)} data-delay={delay}>{`${delay}ms`}</span>;
}

export function CongestionBadge({ entry }: { entry: OnlineEntry | undefined }) {
  if (!entry) return null;
  // The service picks the colour; React sets it through the element's style object.
  return (
    <span className={cn(PILL, "bg-transparent")} style={{ borderColor: entry.color, color: entry.color }}>
      {entry.text}
    </span>
  );
}

export function DelayTestButton({
  name,
  onResult,
  disabled = false,
}: {
  name: string;
  onResult: (name: string, delay: number) => void;
  disabled?: boolean;
}) {
  const { t } = useTranslation();
  const running = useRef(false);
  const [testing, setTesting] = useState(false);
  const label = `${t(testing ? "proxies.testing" : "proxies.testDelay")}: ${name}`;
  const press = async (event: MouseEvent<HTMLButtonElement>) => {
    event.preventDefault();
    event.stopPropagation();
    if (running.current || disabled) return;
    running.current = true;
    setTesting(true);
    const delay = await commands.test_delay(name);
    onResult(name, delay);
    running.current = false;
    setTesting(false);
  };
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-busy={testing}
      disabled={testing || disabled}
      onClick={(e) => void press(e)}
      className="inline-flex size-7 shrink-0 items-center justify-center rounded-md text-muted-foreground transition-colors hover:bg-secondary hover:text-foreground disabled:pointer-events-none disabled:opacity-50"
    >
      {testing ? <Loader2 className="size-4 animate-spin" /> : <Zap className="size-4" />}
    </button>
  );
}

export function GroupMemberRow({
  name,
  delay,
  online,
  selected,
  onSelect,
  onResult,
  testing = false,
}: {
  name: string;
  delay: number | undefined;
  online: OnlineEntry | undefined;
  selected: boolean;
  onSelect: () => void;
  onResult: (name: string, delay: number) => void;
  testing?: boolean;
}) {
  return (
    <div
      data-node={name}
      className={cn(
        "flex w-full items-center gap-1 rounded-lg border pr-1 transition-colors",
        selected ? "border-primary bg-primary/10" : "border-border bg-card hover:bg-muted",
      )}
    >
      <button
        type="button"
        aria-pressed={selected}
        onClick={onSelect}
        className="flex min-w-0 flex-1 flex-wrap items-center justify-between gap-x-3 gap-y-1 px-3 py-2 text-left text-sm"
      >
        <span className="flex min-w-0 items-center gap-2">
          {selected && <CheckCircle2 className="size-4 shrink-0 text-primary" data-testid="selected-mark" />}
          <span className="truncate" title={name}>
            {name}
          </span>
        </span>
        <span className="flex shrink-0 items-center gap-1.5">
          <CongestionBadge entry={online} />
          <DelayBadge delay={delay} />
        </span>
      </button>
      <DelayTestButton name={name} onResult={onResult} disabled={testing} />
    </div>
  );
}
