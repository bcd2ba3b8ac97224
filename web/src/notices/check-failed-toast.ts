// The shell's word on a failed update check: an error toast each time the check fails, and again
// in the new language when the language is switched while the failure stands.
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { humanize_error } from "../shell/errors";
import { toast } from "../shell/toasts";

export function useCheckFailedToast(checkError: string | null): void {
  const { t, i18n } = useTranslation();
  const language = i18n.language;
  useEffect(() => {
    if (checkError) toast.error(t("updates.checkFailed", { error: humanize_error(checkError) }));
    // Raised for a new failure or a new language only; t follows the language.
  }, [checkError, language]);
}
