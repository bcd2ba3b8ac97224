// The account, the core with its restart, its ports and versions, the last node-list update, the
// update notice and the live rates of the core's traffic stream. Only the restart changes anything.
import { Activity, ArrowDown, ArrowUp, CalendarClock, Gauge, RefreshCw, Wallet, type LucideIcon } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { trafficLine, trafficPercent } from "../../app/account-card";
import logo from "../../assets/logo-icon.svg?no-inline";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../components/ui/card";
import { cn } from "../../lib/cn";
import { heldProps } from "../../lib/focus";
import { ServiceHtml } from "../../notices/service-html";
import { UpdatePanel } from "../../notices/UpdatePanel";
import type { UpdateBinding } from "../../notices/use-update-check";
import { commands } from "../../shell/commands";
import { humanize_error } from "../../shell/errors";
import { watch_app_status } from "../../shell/pollers";
import type { UserInfo } from "../../shell/records";
import { useRounds } from "../../shell/rounds";
import { toast } from "../../shell/toasts";
import { APP_VERSION } from "../../version";
import { coreReadyEvents, rateTexts, watch_traffic, ZERO_TEXTS, type RateTexts } from "./traffic";

export interface DashboardProps {
  user: UserInfo | null;
  updates: UpdateBinding;
  planLabel: string | null;
}

const DASH = "—";

// The core's configured port, or the default while the core has not answered.
function port(config: Record<string, unknown> | null, key: string, fallback: number): number | string {
  const value = config?.[key];
  return typeof value === "number" || typeof value === "string" ? value : fallback;
}

export function lastUpdate(updatedAt: unknown): Date | null {
  if (typeof updatedAt !== "number") return null;
  const date = new Date(updatedAt);
  return Number.isNaN(date.getTime()) ? null : date;
}

// Three beats of the two-second pulse when the core comes up while the view is shown, then a
// steady dot: every beat has the compositor redraw the whole window, so a view opened on a core
// that already runs shows the dot at rest. The dot's key starts the beats again on each change.
const SETTLING_PULSE = "animate-[pulse_2s_cubic-bezier(0.4,0,0.6,1)_3] motion-reduce:animate-none";

function CoreRunningBadge({ running, known }: { running: boolean; known: boolean }) {
  const { t } = useTranslation();
  const [seenStopped, setSeenStopped] = useState(false);
  if (known && !running && !seenStopped) setSeenStopped(true);
  const beats = running && seenStopped;
  return (
    <span
      data-testid="core-running-badge"
      className={cn(
        "inline-flex items-center gap-1.5 rounded-full border px-2.5 py-1 text-xs font-medium",
        running ? "border-accent/30 bg-accent/15 text-accent" : "border-border bg-muted text-muted-foreground",
      )}
    >
      <span
        key={running ? "running" : "stopped"}
        data-testid="core-running-dot"
        className={cn("size-1.5 rounded-full", running ? cn(beats && SETTLING_PULSE, "bg-accent") : "bg-muted-foreground/60")}
      />
      {t(running ? "dashboard.running" : "dashboard.stopped")}
    </span>
  );
}

function Field({ icon: Icon, label, children, testId }: { icon?: LucideIcon; label: string; children: ReactNode; testId: string }) {
  return (
    <div className="flex min-w-0 items-start gap-3">
      {Icon && <Icon className="mt-0.5 size-4 shrink-0 text-muted-foreground" />}
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <span className="text-xs text-muted-foreground">{label}</span>
        <span className="break-words text-sm font-medium" data-testid={testId}>
          {children}
        </span>
      </div>
    </div>
  );
}

// A date and time that wraps at its blank only, never inside the date.
function Unbroken({ text }: { text: string }) {
  return text.split(" ").flatMap((part, i) => [
    ...(i > 0 ? [" "] : []),
    <span key={i} className="whitespace-nowrap">
      {part}
    </span>,
  ]);
}

function AccountCard({ user, planLabel }: { user: UserInfo | null; planLabel: string | null }) {
  const { t } = useTranslation();
  const used = user?.traffic?.used ?? 0;
  const total = user?.traffic?.total ?? 0;
  const percent = user ? trafficPercent(used, total) : null;
  return (
    <Card className="lg:col-span-2" data-testid="dash-account">
      <CardHeader>
        <CardTitle>{t("dashboard.account")}</CardTitle>
        <CardDescription data-testid="dash-account-name">{user ? user.true_name : t("dashboard.notSignedIn")}</CardDescription>
      </CardHeader>
      <CardContent className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-4">
        <Field icon={Gauge} label={t("dashboard.plan")} testId="dash-plan">
          {planLabel ?? DASH}
        </Field>
        <Field icon={Wallet} label={t("dashboard.balance")} testId="dash-balance">
          {`¥${user ? user.balance : DASH}`}
        </Field>
        <Field icon={CalendarClock} label={t("dashboard.expires")} testId="dash-expires">
          {user?.class_expire ? <Unbroken text={user.class_expire} /> : DASH}
        </Field>
        <div className="flex min-w-0 flex-col gap-1">
          <span className="text-xs text-muted-foreground">{t("dashboard.traffic")}</span>
          <span className="break-words text-sm font-medium" data-testid="dash-traffic">
            {user ? trafficLine(used, total) : DASH}
          </span>
          {percent !== null && (
            <div
              role="progressbar"
              aria-label={t("dashboard.traffic")}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent}
              className="h-1 w-full overflow-hidden rounded-full bg-muted"
            >
              <div
                data-testid="dash-traffic-bar"
                className={cn("h-full rounded-full transition-[width] duration-500", percent > 90 ? "bg-destructive" : "bg-accent")}
                style={{ width: `${percent}%` }}
              />
            </div>
          )}
          {/* The red bar's meaning in words, not in its colour alone. */}
          {percent !== null && percent > 90 && (
            <span className="text-xs font-medium text-destructive" data-testid="dash-traffic-warning">
              {t("dashboard.trafficAlmostUsed")}
            </span>
          )}
        </div>
      </CardContent>
    </Card>
  );
}

