// The one toast library of the interface and its area.
import { AlertTriangle, CheckCircle2, Info, Loader2, XOctagon } from "lucide-react";
import { Toaster, toast } from "sonner";
import "sonner/dist/styles.css";
import { humanize_error } from "./errors";

export { toast };

export function toastError(error: unknown): void {
  toast.error(humanize_error(error));
}

export function toastSuccess(text: string): void {
  toast.success(text);
}

// Bottom right, rich colours following the system's light or dark preference.
export function ToastArea() {
  return (
    <Toaster
      position="bottom-right"
      richColors
      theme="system"
      icons={{
        success: <CheckCircle2 className="size-4" />,
        info: <Info className="size-4" />,
        warning: <AlertTriangle className="size-4" />,
        error: <XOctagon className="size-4" />,
        loading: <Loader2 className="size-4 animate-spin" />,
      }}
    />
  );
}
