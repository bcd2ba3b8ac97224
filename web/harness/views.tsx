// Pages of the routing and settings views and of the service's notices, each on its own with the
// shell's toast area.
import { PcAlertDialog } from "../src/notices/PcAlertDialog";
import { UpdateDialog } from "../src/notices/UpdateDialog";
import { useUpdateCheck } from "../src/notices/use-update-check";
import { watch_account } from "../src/shell/pollers";
import { ToastArea } from "../src/shell/toasts";
import { AdvancedRoutingView } from "../src/views/routing";
import { SettingsView } from "../src/views/settings";
import { AnnouncementsView } from "../src/views/announcements/AnnouncementsView";
import { DashboardView } from "../src/views/dashboard/DashboardView";
import { Removable } from "./removable";

function Routing() {
  return (
    <Removable>
      <div className="mx-auto h-screen max-w-4xl">
        <AdvancedRoutingView />
      </div>
    </Removable>
  );
}

function Settings() {
  const updates = useUpdateCheck(true);
  return (
    <Removable>
      <div className="mx-auto max-w-3xl">
        <SettingsView updates={updates} />
        <UpdateDialog updates={updates} />
      </div>
    </Removable>
  );
}

function Notices() {
  const account = watch_account(true, { updatesEnabled: true });
  return (
    <div className="min-h-screen bg-background text-foreground">
      <PcAlertDialog alert={account.pcAlert} onDismiss={account.dismissAlert} />
      {account.pcAlert === null && <UpdateDialog updates={account.updates} />}
      <ToastArea />
    </div>
  );
}

// The shell's account and update state feed the dashboard; the plan name stands for the boot
// configuration's.
function Dashboard() {
  const account = watch_account(true, { updatesEnabled: true });
  return (
    <Removable>
      <DashboardView user={account.user} updates={account.updates} planLabel={account.user ? "Pro" : null} />
    </Removable>
  );
}

function Announcements() {
  return (
    <Removable>
      <div className="mx-auto max-w-3xl">
        <AnnouncementsView />
      </div>
    </Removable>
  );
}

export const viewFixtures: Record<string, () => JSX.Element> = {
  routing: Routing,
  settings: Settings,
  notices: Notices,
  dashboard: Dashboard,
  announcements: Announcements,
};
