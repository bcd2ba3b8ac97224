// The home view: connect and disconnect, the proxy mode, the node of the mode's main group, the
// node-list update, and why the core is not running. Every change goes through a command and the
// view then reads the program's state again; nothing is changed optimistically.
//
// One user action runs at a time (`actionInFlight`); every action outdates the selection reads
// begun before it (`rounds`), and the selection itself is kept by useSelection.
import { ArrowRight, Loader2, RefreshCw } from "lucide-react";
import { useCallback, useReducer, useRef } from "react";
import { useTranslation } from "react-i18next";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../components/ui/alert-dialog";
import { Button } from "../../components/ui/button";
import { Card } from "../../components/ui/card";
import { cn } from "../../lib/cn";
import { heldProps } from "../../lib/focus";
import { commands } from "../../shell/commands";
import { humanize_error, is_missing_core } from "../../shell/errors";
import { watch_account, watch_app_status } from "../../shell/pollers";
import type { ProxyMode } from "../../shell/records";
import { useRounds } from "../../shell/rounds";
import { toastError, toastSuccess } from "../../shell/toasts";
import { NodePicker } from "../nodes/NodePicker";
import { ConnectButton } from "./ConnectButton";
import { connectLook, connectReducer, INITIAL_CONNECT_STATE, type Pending } from "./state";
import { useSelection } from "./use-selection";

export { SELECTION_INTERVAL_MS } from "./use-selection";
const MODES: readonly ProxyMode[] = ["smart", "global", "advanced"];

export interface ConnectViewProps {
  // Shows the advanced routing view.
  onOpenProxies: () => void;
  // The shell's own status refresh, so the shell follows a mode switch or node-list update at once.
  onModeChanged: () => void | Promise<void>;
}

