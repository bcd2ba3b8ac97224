// The service's alert, until the user acknowledges it; every way of closing it acknowledges.
import { useTranslation } from "react-i18next";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../components/ui/alert-dialog";
import type { PcAlert } from "../shell/records";
import { ServiceHtml } from "./service-html";

export function PcAlertDialog({ alert, onDismiss }: { alert: PcAlert | null; onDismiss: () => void }) {
  const { t } = useTranslation();
  return (
    <AlertDialog open={alert !== null} onOpenChange={(open) => !open && onDismiss()}>
      <AlertDialogContent data-testid="alert-dialog">
        <AlertDialogHeader>
          <AlertDialogTitle>{alert?.title ?? ""}</AlertDialogTitle>
          <AlertDialogDescription asChild className="text-foreground">
            <div>
              <ServiceHtml
                markup={alert?.content ?? ""}
                className="max-h-80 overflow-y-auto"
                scrollLabel={alert?.title ?? ""}
                data-testid="alert-body"
              />
            </div>
          </AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogAction data-testid="alert-ok">{t("common.ok")}</AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
