// The round connect button and the status line under it, in four states.
import { Power } from "lucide-react";
import { useTranslation } from "react-i18next";
import { cn } from "../../lib/cn";
import { heldProps } from "../../lib/focus";
import { oklchToRgb } from "../../theme/oklch.js";
import { ConnectAnimation } from "./ConnectAnimation";

export type ButtonState = "connected" | "connecting" | "disconnecting" | "disconnected";

export const CONNECTING_COLOR = "#6993FF";
// The theme's destructive red, oklch(0.577 0.245 27.325), as sRGB: a canvas in the web view
// (Chromium 102) does not read oklch() and would draw in black.
export const DISCONNECTING_COLOR = `rgb(${oklchToRgb(0.577, 0.245, 27.325).join(", ")})`;

const LOOK: Record<ButtonState, string> = {
  connected: "scale-100 border-accent bg-accent/15 text-accent shadow-lg shadow-accent/30",
  connecting: "scale-95 border-primary bg-primary/10 text-primary",
  disconnecting: "scale-95 border-destructive bg-destructive/10 text-destructive",
  disconnected:
    "scale-100 border-border bg-card/80 text-muted-foreground backdrop-blur hover:scale-105 hover:border-primary/50 hover:bg-primary/10",
};

const LINE: Record<ButtonState, string> = {
  connected: "text-accent",
  connecting: "text-primary",
  disconnecting: "text-destructive",
  disconnected: "text-muted-foreground",
};

export function ConnectButton({
  state,
  connected,
  disabled,
  onPress,
}: {
  state: ButtonState;
  connected: boolean;
  disabled: boolean;
  onPress: () => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col items-center gap-4">
      <button
        type="button"
        data-testid="connect-button"
        data-state={state}
        aria-label={t(connected ? "connect.disconnect" : "connect.connect")}
        {...heldProps(disabled, state === "connecting" || state === "disconnecting")}
        onClick={() => {
          if (!disabled) onPress();
        }}
        className={cn(
          "flex size-32 items-center justify-center rounded-full border-4 transition-all duration-500 ease-out focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring aria-disabled:cursor-not-allowed",
          LOOK[state],
        )}
      >
        {state === "connecting" ? (
          <ConnectAnimation color={CONNECTING_COLOR} />
        ) : state === "disconnecting" ? (
          <ConnectAnimation color={DISCONNECTING_COLOR} />
        ) : (
          <Power className="size-16" />
        )}
      </button>
      {/* A change from the tray, auto-connect or a core crash is announced too. */}
      <p data-testid="connect-status" role="status" aria-live="polite" className={cn("text-lg font-semibold transition-colors duration-300", LINE[state])}>
        {t(`connect.${state}`)}
      </p>
    </div>
  );
}
