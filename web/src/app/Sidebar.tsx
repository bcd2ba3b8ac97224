// The main layout's left column: brand, view switcher, account panel button, account card, toggles.
import { Bell, FileText, Globe, LayoutDashboard, LogOut, Settings, UserCircle, Zap, type LucideIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import logo from "../assets/logo-icon.svg?no-inline";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "../components/ui/tooltip";
import { cn } from "../lib/cn";
import { heldProps } from "../lib/focus";
import { commands } from "../shell/commands";
import type { UserInfo } from "../shell/records";
import { APP_VERSION } from "../version";
import { expiryDate, trafficLine, trafficPercent } from "./account-card";
import { LanguageToggle, ThemeToggle } from "./toggles";
import { VIEW_IDS, type ViewId } from "./views";

const ICONS: Record<ViewId, LucideIcon> = {
  connect: Zap,
  announcements: Bell,
  proxies: Globe,
  settings: Settings,
  logs: FileText,
  dashboard: LayoutDashboard,
};

export interface SidebarProps {
  active: ViewId;
  onNavigate: (view: ViewId) => void;
  user: UserInfo | null;
  planLabel: string | null;
  proxiesEnabled: boolean;
  onSignOut: () => void;
}

const short = "[@media(max-height:600px)]:py-2";
// Below 768 px of window width the column folds to its icons, so the view keeps its room down to
// the window's narrowest (560 px); a folded entry names itself to the pointer and to assistive
// technology.
const folded = "max-md:sr-only";

function AccountCard({ user, planLabel, onSignOut }: { user: UserInfo; planLabel: string | null; onSignOut: () => void }) {
  const { t } = useTranslation();
  const used = user.traffic?.used ?? 0;
  const total = user.traffic?.total ?? 0;
  const percent = trafficPercent(used, total);
  const expires = expiryDate(user.class_expire);
  return (
    <div data-testid="account-card" className="mx-3 flex flex-col gap-2 rounded-lg border bg-card p-3 text-xs max-md:hidden">
      <div className="flex items-center justify-between gap-2">
        <span className="truncate text-sm font-medium" title={user.username}>
          {user.username}
        </span>
        <Badge data-testid="plan-badge" variant="secondary">
          {planLabel ?? "—"}
        </Badge>
      </div>
      {expires !== null && (
        <p data-testid="account-expiry" className="text-muted-foreground">
          {`${t("sidebar.expiresTime")}: ${expires}`}
        </p>
      )}
      <p data-testid="account-traffic" className="flex justify-between text-muted-foreground">
        <span>{t("sidebar.traffic")}</span>
        <span>{trafficLine(used, total)}</span>
      </p>
      {percent !== null && (
        <div className="h-1.5 overflow-hidden rounded-full bg-muted">
          <div data-testid="traffic-bar" className="h-full rounded-full bg-primary" style={{ width: `${percent}%` }} />
        </div>
      )}
      <Button variant="ghost" size="sm" className="justify-start" onClick={onSignOut}>
        <LogOut />
        {t("common.signOut")}
      </Button>
    </div>
  );
}

export function Sidebar({ active, onNavigate, user, planLabel, proxiesEnabled, onSignOut }: SidebarProps) {
  const { t } = useTranslation();
  return (
    <aside
      data-testid="sidebar"
      className="flex h-screen w-56 shrink-0 flex-col overflow-y-auto border-r border-sidebar-border bg-sidebar text-sidebar-foreground max-md:w-14"
    >
      <div className={cn("flex items-center gap-3 px-4 py-5 max-md:justify-center max-md:px-2", short)}>
        <img src={logo} alt="Velquarrine" className="size-9 max-md:size-8" />
        <div className={cn("min-w-0", folded)}>
          <p className="truncate font-semibold">{t("app.title")}</p>
          <p className="truncate text-xs text-muted-foreground">{t("sidebar.subtitle")}</p>
        </div>
      </div>
      <nav className="flex flex-col gap-1 px-3 max-md:px-2">
        {VIEW_IDS.map((id) => {
          const Icon = ICONS[id];
          const locked = id === "proxies" && !proxiesEnabled;
          // A locked entry stays a button in the Tab order that says why it does nothing; its
          // tooltip shows the same reason to the pointer.
          const button = (
            <Button
              variant="ghost"
              title={t(`nav.${id}`)}
              className={cn(
                "w-full justify-start aria-disabled:pointer-events-auto aria-disabled:cursor-not-allowed max-md:justify-center max-md:px-0",
                active === id && "bg-primary/10 text-primary hover:bg-primary/15 hover:text-primary",
              )}
              aria-current={active === id ? "page" : undefined}
              {...heldProps(locked)}
              aria-describedby={locked ? "proxies-locked-reason" : undefined}
              data-testid={locked ? "proxies-locked" : undefined}
              onClick={() => {
                if (!locked) onNavigate(id);
              }}
            >
              <Icon />
              <span className={folded}>{t(`nav.${id}`)}</span>
            </Button>
          );
          if (!locked) return <div key={id}>{button}</div>;
          return (
            <div key={id}>
              <Tooltip>
                <TooltipTrigger asChild>{button}</TooltipTrigger>
                <TooltipContent side="right">{t("connect.proxiesLocked")}</TooltipContent>
              </Tooltip>
              <span id="proxies-locked-reason" className="sr-only">
                {t("connect.proxiesLocked")}
              </span>
            </div>
          );
        })}
        <div className="my-2 border-t" />
        <Button
          variant="ghost"
          className="w-full justify-start max-md:justify-center max-md:px-0"
          title={t("nav.panel")}
          onClick={() => void commands.open_panel().catch(() => {})}
        >
          <UserCircle />
          <span className={folded}>{t("nav.panel")}</span>
        </Button>
      </nav>
      <div className="mt-auto flex flex-col gap-3">
        {user && <AccountCard user={user} planLabel={planLabel} onSignOut={onSignOut} />}
        {user && (
          <Button
            variant="ghost"
            size="icon"
            className="mx-auto hidden max-md:inline-flex"
            data-testid="folded-sign-out"
            title={t("common.signOut")}
            aria-label={t("common.signOut")}
            onClick={onSignOut}
          >
            <LogOut />
          </Button>
        )}
        <div className={cn("flex items-center gap-1 border-t px-3 py-3 max-md:flex-col max-md:px-2", short)}>
          <ThemeToggle />
          <LanguageToggle />
          <span className="ml-auto text-xs text-muted-foreground max-md:hidden" title={APP_VERSION}>
            {APP_VERSION}
          </span>
        </div>
      </div>
    </aside>
  );
}
