// The state of the update check with its check, retry and download buttons.
import { Download, Loader2, RefreshCw } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/ui/button";
import { cn } from "../lib/cn";
import { heldProps } from "../lib/focus";
import { humanize_error } from "../shell/errors";
import { offersPlatformRetry } from "./update-store";
import type { UpdateBinding } from "./use-update-check";

const DOWNLOAD_LABEL: Record<string, string> = {
  "windows-amd64": "about.downloadWindows",
  "macos-arm64": "updates.downloadMacArm",
  "macos-amd64": "updates.downloadMacIntel",
};

function Line({ tone, children, testId }: { tone: "muted" | "error"; children: string; testId: string }) {
  return (
    <p
      role={tone === "error" ? "alert" : "status"}
      data-testid={testId}
      className={cn("text-sm", tone === "error" ? "break-words text-destructive" : "text-muted-foreground")}
    >
      {children}
    </p>
  );
}

export function UpdatePanel({ updates, showCheck = false }: { updates: UpdateBinding; showCheck?: boolean }) {
  const { t } = useTranslation();
  const u = updates;
  const available = u.pcUpdate?.update === true;
  const detecting = u.platformLoading || (u.platform === null && u.platformError === null);
  const unsupported = u.platform === "unsupported";
  const addressMissing =
    available && !u.checking && u.checkError === null && !detecting && u.platformError === null && !unsupported && u.downloadUrl === null;
  const latest =
    showCheck &&
    u.pcUpdate?.update === false &&
    !u.checking &&
    u.checkError === null &&
    !detecting &&
    u.platformError === null &&
    !unsupported &&
    u.openError === null;
  const showCheckButton = showCheck || u.checkError !== null || addressMissing;
  const showRetry = offersPlatformRetry(u);
  const downloadLabel = u.opening ? "updates.opening" : (DOWNLOAD_LABEL[u.platform ?? ""] ?? "common.updateNow");

  return (
    <div className="flex w-full flex-col gap-3" data-testid="update-panel">
      {detecting && <Line tone="muted" testId="update-detecting">{t("updates.detectingPlatform")}</Line>}
      {u.platformError !== null && (
        <Line tone="error" testId="update-platform-error">{t("updates.platformFailed", { error: humanize_error(u.platformError) })}</Line>
      )}
      {unsupported && <Line tone="muted" testId="update-unsupported">{t("updates.unsupported")}</Line>}
      {u.checkError !== null && (
        <Line tone="error" testId="update-check-error">{t("updates.checkFailed", { error: humanize_error(u.checkError) })}</Line>
      )}
      {addressMissing && <Line tone="error" testId="update-url-missing">{t("updates.urlUnavailable")}</Line>}
      {u.openError !== null && (
        <Line tone="error" testId="update-open-error">{t("updates.openFailed", { error: humanize_error(u.openError) })}</Line>
      )}
      {latest && <Line tone="muted" testId="update-latest">{t("settings.latestVersion")}</Line>}
      {(showCheckButton || showRetry || available) && (
        <div className="flex flex-wrap gap-2">
          {showCheckButton && (
            <Button
              variant="outline"
              size="sm"
              {...heldProps(u.checking || u.opening, u.checking)}
              onClick={() => {
                if (!u.checking && !u.opening) void u.check();
              }}
              data-testid="update-check"
            >
              <RefreshCw className={cn(u.checking && "animate-spin")} />
              {t(u.checking ? "updates.checking" : "settings.checkUpdate")}
            </Button>
          )}
          {showRetry && (
            <Button
              variant="outline"
              size="sm"
              {...heldProps(u.platformLoading || u.opening, u.platformLoading)}
              onClick={() => {
                if (!u.platformLoading && !u.opening) void u.retryPlatform();
              }}
              data-testid="update-retry-platform"
            >
              <RefreshCw />
              {t("updates.retryPlatform")}
            </Button>
          )}
          {available && (
            <Button
              size="sm"
              disabled={u.downloadUrl === null && !u.opening}
              {...heldProps(u.opening, u.opening)}
              onClick={() => void u.openDownload()}
              data-testid="update-download"
            >
              {u.opening ? <Loader2 className="animate-spin" /> : <Download />}
              {t(downloadLabel)}
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
