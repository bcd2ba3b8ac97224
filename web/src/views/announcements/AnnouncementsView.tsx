// The service's announcements in its order: the first one highlighted and always open, the others
// folded to a plain-text preview until opened. The list is fetched once per visit.
import { Bell, Calendar, ChevronDown } from "lucide-react";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { Badge } from "../../components/ui/badge";
import { Card } from "../../components/ui/card";
import { cn } from "../../lib/cn";
import { externalLinks } from "../../notices/service-html";
import { watch_account } from "../../shell/pollers";
import type { Announcement } from "../../shell/records";
import "./markdown.css";
import { anno_preview, render_markdown } from "./markdown";

function MarkdownBody({ markdown }: { markdown: string }) {
  const html = useMemo(() => render_markdown(markdown), [markdown]);
  return <div className="anno-body" data-testid="anno-body" {...externalLinks} dangerouslySetInnerHTML={{ __html: html }} />;
}

function AnnouncementCard({ anno, latest, open, onToggle }: { anno: Announcement; latest: boolean; open: boolean; onToggle: () => void }) {
  const { t } = useTranslation();
  return (
    <Card
      data-testid="anno-card"
      data-latest={latest || undefined}
      data-open={open}
      className={cn("p-5", latest && "border-primary/40 bg-primary/5 shadow-md")}
    >
      <div className="flex items-center justify-between gap-3">
        <div className="flex min-w-0 items-center gap-2">
          {latest && <Badge>{t("announcements.latest")}</Badge>}
          <span className="flex items-center gap-1 text-xs text-muted-foreground">
            <Calendar className="size-3" />
            {anno.date}
          </span>
        </div>
        {!latest && (
          <button
            type="button"
            data-testid="anno-toggle"
            aria-expanded={open}
            onClick={onToggle}
            className="flex shrink-0 items-center gap-1 text-xs font-medium text-muted-foreground hover:text-foreground"
          >
            {t(open ? "announcements.collapse" : "announcements.expand")}
            <ChevronDown className={cn("size-3.5 transition-transform", open && "rotate-180")} />
          </button>
        )}
      </div>
      {open ? (
        <div className="mt-4">
          <MarkdownBody markdown={anno.markdown} />
        </div>
      ) : (
        <p data-testid="anno-preview" className="mt-2 line-clamp-2 break-words text-sm text-muted-foreground">
          {anno_preview(anno.markdown)}
        </p>
      )}
    </Card>
  );
}

export function AnnouncementsView() {
  const { t } = useTranslation();
  const { annos } = watch_account(true);
  const [opened, setOpened] = useState<ReadonlySet<number>>(() => new Set());
  const toggle = (index: number) =>
    setOpened((current) => {
      const next = new Set(current);
      if (!next.delete(index)) next.add(index);
      return next;
    });

  return (
    <section className="flex flex-col gap-6 p-6" data-testid="announcements-view">
      <header className="flex items-start justify-between gap-4">
        <div className="flex flex-col gap-1">
          <h1 className="flex items-center gap-2 text-2xl font-semibold tracking-tight">
            <Bell className="size-6" />
            {t("announcements.title")}
          </h1>
          <p className="text-sm text-muted-foreground">{t("announcements.subtitle")}</p>
        </div>
        {annos.length > 0 && (
          <Badge variant="outline" data-testid="anno-count">
            {annos.length} {t("announcements.count")}
          </Badge>
        )}
      </header>
      {annos.length === 0 ? (
        <Card data-testid="anno-empty" className="flex flex-col items-center gap-3 py-16">
          <Bell className="size-10 text-muted-foreground/50" />
          <p className="text-sm text-muted-foreground">{t("announcements.empty")}</p>
        </Card>
      ) : (
        <div className="flex flex-col gap-3">
          {annos.map((anno, index) => (
            <AnnouncementCard key={index} anno={anno} latest={index === 0} open={index === 0 || opened.has(index)} onToggle={() => toggle(index)} />
          ))}
        </div>
      )}
    </section>
  );
}
