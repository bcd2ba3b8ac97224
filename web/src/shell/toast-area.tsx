// The toast library and its area: loaded apart from the start page's bundle, right after the
// first frame or at the first toast, whichever comes first (shell/toasts.tsx).
import { AlertTriangle, CheckCircle2, Info, Loader2, XOctagon } from "lucide-react";
import { Toaster, toast } from "sonner";
import "sonner/dist/styles.css";

export { toast };

// Bottom right, rich colours following the system's light or dark preference.
export function LoadedToastArea() {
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
