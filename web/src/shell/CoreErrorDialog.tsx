// Reports a failed core start or a port conflict; lives beside the shell with a status poller of
// its own. OK, Escape and Retry acknowledge the report on screen; a new report opens it again.
import { Suspense, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { CoreErrorBodyModule } from "../app/modules";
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

  // The dialog's parts load with its first opening; it stays drawn after, to animate its closing.
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    if (open) setDrawn(true);
  }, [open]);
  if (!open && !drawn) return null;
  return (
    <Suspense fallback={null}>
      <CoreErrorBodyModule.Component
        open={open}
        onDismiss={acknowledge}
        title={conflicts.length > 0 ? t("coreError.conflictTitle") : t("coreError.title")}
        description={
          conflicts.length > 0 ? t("coreError.conflictDescription", { programs: conflictPrograms(conflicts) }) : t("coreError.description")
        }
        details={details}
        detailsRef={detailsRef}
        onCopy={copy}
        onRetry={() => void retry()}
        retryDisabled={retrying || status.coreStarting}
      />
    </Suspense>
  );
}
