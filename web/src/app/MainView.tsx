// One view of the main layout, mounted with what the shell hands it; the shell mounts it anew
// (by key) on every change of view.
import { lazy, Suspense } from "react";
import type { UpdateBinding } from "../notices";
import type { UserInfo } from "../shell/records";
import { ConnectView } from "../views/connect/ConnectView";
import { DashboardView } from "../views/dashboard/DashboardView";
import { AdvancedRoutingView } from "../views/routing/AdvancedRoutingView";
import { SettingsView } from "../views/settings/SettingsView";
import { LogsView } from "./LogsView";
import type { ViewId } from "./views";

// The Markdown renderer and highlighter load with the first visit of the announcements, not at start.
const AnnouncementsView = lazy(() => import("../views/announcements/AnnouncementsView").then((m) => ({ default: m.AnnouncementsView })));

export interface MainViewProps {
  view: ViewId;
  onNavigate: (view: ViewId) => void;
  onStatusChanged: () => Promise<void>;
  updates: UpdateBinding;
  user: UserInfo | null;
  planLabel: string | null;
}

function ViewBody({ view, onNavigate, onStatusChanged, updates, user, planLabel }: MainViewProps) {
  switch (view) {
    case "logs":
      return <LogsView />;
    case "connect":
      return <ConnectView onOpenProxies={() => onNavigate("proxies")} onModeChanged={onStatusChanged} />;
    case "proxies":
      return <AdvancedRoutingView />;
    case "settings":
      return <SettingsView updates={updates} />;
    case "announcements":
      return (
        <Suspense fallback={null}>
          <AnnouncementsView />
        </Suspense>
      );
    case "dashboard":
      return <DashboardView user={user} updates={updates} planLabel={planLabel} />;
  }
}

export function MainView(props: MainViewProps) {
  return (
    <div data-testid={`view-${props.view}`} className="h-full">
      <ViewBody {...props} />
    </div>
  );
}
