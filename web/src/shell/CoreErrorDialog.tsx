// Reports a failed core start or a port conflict; lives beside the shell with a status poller of
// its own. OK, Escape and Retry acknowledge the report on screen; a new report opens it again.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  AlertDialog,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../components/ui/alert-dialog";
import { Button } from "../components/ui/button";
import { commands } from "./commands";
import { coreErrorDetails, coreErrorKey, coreErrorOpen, conflictPrograms, conflictsOf } from "./core-error";
import { watch_app_status } from "./pollers";
import { toast } from "./toasts";

async function copyText(text: string, fallbackSource: HTMLElement | null): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Falls through to the selection copy below.
  }
  if (fallbackSource) {
    const selection = window.getSelection();
    const range = document.createRange();
    range.selectNodeContents(fallbackSource);
    selection?.removeAllRanges();
    selection?.addRange(range);
    if (document.execCommand("copy")) return;
  }
  throw new Error("copy refused");
}

export function CoreErrorDialog() {
  const { t } = useTranslation();
  const status = watch_app_status();
  const core = status.config?.core;
  const key = coreErrorKey(core, status.coreError);
  const [acknowledged, setAcknowledged] = useState<string | null>(null);
  const [retrying, setRetrying] = useState(false);
  const detailsRef = useRef<HTMLPreElement>(null);

  useEffect(() => {
    if (key === null) setAcknowledged(null);
  }, [key]);

  const open = coreErrorOpen(key, acknowledged, status.coreStarting, retrying);
  const conflicts = conflictsOf(core);
  const details = status.coreError === null ? "" : coreErrorDetails(conflicts, status.coreError);
  const acknowledge = () => setAcknowledged(key);

  const copy = () => {
    copyText(details, detailsRef.current).then(
      () => toast.success(t("coreError.copied")),
      () => toast.error(t("coreError.copyFailed")),
    );
  };

  const retry = async () => {
    setRetrying(true);
    setAcknowledged(key);
    try {
      await commands.start_clash();
    } catch {
      setAcknowledged(null);
    }
    try {
      await status.refresh();
    } finally {
      setRetrying(false);
    }
  };

  return (
    <AlertDialog
      open={open}
      onOpenChange={(next) => {
        if (!next) acknowledge();
      }}
    >
      <AlertDialogContent data-testid="core-error-dialog">
        <AlertDialogHeader>
          <AlertDialogTitle>{conflicts.length > 0 ? t("coreError.conflictTitle") : t("coreError.title")}</AlertDialogTitle>
          <AlertDialogDescription>
            {conflicts.length > 0
              ? t("coreError.conflictDescription", { programs: conflictPrograms(conflicts) })
              : t("coreError.description")}
          </AlertDialogDescription>
        </AlertDialogHeader>
        <pre
          ref={detailsRef}
          data-testid="core-error-details"
          className="max-h-48 select-text overflow-auto whitespace-pre-wrap break-words rounded-md border bg-muted p-3 font-mono text-xs"
        >
          {details}
        </pre>
        <AlertDialogFooter>
          <Button variant="outline" onClick={acknowledge}>
            {t("common.ok")}
          </Button>
          <Button variant="outline" onClick={copy}>
            {t("coreError.copy")}
          </Button>
          <Button onClick={() => void retry()} disabled={retrying || status.coreStarting}>
            {t("coreError.retry")}
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
