// Shown by the shell while the update store says so; every way of closing it counts as "Later".
import { useTranslation } from "react-i18next";
import { AlertDialog, AlertDialogContent, AlertDialogDescription, AlertDialogHeader, AlertDialogTitle } from "../components/ui/alert-dialog";
import { Button } from "../components/ui/button";
import { ServiceHtml } from "./service-html";
import { UpdatePanel } from "./UpdatePanel";
import type { UpdateBinding } from "./use-update-check";

export function UpdateDialog({ updates }: { updates: UpdateBinding }) {
  const { t } = useTranslation();
  const desc = updates.pcUpdate?.desc;
  const title = t(updates.pcUpdate?.update === true ? "common.newVersionAvailable" : "settings.appUpdates");
  return (
    <AlertDialog open={updates.dialogOpen} onOpenChange={(open) => !open && updates.dismiss()}>
      <AlertDialogContent data-testid="update-dialog">
        <AlertDialogHeader>
          <AlertDialogTitle>{title}</AlertDialogTitle>
          {typeof desc === "string" && desc !== "" ? (
            <AlertDialogDescription asChild className="text-foreground">
              <div>
                <ServiceHtml markup={desc} className="max-h-64 overflow-y-auto" scrollLabel={title} data-testid="update-desc" />
              </div>
            </AlertDialogDescription>
          ) : (
            <AlertDialogDescription>{t("updates.browserHint")}</AlertDialogDescription>
          )}
        </AlertDialogHeader>
        <div className="flex flex-col gap-3">
          <UpdatePanel updates={updates} />
          <Button variant="muted" onClick={updates.dismiss} data-testid="update-later">
            {t("common.later")}
          </Button>
        </div>
      </AlertDialogContent>
    </AlertDialog>
  );
}
