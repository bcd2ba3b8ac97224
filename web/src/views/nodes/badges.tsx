// The latency badge in three colour bands and the service's congestion note.
import { useTranslation } from "react-i18next";
import { cn } from "../../lib/cn";
import type { OnlineEntry } from "../../shell/records";
import { delay_band, delay_text, type DelayBand } from "./delay";

export const BADGE_CLASS = "inline-flex shrink-0 items-center whitespace-nowrap rounded-md border px-2 py-0.5 text-xs font-medium";

const DESTRUCTIVE = "border-transparent bg-destructive text-white dark:bg-destructive/15 dark:text-destructive";

const LOOKS: Record<DelayBand, string> = {
  none: "border-border bg-transparent text-muted-foreground",
  timeout: DESTRUCTIVE,
  fast: "border-transparent bg-accent/15 text-accent",
  slow: "border-transparent bg-warning/15 text-warning",
  bad: DESTRUCTIVE,
};

export function DelayBadge({ delay, className }: { delay?: number | null; className?: string }) {
  const { t } = useTranslation();
  return <DelayBadgeText delay={delay} timeout={t("proxies.timeout")} className={className} />;
}

// The badge with its timeout word given, for long lists that look the word up once.
export function DelayBadgeText({ delay, timeout, className }: { delay?: number | null; timeout: string; className?: string }) {
  const band = delay_band(delay);
  // The measured value for pages that look a node's delay up; the band names the rest.
  const value = band === "none" || band === "timeout" ? band : delay;
  return (
    <span data-delay-band={band} data-delay={value} className={cn(BADGE_CLASS, LOOKS[band], className)}>
      {delay_text(delay, timeout)}
    </span>
  );
}

// The service's own colour is drawn only where the text does not depend on it: the badge's
// border, around text in the palette's foreground, which reads in both themes whatever the
// service sends. It reaches the page only as a style property, which the browser drops when it
// is not a colour.
export function CongestionBadge({ entry, className }: { entry?: OnlineEntry | null; className?: string }) {
  if (!entry) return null;
  const color = typeof entry.color === "string" ? entry.color : undefined;
  return (
    <span
      className={cn(BADGE_CLASS, "bg-transparent text-foreground", className)}
      style={{ borderColor: color }}
      data-service-colour={color === undefined ? undefined : ""}
    >
      {entry.text}
    </span>
  );
}

// A dot in the service's colour, beside a congestion note written in a palette colour; a faint
// ring keeps a colour close to the surface's in sight.
export function CongestionSwatch({ color }: { color?: string }) {
  if (color === undefined) return null;
  return <span aria-hidden="true" className="size-2 shrink-0 rounded-full ring-1 ring-foreground/20" style={{ backgroundColor: color }} data-service-colour="" />;
}