export function ConnectView({ onOpenProxies, onModeChanged }: ConnectViewProps) {
  const { t } = useTranslation();
  const status = watch_app_status();
  const account = watch_account(true);

  const [state, dispatch] = useReducer(connectReducer, INITIAL_CONNECT_STATE);
  const { selection, delays, loading, loadError, pending, confirmOpen } = state;
  const rounds = useRounds();
  const actionInFlight = useRef(false);
  const { apply: applySelection, clear: clearSelection } = useSelection({
    running: status.running,
    currentProfile: status.currentProfile,
    proxyMode: status.proxyMode,
    refreshOnline: account.refreshOnline,
    rounds,
    actionRunning: actionInFlight,
    dispatch,
  });

  const mode: ProxyMode = selection?.mode ?? status.proxyMode;
  const nodes = selection?.nodes ?? [];
  const selected = selection?.selected ?? "";
  const advanced = mode === "advanced";
  const { busy, connected, buttonState, switchingNode } = connectLook(state, status);
  const modeSwitching = pending?.kind === "mode";
  const refreshing = pending?.kind === "refresh";
  const retrying = pending?.kind === "retry";
  const pickerDisabled = advanced || !status.running || loading || busy;
  const modeHeld = !status.running || busy;

  // What the actions read when they run, not when they were made.
  const latest = useRef({ status, account, mode, connected, pickerDisabled, onModeChanged, t });
  latest.current = { status, account, mode, connected, pickerDisabled, onModeChanged, t };

  const whileShown = (change: () => void) => {
    if (rounds.live) change();
  };

  // A core that is not installed is told once, by the notice under the picker, which the status
  // read brings; any other failure is a toast.
  const sayOnce = async (error: unknown) => {
    if (is_missing_core(error)) await latest.current.status.refresh();
    else toastError(error);
  };

  // Starts a user action unless one runs; answers whether it started.
  const begin = (what: Pending) => {
    if (actionInFlight.current) return false;
    actionInFlight.current = true;
    rounds.drop();
    dispatch({ type: "began", pending: what });
    return true;
  };

  // Ends the running action; `loaded` when it read the selection afresh.
  const end = (loaded = false) => {
    actionInFlight.current = false;
    whileShown(() => dispatch({ type: "ended", loaded }));
  };

  const toggleConnection = async () => {
    const { status: s, connected: isConnected, t: tr } = latest.current;
    if (actionInFlight.current || s.coreStarting) return;
    begin({ kind: isConnected ? "disconnect" : "connect" });
    try {
      if (isConnected) {
        await commands.set_system_proxy(false);
        await s.refresh();
        toastSuccess(tr("connect.disconnected"));
      } else {
        await commands.set_system_proxy(true);
        await s.refresh();
        applySelection(await commands.get_proxy_selection());
        toastSuccess(tr("connect.connected"));
      }
    } catch (e) {
      await sayOnce(e);
    } finally {
      end();
    }
  };

  const switchMode = async (next: ProxyMode) => {
    const { status: s, mode: current, onModeChanged: shellRefresh } = latest.current;
    if (actionInFlight.current) return;
    if (next === current) {
      // Already there (the tray or a poll got first): the confirmation has nothing left to ask.
      dispatch({ type: "confirm", open: false });
      return;
    }
    begin({ kind: "mode" });
    try {
      applySelection(await commands.set_proxy_mode(next));
      whileShown(() => dispatch({ type: "confirm", open: false }));
      await Promise.all([s.refresh(), shellRefresh()]);
    } catch (e) {
      toastError(e);
    } finally {
      end(true);
    }
  };

  const pressMode = (next: ProxyMode) => {
    if (next === "advanced" && latest.current.mode !== "advanced") dispatch({ type: "confirm", open: true });
    else void switchMode(next);
  };

  const selectNode = useCallback(async (name: string): Promise<boolean> => {
    if (latest.current.pickerDisabled || !begin({ kind: "node", name })) return false;
    try {
      applySelection(await commands.select_home_proxy(name, true));
      return true;
    } catch (e) {
      toastError(e);
      return false;
    } finally {
      end();
    }
  }, [applySelection]);

  const updateNodeList = useCallback(async () => {
    const { status: s, account: a, onModeChanged: shellRefresh, t: tr } = latest.current;
    if (actionInFlight.current || s.coreStarting) return;
    begin({ kind: "refresh" });
    try {
      await commands.update_subscription(true);
      const [isRunning] = await Promise.all([commands.is_running(), a.refreshOnline(), s.refresh(), shellRefresh()]);
      whileShown(() => dispatch({ type: "delaysReset" }));
      if (isRunning === true) applySelection(await commands.get_proxy_selection());
      else whileShown(clearSelection);
      toastSuccess(tr("connect.subscriptionUpdated"));
    } catch (e) {
      toastError(e);
    } finally {
      end(true);
    }
  }, [applySelection, clearSelection]);

  const retryCoreStart = async () => {
    const { status: s } = latest.current;
    if (actionInFlight.current || s.coreStarting) return;
    begin({ kind: "retry" });
    try {
      await commands.start_clash();
      await s.refresh();
    } catch (e) {
      await sayOnce(e);
    } finally {
      end();
    }
  };

  const recordDelay = useCallback((name: string, delay: number) => {
    if (rounds.live) dispatch({ type: "delay", name, delay });
  }, [rounds]);

  const confirmChange = (open: boolean) => {
    if (!modeSwitching) dispatch({ type: "confirm", open });
  };

  const coreError = status.coreError;
  const coreMissing = is_missing_core(coreError);
  const directOnly = status.running && status.config?.subscriptionAvailable === false;

  return (
    <div className="relative flex min-h-full w-full justify-center overflow-hidden bg-gradient-to-br from-background to-primary/20" data-testid="connect-view">
      <div
        aria-hidden="true"
        className="pointer-events-none absolute inset-0 bg-[radial-gradient(circle_at_top_right,rgb(var(--primary)/0.1),transparent_60%)]"
      />
      <div className="relative flex w-full max-w-md flex-col items-stretch gap-5 px-4 py-8">
        <h1 className="sr-only">{t("nav.connect")}</h1>
        <div className="flex justify-center">
          <ConnectButton state={buttonState} connected={connected} disabled={busy} onPress={() => void toggleConnection()} />
        </div>

        <Card className="flex flex-col gap-3 p-4">
          <div className="flex items-center gap-2 text-sm font-medium">
            <span>{t("connect.mode")}</span>
            {modeSwitching && <Loader2 className="size-3.5 animate-spin text-muted-foreground" data-testid="mode-switching" />}
          </div>
          <div
            className="flex w-full items-center gap-1 rounded-lg bg-muted p-1"
            role="group"
            aria-label={t("connect.mode")}
            {...heldProps(false, modeSwitching)}
          >
            {MODES.map((m) => (
              <button
                key={m}
                type="button"
                aria-pressed={m === mode}
                {...heldProps(modeHeld)}
                onClick={() => {
                  if (!modeHeld) pressMode(m);
                }}
                className={cn(
                  "flex-1 rounded-md px-3 py-1.5 text-sm font-medium transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring aria-disabled:pointer-events-none aria-disabled:opacity-50",
                  m === mode ? "bg-card text-primary shadow-sm" : "text-muted-foreground hover:text-foreground",
                )}
              >
                {t(`connect.modes.${m}`)}
              </button>
            ))}
          </div>
          <p className="text-xs text-muted-foreground" data-testid="mode-description">
            {t(`connect.modeDescriptions.${mode}`)}
          </p>
        </Card>

        <div className="flex flex-col gap-1.5">
          <NodePicker
            nodes={nodes}
            selected={selected}
            delays={delays}
            online={account.online}
            disabled={pickerDisabled}
            advanced={advanced}
            loading={loading || status.coreStarting}
            refreshing={refreshing}
            switching={switchingNode}
            onSelect={selectNode}
            onRefresh={() => void updateNodeList()}
            onHealthResult={recordDelay}
          />
          <div className="flex justify-end">
            <Button
              variant="ghost"
              size="sm"
              data-testid="update-node-list"
              {...heldProps(busy, refreshing)}
              onClick={() => void updateNodeList()}
              className="text-muted-foreground"
            >
              <RefreshCw className={cn(refreshing && "animate-spin")} />
              {t(refreshing ? "connect.updatingSubscription" : "connect.refreshNodes")}
            </Button>
          </div>
        </div>

        {!status.running && (
          <div className="flex flex-col items-center gap-2 text-center" data-testid="core-status">
            <p className="text-sm text-muted-foreground">{t(status.coreStarting ? "connect.coreStarting" : "connect.coreUnavailable")}</p>
            {coreError && !coreMissing && <p className="text-sm text-destructive">{humanize_error(coreError)}</p>}
            {coreError && coreMissing && (
              <div
                role="status"
                className="flex flex-col gap-1 rounded-lg border border-border bg-card/80 px-3 py-2 text-left text-sm"
                data-testid="core-missing"
              >
                <p className="font-medium">{t("connect.coreMissing")}</p>
                <p className="select-text whitespace-pre-line break-words text-muted-foreground">{humanize_error(coreError)}</p>
              </div>
            )}
            {!status.coreStarting && (
              <Button variant="outline" size="sm" {...heldProps(busy, retrying)} onClick={() => void retryCoreStart()}>
                <RefreshCw className={cn(retrying && "animate-spin")} />
                {t("connect.retryCore")}
              </Button>
            )}
          </div>
        )}

        {directOnly && (
          <p className="text-sm text-muted-foreground" data-testid="direct-only">
            {t("connect.directOnly")}
          </p>
        )}

        {status.running && coreError && (
          <p className="text-sm text-destructive" data-testid="core-error-text">
            {humanize_error(coreError)}
          </p>
        )}

        {!loading && loadError && (
          <div className="rounded-lg border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive" data-testid="load-error">
            {t("connect.loadNodesFailed", { error: loadError })}
          </div>
        )}

        {advanced && (
          <div className="flex flex-col gap-2" data-testid="advanced-hint">
            <p className="text-sm text-muted-foreground">{t("connect.advancedHint")}</p>
            <Button size="sm" className="w-full" disabled={busy} onClick={onOpenProxies}>
              {t("connect.openProxies")}
              <ArrowRight />
            </Button>
          </div>
        )}
      </div>

      <AlertDialog open={confirmOpen} onOpenChange={confirmChange}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>{t("connect.advancedConfirmTitle")}</AlertDialogTitle>
            <AlertDialogDescription>{t("connect.advancedConfirmDescription")}</AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel disabled={modeSwitching}>{t("connect.cancel")}</AlertDialogCancel>
            <Button
              {...heldProps(busy, modeSwitching)}
              onClick={() => {
                if (!busy) void switchMode("advanced");
              }}
            >
              {modeSwitching && <Loader2 className="animate-spin" />}
              {t("connect.enableAdvanced")}
            </Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}