function NodeListUpdated({ updatedAt, known }: { updatedAt: unknown; known: boolean }) {
  const { t, i18n } = useTranslation();
  const date = lastUpdate(updatedAt);
  if (date === null) return <span data-testid="dash-node-list">{known ? t("dashboard.subscriptionNeverUpdated") : DASH}</span>;
  const language = i18n.resolvedLanguage ?? i18n.language;
  const text = new Intl.DateTimeFormat(language, {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
  }).format(date);
  return (
    <time data-testid="dash-node-list" dateTime={date.toISOString()} className="text-sm font-medium tabular-nums">
      {text}
    </time>
  );
}

function RateField({ icon: Icon, tone, label, text, testId }: { icon: LucideIcon; tone: string; label: string; text: string; testId: string }) {
  return (
    <div className="flex items-center gap-3">
      <Icon className={cn("size-5", tone)} />
      <div className="flex flex-col">
        <span className="text-xs text-muted-foreground">{label}</span>
        <span className="font-mono text-xl font-semibold" data-testid={testId}>{text}</span>
      </div>
    </div>
  );
}

// The live rates, in a card of their own: a reading of the stream re-renders this card alone, and
// only when what it shows changes. The stream rests while the window is hidden (the last rates
// stay) and opens again when shown; one that fails is reopened, and the card says so meanwhile.
function TrafficCard({ running, starting, secret }: { running: boolean; starting: boolean; secret: string | null }) {
  const { t } = useTranslation();
  const [texts, setTexts] = useState<RateTexts>(ZERO_TEXTS);
  const [down, setDown] = useState(false);
  useEffect(() => {
    setDown(false);
    if (!running) {
      setTexts(ZERO_TEXTS);
      return;
    }
    if (secret === null) return;
    return watch_traffic(secret, (next) => setTexts((prev) => rateTexts(prev, next)), {
      onState: (state) => setDown(state === "down"),
      onCoreReady: coreReadyEvents,
    });
  }, [running, secret]);
  // A core on its way back (a restart) is not an inactive feed.
  const feed = running
    ? down
      ? "dashboard.feedReconnecting"
      : "dashboard.streaming"
    : starting
      ? "dashboard.feedReconnecting"
      : "dashboard.feedInactive";
  return (
    <Card className="lg:col-span-3" data-testid="dash-traffic-card">
      <CardHeader>
        <CardTitle>{t("dashboard.realtimeTraffic")}</CardTitle>
        <CardDescription>{t("dashboard.liveThroughput")}</CardDescription>
      </CardHeader>
      <CardContent className="flex flex-wrap items-center gap-8">
        <RateField icon={ArrowUp} tone="text-accent" label={t("dashboard.upload")} text={texts.up} testId="dash-rate-up" />
        <RateField icon={ArrowDown} tone="text-primary" label={t("dashboard.download")} text={texts.down} testId="dash-rate-down" />
        <span className="ml-auto flex items-center gap-1.5 text-xs text-muted-foreground" data-testid="dash-feed">
          <Activity className={cn("size-4", running && "text-accent")} />
          {t(feed)}
        </span>
      </CardContent>
    </Card>
  );
}

