import { Loader2 } from "lucide-react";
import { useTranslation } from "react-i18next";
import logo from "./assets/logo-icon.svg?no-inline";
import { CoreErrorDialog } from "./shell/CoreErrorDialog";
import { ToastArea } from "./shell/toasts";
import { APP_VERSION } from "./version";

// The start page until the shell's views exist: the themed start-up screen, the core-failure
// dialog that stands beside every state, and the toast area.
export default function App() {
  const { t } = useTranslation();
  return (
    <>
      <main
        data-testid="start-page"
        className="flex min-h-screen flex-col items-center justify-center gap-4 bg-background text-foreground"
      >
        <img src={logo} alt="Velquarrine" className="size-16" />
        <div className="flex flex-col items-center gap-1">
          <h1 className="text-2xl font-semibold tracking-tight">{t("app.title")}</h1>
          <p className="text-sm text-muted-foreground">{t("sidebar.subtitle")}</p>
        </div>
        <div className="flex items-center gap-2 text-sm text-muted-foreground">
          <Loader2 className="size-4 animate-spin text-primary" />
          <span>{t("app.connecting")}</span>
        </div>
        <p className="text-xs text-muted-foreground">{APP_VERSION}</p>
      </main>
      <CoreErrorDialog />
      <ToastArea />
    </>
  );
}
