// The main layout once signed in and introduced: the sidebar, the one shown view, the shell's
// dialogs and the toast area. Loaded apart from the sign-in page (./modules).
import { useTranslation } from "react-i18next";
import { AlertDialog, AlertDialogContent, AlertDialogDescription, AlertDialogFooter, AlertDialogHeader, AlertDialogTitle } from "../components/ui/alert-dialog";
import { Button } from "../components/ui/button";
import { TooltipProvider } from "../components/ui/tooltip";
import { PcAlertDialog } from "../notices/PcAlertDialog";
import { UpdateDialog } from "../notices/UpdateDialog";
import type { AccountHandle } from "../shell/pollers";
import type { UserInfo } from "../shell/records";
import { ToastArea } from "../shell/toasts";
import { MainView } from "./MainView";
import { Sidebar } from "./Sidebar";
import type { ViewId } from "./views";

export interface MainLayoutProps {
  view: ViewId;
  onNavigate: (view: ViewId) => void;
  onStatusChanged: () => Promise<void>;
  onSignOut: () => void;
  account: AccountHandle;
  user: UserInfo | null;
  planLabel: string | null;
  advanced: boolean;
}

export function MainLayout({ view, onNavigate, onStatusChanged, onSignOut, account, user, planLabel, advanced }: MainLayoutProps) {
  const { t } = useTranslation();
  const disabled = account.authError?.kind === "auth403" ? account.authError : null;
  return (
    <TooltipProvider delayDuration={200}>
      <div className="flex h-screen w-full overflow-hidden bg-background text-foreground">
        <Sidebar
          active={view}
          onNavigate={onNavigate}
          user={user}
          planLabel={planLabel}
          proxiesEnabled={advanced}
          onSignOut={onSignOut}
        />
        <main data-testid="main-area" className="min-w-0 flex-1 overflow-y-auto">
          <MainView
            key={view}
            view={view}
            onNavigate={onNavigate}
            onStatusChanged={onStatusChanged}
            updates={account.updates}
            user={user}
            planLabel={planLabel}
          />
        </main>
      </div>
      <AlertDialog open={disabled !== null}>
        <AlertDialogContent
          data-testid="account-disabled"
          onEscapeKeyDown={(e) => e.preventDefault()}
        >
          <AlertDialogHeader>
            <AlertDialogTitle>{t("common.accountDisabled")}</AlertDialogTitle>
            <AlertDialogDescription>{disabled?.message ?? ""}</AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <Button onClick={onSignOut}>{t("common.signOut")}</Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
      <PcAlertDialog alert={account.pcAlert} onDismiss={account.dismissAlert} />
      <UpdateDialog updates={account.updates} />
      <ToastArea />
    </TooltipProvider>
  );
}
