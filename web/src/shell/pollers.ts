// React bindings: each component that calls these gets pollers of its own, which publish into
// stores of its own.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useUpdateCheck, type UpdateBinding } from "../notices/use-update-check";
import { AccountPoller, type AccountState } from "./account-poller";
import { listen } from "./bridge";
import { commands } from "./commands";
import { AppStatusPoller, deriveAppStatus, STATUS_INTERVAL_MS, type AppStatus } from "./status-poller";
import { createStore, useStore } from "./store";
import { pageVisibility } from "./visibility";

export type AppStatusHandle = AppStatus & { refresh: () => Promise<void> };

export function watch_app_status(interval: number = STATUS_INTERVAL_MS): AppStatusHandle {
  const [store] = useState(() => createStore<AppStatus>(deriveAppStatus(null, false, null)));
  const status = useStore(store);
  const live = useRef<AppStatusPoller | null>(null);
  useEffect(() => {
    const poller = new AppStatusPoller(commands, listen, store.set, interval);
    live.current = poller;
    poller.start();
    return () => {
      poller.stop();
      if (live.current === poller) live.current = null;
    };
  }, [store, interval]);
  const refresh = useCallback(() => live.current?.refresh() ?? Promise.resolve(), []);
  return useMemo(() => ({ ...status, refresh }), [status, refresh]);
}

export interface AccountOptions {
  updatesEnabled?: boolean;
  // "rest" (the default): no account refresh while the page is hidden, one at once when shown.
  // "run": every 60 s regardless, for the shell's poller, whose answers can end the session.
  whileHidden?: "rest" | "run";
}

export type AccountHandle = AccountState & {
  updatesEnabled: boolean;
  // The update store; only an instance made with update checks on ever activates it.
  updates: UpdateBinding;
  refresh: () => Promise<void>;
  refreshOnline: () => Promise<void>;
  refreshAnnos: () => Promise<void>;
  refreshPcAlert: () => Promise<void>;
  dismissAlert: () => void;
  reportUpdateCheckError: (text: string | null | undefined) => void;
};

export function watch_account(enabled: boolean, options: AccountOptions = {}): AccountHandle {
  const [[store, poller]] = useState(() => {
    const told = createStore<AccountState | null>(null);
    return [told, new AccountPoller(commands, window.localStorage, told.set, options.whileHidden === "run" ? null : pageVisibility)] as const;
  });
  const state = useStore(store);
  useEffect(() => {
    poller.setEnabled(enabled);
    return () => poller.setEnabled(false);
  }, [poller, enabled]);
  const updatesEnabled = enabled && options.updatesEnabled === true;
  const updates = useUpdateCheck(updatesEnabled);
  useEffect(() => {
    poller.reportUpdateCheckError(updates.checkError);
  }, [poller, updates.checkError]);
  return useMemo(
    () => ({
      ...(state ?? poller.snapshot),
      updatesEnabled,
      updates,
      refresh: poller.refresh,
      refreshOnline: poller.refreshOnline,
      refreshAnnos: poller.refreshAnnos,
      refreshPcAlert: poller.refreshPcAlert,
      dismissAlert: poller.dismissAlert,
      reportUpdateCheckError: poller.reportUpdateCheckError,
    }),
    [state, poller, updatesEnabled, updates],
  );
}
