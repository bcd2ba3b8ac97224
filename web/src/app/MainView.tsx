// One view of the main layout, mounted with what the shell hands it; the shell mounts it anew
// (by key) on every change of view. Each view is its own module with its libraries, loaded when
// first shown, or ahead once a user has signed in (./modules).
import { Suspense, useEffect } from "react";
import { focusScreen, nothingFocused } from "../lib/focus";
import type { UpdateBinding } from "../notices";
import type { UserInfo } from "../shell/records";
import { ViewModules } from "./modules";
import type { ViewId } from "./views";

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
      return <ViewModules.logs.Component />;
    case "connect":
      return <ViewModules.connect.Component onOpenProxies={() => onNavigate("proxies")} onModeChanged={onStatusChanged} />;
    case "proxies":
      return <ViewModules.proxies.Component />;
    case "settings":
      return <ViewModules.settings.Component updates={updates} />;
    case "announcements":
      return <ViewModules.announcements.Component />;
    case "dashboard":
      return <ViewModules.dashboard.Component user={user} updates={updates} planLabel={planLabel} />;
  }
}

// Once the view is drawn: the focus, when the screen it was on has gone (sign-in, a view locked
// away), moves to the view's first control.
function FocusWhenShown() {
  useEffect(() => {
    if (nothingFocused()) focusScreen();
  }, []);
  return null;
}

export function MainView(props: MainViewProps) {
  return (
    <div data-testid={`view-${props.view}`} className="h-full">
      <Suspense fallback={null}>
        <ViewBody {...props} />
        <FocusWhenShown />
      </Suspense>
    </div>
  );
}
