// The core failure dialog as drawn; its state and actions live in CoreErrorDialog, which loads
// this module on the first report.
import type { RefObject } from "react";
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
import { heldProps } from "../lib/focus";

export interface CoreErrorBodyProps {
  open: boolean;
  // OK, Escape and every other way of closing.
  onDismiss: () => void;
  title: string;
  description: string;
  details: string;
  detailsRef: RefObject<HTMLPreElement>;
  onCopy: () => void;
  onRetry: () => void;
  retryDisabled: boolean;
}

export function CoreErrorBody({ open, onDismiss, title, description, details, detailsRef, onCopy, onRetry, retryDisabled }: CoreErrorBodyProps) {
  const { t } = useTranslation();
  return (
    <AlertDialog
      open={open}
      onOpenChange={(next) => {
        if (!next) onDismiss();
      }}
    >
      <AlertDialogContent data-testid="core-error-dialog">
        <AlertDialogHeader>
          <AlertDialogTitle>{title}</AlertDialogTitle>
          <AlertDialogDescription>{description}</AlertDialogDescription>
        </AlertDialogHeader>
        <pre
          ref={detailsRef}
          data-testid="core-error-details"
          tabIndex={0}
          role="region"
          aria-label={title}
          className="max-h-48 select-text overflow-auto focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring whitespace-pre-wrap break-words rounded-md border bg-muted p-3 font-mono text-xs"
        >
          {details}
        </pre>
        <AlertDialogFooter>
          <Button variant="outline" onClick={onDismiss}>
            {t("common.ok")}
          </Button>
          <Button variant="outline" onClick={onCopy}>
            {t("coreError.copy")}
          </Button>
          <Button
            {...heldProps(retryDisabled)}
            onClick={() => {
              if (!retryDisabled) onRetry();
            }}
          >
            {t("coreError.retry")}
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
