// One member line of a node group: the line selects, the test button at its end only measures.
import { CheckCircle2 } from "lucide-react";
import { memo } from "react";
import { cn } from "../../lib/cn";
import type { OnlineEntry } from "../../shell/records";
import { CongestionBadge, DelayBadge } from "./badges";
import { DelayTestButton, type DelayResult } from "./DelayTestButton";

export const GroupMemberRow = memo(function GroupMemberRow({
  name,
  delay,
  online,
  selected,
  onSelect,
  onResult,
  testing = false,
}: {
  name: string;
  delay?: number;
  online?: OnlineEntry | null;
  selected: boolean;
  onSelect: (name: string) => void;
  onResult: DelayResult;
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
        onClick={() => onSelect(name)}
        className="flex min-w-0 flex-1 flex-wrap items-center justify-between gap-x-2 gap-y-1 rounded-lg px-3 py-2 text-left text-sm focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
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
});