export function DashboardView({ user, updates, planLabel }: DashboardProps) {
  const { t, i18n } = useTranslation();
  const { running, coreStarting, refresh, config } = watch_app_status();
  const secret = typeof config?.secret === "string" && config.secret !== "" ? config.secret : null;
  const [coreConfig, setCoreConfig] = useState<Record<string, unknown> | null>(null);
  const [coreVersion, setCoreVersion] = useState(DASH);
  const [restarting, setRestarting] = useState(false);

  // Asked on arrival and on every change of `running`; answers of an older round are dropped.
  const reads = useRounds();
  useEffect(() => {
    const current = reads.begin();
    commands.get_clash_config().then(
      (answer) => {
        if (current() && answer !== null && typeof answer === "object") setCoreConfig(answer);
      },
      () => {},
    );
    commands.get_clash_version().then(
      (answer) => {
        if (current()) setCoreVersion(typeof answer === "string" && answer !== "" ? answer : DASH);
      },
      () => {},
    );
    return () => reads.drop();
  }, [reads, running]);

  const restart_core = async () => {
    setRestarting(true);
    try {
      await commands.restart_clash();
      toast.success(i18n.t("dashboard.coreRestarted"));
      void refresh();
    } catch (e) {
      toast.error(humanize_error(e));
    } finally {
      setRestarting(false);
    }
  };

  const pcUpdate = updates.pcUpdate;
  const offered = pcUpdate?.update === true;
  const desc = typeof pcUpdate?.desc === "string" && pcUpdate.desc !== "" ? pcUpdate.desc : null;

  return (
    <section className="flex flex-col gap-6 p-6" data-testid="dashboard-view">
      <header className="flex items-start justify-between gap-4">
        <div className="flex flex-col gap-1">
          <h1 className="text-2xl font-semibold tracking-tight">{t("dashboard.title")}</h1>
          <p className="text-sm text-muted-foreground">{t("dashboard.subtitle")}</p>
        </div>
        <CoreRunningBadge running={running} known={config !== null} />
      </header>

      <div className="grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-3">
        <AccountCard user={user} planLabel={planLabel} />

        <Card data-testid="dash-core">
          <CardHeader>
            <CardTitle>{t("dashboard.clashCore")}</CardTitle>
            <CardDescription>{t("dashboard.mihomoSubprocess")}</CardDescription>
          </CardHeader>
          <CardContent className="flex flex-col gap-4">
            <div className="flex items-center gap-2 text-sm">
              <span className="text-muted-foreground">{t("dashboard.status")}:</span>
              <Badge variant={running ? "success" : "outline"} data-testid="dash-core-status">
                {t(running ? "dashboard.running" : "dashboard.stopped")}
              </Badge>
            </div>
            <Button
              variant="outline"
              size="sm"
              className="w-full"
              {...heldProps(restarting, restarting)}
              onClick={() => {
                if (!restarting) void restart_core();
              }}
              data-testid="dash-restart"
            >
              <RefreshCw className={cn(restarting && "animate-spin")} />
              {t("dashboard.restart")}
            </Button>
          </CardContent>
        </Card>

        <Card data-testid="dash-ports">
          <CardHeader>
            <CardTitle>{t("dashboard.listeningPorts")}</CardTitle>
            <CardDescription>{t("dashboard.localProxyEndpoints")}</CardDescription>
          </CardHeader>
          <CardContent className="grid grid-cols-2 gap-4">
            <Field label="HTTP" testId="dash-http-port">
              <span className="font-mono">
                127.0.0.1:<wbr />
                {port(coreConfig, "port", 4780)}
              </span>
            </Field>
            <Field label="SOCKS5" testId="dash-socks-port">
              <span className="font-mono">
                127.0.0.1:<wbr />
                {port(coreConfig, "socks-port", 4781)}
              </span>
            </Field>
          </CardContent>
        </Card>

        <Card className="lg:col-span-2" data-testid="dash-subscription">
          <CardHeader>
            <CardTitle>{t("dashboard.subscription")}</CardTitle>
            <CardDescription>{t("dashboard.subscriptionLastUpdated")}</CardDescription>
          </CardHeader>
          <CardContent>
            <NodeListUpdated updatedAt={config?.subscriptionUpdatedAt} known={config !== null} />
          </CardContent>
        </Card>

        <Card className="lg:col-span-2" data-testid="dash-about">
          <CardHeader>
            <CardTitle>{t("about.title")}</CardTitle>
            <CardDescription>{t("about.guiDesc")}</CardDescription>
          </CardHeader>
          <CardContent className="flex items-center gap-4">
            <img src={logo} alt="Velquarrine" className="size-10 shrink-0" />
            <div className="grid flex-1 grid-cols-2 gap-4">
              <Field label={t("about.appVersion")} testId="dash-app-version">
                {APP_VERSION}
              </Field>
              <Field label={t("about.mihomoCore")} testId="dash-core-version">
                {coreVersion}
              </Field>
            </div>
          </CardContent>
        </Card>

        {(offered || updates.checkError !== null) && (
          <Card data-testid="dash-update">
            <CardHeader>
              <CardTitle className="flex items-center gap-2">
                {t(offered ? "about.updateAvailable" : "settings.appUpdates")}
                {offered && <Badge variant="success">{t("about.new")}</Badge>}
              </CardTitle>
              {offered && <CardDescription>{t("about.updateDesc")}</CardDescription>}
            </CardHeader>
            <CardContent className="flex flex-col gap-3">
              {desc !== null && <ServiceHtml markup={desc} className="text-sm text-muted-foreground" data-testid="dash-update-desc" />}
              <UpdatePanel updates={updates} />
            </CardContent>
          </Card>
        )}

        <TrafficCard running={running} starting={coreStarting} secret={secret} />
      </div>

      <footer className="text-center text-xs text-muted-foreground">{`© ${new Date().getFullYear()} Velquarrine · ${t("about.guiDesc")}`}</footer>
    </section>
  );
}
